// The case-insensitive order of the UTF-8 helpers, for the units that keep lists in that order.
#pragma once

#include <string>

namespace qlibi {

// The upper-cased UTF-16 form of a UTF-8 text under the configured locale. False when the
// text is not valid UTF-8. Throws std::bad_alloc.
bool UnicodeCaseKey(const char *text, std::u16string *key);
// Compares two keys with the collator of the configured locale (-1, 0, 1); by code point when
// the collator cannot be opened.
int UnicodeCompareKeys(const std::u16string &a, const std::u16string &b);
// A total case-insensitive order over any texts: valid UTF-8 by the collator, after it the
// texts that are not valid UTF-8, byte-wise. -1, 0 or 1; -2 (ERR_OUT_OF_MEMORY) only when
// memory runs out.
int UnicodeCaseOrder(const char *a, const char *b);

}  // namespace qlibi
