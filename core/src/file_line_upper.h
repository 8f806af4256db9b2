// Upper-casing for the case-insensitive line match, without tying every program that matches
// lines to ICU at start-up.
#pragma once

#include <string>
#include <string_view>

namespace qlibi {

// Upper-cases UTF-8 text as QLIBCUnicodeUTF8StrUpper does. False (with the error state set)
// when the text is not valid UTF-8 or the Unicode library cannot be used. Throws
// std::bad_alloc.
bool LineUpper(std::string_view text, std::string &out);

}  // namespace qlibi
