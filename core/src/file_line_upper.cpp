// The line matcher upper-cases through QLIBCUnicodeUTF8StrUpper when the program has it linked
// in. Programs that never use the Unicode helpers otherwise (hmx-conf, for one) would load ICU
// at every start only for the rare case-insensitive match; for them ICU is bound at the first
// such match instead. In those programs the locale of the Unicode helpers cannot have been
// configured (the setter lives with them), so upper-casing under the root locale gives the same
// result.
#include "file_line_upper.h"

#include <dlfcn.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <climits>

#include "hmx/log.h"
#include "qlibc/error.h"
#include "qlibc/szlist.h"

// Referenced weakly: using the line matcher does not pull the Unicode helpers into a program.
#pragma weak QLIBCUnicodeUTF8StrUpper

namespace {
constexpr const char kSrc[] = "file_line";

#define QLIBI_STR2(x) #x
#define QLIBI_STR(x) QLIBI_STR2(x)

// ICU's entry points carry its version (u_strToUpper is u_strToUpper_72 and so on): the names
// come from ICU's own renaming macros, the library from its major version.
struct Icu {
  decltype(&u_strFromUTF8) fromUtf8 = nullptr;
  decltype(&u_strToUpper) toUpper = nullptr;
  decltype(&u_strToUTF8) toUtf8 = nullptr;

  Icu() {
    void *lib = dlopen("libicuuc.so." QLIBI_STR(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    fromUtf8 = reinterpret_cast<decltype(fromUtf8)>(dlsym(lib, QLIBI_STR(u_strFromUTF8)));
    toUpper = reinterpret_cast<decltype(toUpper)>(dlsym(lib, QLIBI_STR(u_strToUpper)));
    toUtf8 = reinterpret_cast<decltype(toUtf8)>(dlsym(lib, QLIBI_STR(u_strToUTF8)));
  }
  bool Ok() const { return fromUtf8 != nullptr && toUpper != nullptr && toUtf8 != nullptr; }
};

bool UpperWithIcu(std::string_view text, std::string &out) {
  static const Icu icu;
  if (!icu.Ok()) {
    QLIBI_ERR(ERR_UNICODE_FAILED);
    return false;
  }
  if (text.size() > INT32_MAX / 4) {
    QLIBI_ERR(ERR_UNICODE_FAILED);
    return false;
  }
  auto length = static_cast<int32_t>(text.size());
  std::u16string wide(text.size(), u'\0');  // never more UTF-16 units than UTF-8 bytes
  int32_t wideLength = 0;
  UErrorCode status = U_ZERO_ERROR;
  icu.fromUtf8(wide.data(), length, &wideLength, text.data(), length, &status);
  if (U_FAILURE(status)) {
    QLIBI_ERR(ERR_UNICODE_FAILED);
    return false;
  }
  std::u16string upper(static_cast<size_t>(wideLength) + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t upperLength = icu.toUpper(upper.data(), static_cast<int32_t>(upper.size()), wide.data(),
                                    wideLength, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    upper.resize(static_cast<size_t>(upperLength));
    status = U_ZERO_ERROR;
    upperLength = icu.toUpper(upper.data(), upperLength, wide.data(), wideLength, "", &status);
  }
  if (U_FAILURE(status)) {
    QLIBI_ERR(ERR_UNICODE_FAILED);
    return false;
  }
  int32_t outLength = 0;
  status = U_ZERO_ERROR;
  icu.toUtf8(nullptr, 0, &outLength, upper.data(), upperLength, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    QLIBI_ERR(ERR_UNICODE_FAILED);
    return false;
  }
  out.assign(static_cast<size_t>(outLength) + 1, '\0');
  status = U_ZERO_ERROR;
  icu.toUtf8(out.data(), static_cast<int32_t>(out.size()), &outLength, upper.data(), upperLength,
             &status);
  if (U_FAILURE(status)) {
    QLIBI_ERR(ERR_UNICODE_FAILED);
    return false;
  }
  out.resize(static_cast<size_t>(outLength));
  return true;
}

bool UpperWithHelper(std::string_view text, std::string &out) {
  std::string in(text);
  char small[512];
  int n = QLIBCUnicodeUTF8StrUpper(in.c_str(), small, sizeof(small));
  if (n < 0) return false;
  if (static_cast<size_t>(n) < sizeof(small)) {
    out.assign(small, static_cast<size_t>(n));
    return true;
  }
  out.assign(static_cast<size_t>(n) + 1, '\0');
  if (QLIBCUnicodeUTF8StrUpper(in.c_str(), out.data(), out.size()) != n) return false;
  out.resize(static_cast<size_t>(n));
  return true;
}
}  // namespace

namespace qlibi {

bool LineUpper(std::string_view text, std::string &out) {
  if (&QLIBCUnicodeUTF8StrUpper != nullptr) return UpperWithHelper(text, out);
  return UpperWithIcu(text, out);
}

}  // namespace qlibi
