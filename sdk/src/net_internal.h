// Helpers shared by the network configuration writers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zovasdk {

// The text of a fixed-size field, or nullopt-like empty view with ok=false when the field holds
// no terminating zero.
bool FieldText(const char *field, std::size_t size, std::string_view &text);

// An interface or DHCP tag name that may become part of a file name and a value that a POSIX
// shell reads unquoted: 1-15 characters from letters, digits and "_.:@-", not "." or "..".
bool IsSafeIfName(std::string_view name);

// A dotted IPv4 address as inet_pton reads it (four decimal numbers).
bool IsDottedQuad(const char *text);

}  // namespace zovasdk
