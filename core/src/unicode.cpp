// The UTF-8 helpers on ICU: case-insensitive comparison, upper-casing and character count.
#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "qlibc/error.h"
#include "qlibc/szlist.h"
#include "unicode_internal.h"

namespace {
// Source label passed to Boundary, which tags what the entry points of this file report.
constexpr const char kSrc[] = "unicode";

// The locales the comparison may be configured with, and the ICU ids that select them.
struct LocaleEntry {
  const char *name;
  const char *icuId;
};
// The first entry is the state's starting locale and is chosen again by an empty name. The two zh
// entries show that the public name and the ICU id may differ, the id carrying a collation
// keyword.
constexpr LocaleEntry kLocales[] = {
    {"", ""},
    {"de_DE", "de_DE"},
    {"en_US", "en_US"},
    {"es_ES", "es_ES"},
    {"fr_FR", "fr_FR"},
    {"it_IT", "it_IT"},
    {"ja_JP", "ja_JP"},
    {"ko_KR", "ko_KR"},
    {"pt_BR", "pt_BR"},
    {"zh__PINYIN", "zh@collation=pinyin"},
    {"zh_TW_STROKE", "zh_TW@collation=stroke"},
};

// The configured locale and its collator, opened at the first comparison and kept for the
// life of the process (or until the locale changes).
class CollatorState {
 public:
  CollatorState() = default;
  // Copying is deleted because the state owns the collator and its destructor closes it, so a copy
  // would close it twice.
  CollatorState(const CollatorState &) = delete;
  CollatorState &operator=(const CollatorState &) = delete;
  ~CollatorState() { Close(); }

  const LocaleEntry &locale() const { return *locale_; }
  void SetLocale(const LocaleEntry &entry) {
    // Entries are compared by address, so choosing the current locale again keeps the open
    // collator. Any other entry closes it and clears tried_, so the next Get opens one for the new
    // id.
    if (&entry == locale_) return;
    Close();
    locale_ = &entry;
  }
  // The collator, or null when it cannot be opened (not retried until the locale changes).
  UCollator *Get() {
    // tried_ allows one open attempt per locale. After a failure Get keeps returning null, so
    // callers fall back or report ERR_OPEN_FAILED, until SetLocale picks another entry.
    if (!tried_) {
      tried_ = true;
      UErrorCode status = U_ZERO_ERROR;
      collator_ = ucol_open(locale_->icuId, &status);
      // A collator handed back together with a failure status is closed, so that null is the only
      // sign of failure. Warning statuses are not failures, so a collator opened with one is kept.
      if (U_FAILURE(status) && collator_ != nullptr) {
        ucol_close(collator_);
        collator_ = nullptr;
      }
    }
    return collator_;
  }

 private:
  void Close() {
    if (collator_ != nullptr) ucol_close(collator_);
    collator_ = nullptr;
    tried_ = false;
  }
  // Points into kLocales, which is why SetLocale can compare by address.
  const LocaleEntry *locale_ = &kLocales[0];
  UCollator *collator_ = nullptr;
  bool tried_ = false;
};

CollatorState &State() {
  // A function-local static, built at first use and destroyed at exit, which closes the collator.
  static CollatorState state;
  return state;
}

// UTF-8 to UTF-16; false for text that is not valid UTF-8.
bool ToUtf16(const char *text, std::u16string *out) {
  size_t length = strlen(text);
  // ICU takes int32_t lengths, so longer texts are refused as if they were not valid UTF-8.
  if (length > INT32_MAX) return false;
  out->resize(length);  // never more UTF-16 units than UTF-8 bytes
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out->data(), static_cast<int32_t>(length), &written, text,
                static_cast<int32_t>(length), &status);
  // ICU reports ill-formed UTF-8 through the status, which is how invalid texts come to return
  // false here.
  if (U_FAILURE(status)) return false;
  // Shrinks to the units written: "é" is two bytes but one UTF-16 unit.
  out->resize(static_cast<size_t>(written));
  return true;
}

bool ToUpper(const std::u16string &in, std::u16string *out) {
  // Keeps the size, plus the 16 units of room below, inside int32_t, the length type ICU uses.
  if (in.size() > INT32_MAX / 4) return false;
  auto inLength = static_cast<int32_t>(in.size());
  // Upper-casing can lengthen a text (ß becomes SS), hence the extra room. When it is still too
  // small, ICU returns the needed length with U_BUFFER_OVERFLOW_ERROR, and the second call writes
  // into a buffer of exactly that size.
  out->resize(in.size() + 16);
  // Case mapping follows the configured locale too, so a locale change alters the keys as well as
  // their collation.
  const char *locale = State().locale().icuId;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToUpper(out->data(), static_cast<int32_t>(out->size()), in.data(), inLength,
                                locale, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out->resize(static_cast<size_t>(length));
    status = U_ZERO_ERROR;
    length = u_strToUpper(out->data(), length, in.data(), inLength, locale, &status);
  }
  if (U_FAILURE(status)) return false;
  out->resize(static_cast<size_t>(length));
  return true;
}

// Reduces strcmp and ICU results to -1, 0 or 1: a strcmp result of 32 becomes 1.
int Sign(int value) { return (value > 0) - (value < 0); }

}  // namespace

namespace qlibi {

bool UnicodeCaseKey(const char *text, std::u16string *key) {
  std::u16string wide;
  // Upper-casing runs only after a successful conversion; for invalid UTF-8, key is left as it
  // was.
  return ToUtf16(text, &wide) && ToUpper(wide, key);
}

int UnicodeCompareKeys(const std::u16string &a, const std::u16string &b) {
  UCollator *collator = State().Get();
  auto aLength = static_cast<int32_t>(a.size()), bLength = static_cast<int32_t>(b.size());
  // Without a collator the upper-cased keys are compared by code point (the true argument), so the
  // order stays case-insensitive but ignores the locale.
  if (collator == nullptr) return Sign(u_strCompare(a.data(), aLength, b.data(), bLength, true));
  return Sign(ucol_strcoll(collator, a.data(), aLength, b.data(), bLength));
}

int UnicodeCaseOrder(const char *a, const char *b) {
  // The -2 given to Boundary is the result when the body does not complete; it equals
  // kCompareFailed of the list code.
  return hmx::Boundary(
      kSrc, __LINE__,
      [&] {
        std::u16string aKey, bKey;
        bool aValid = UnicodeCaseKey(a, &aKey);
        bool bValid = UnicodeCaseKey(b, &bKey);
        // Valid text sorts first: a valid "a" against an invalid text gives -1, and the reverse
        // pair gives 1.
        if (aValid != bValid) return aValid ? -1 : 1;
        // Two invalid texts compare by bytes, which keeps the order total.
        if (!aValid) return Sign(strcmp(a, b));
        return UnicodeCompareKeys(aKey, bKey);
      },
      -2);
}

}  // namespace qlibi

extern "C" {

// Stricter than UnicodeCaseOrder: invalid UTF-8 on either side, or a collator that cannot be
// opened, yields -2 with the error state instead of a byte or code-point order.
int QLIBCUnicodeUTF8StrCaseCmp(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -2;
  }
  return hmx::Boundary(
      kSrc, __LINE__,
      [&] {
        std::u16string aKey, bKey;
        if (!qlibi::UnicodeCaseKey(a, &aKey) || !qlibi::UnicodeCaseKey(b, &bKey)) {
          QLIBI_ERR(ERR_UNICODE_FAILED);
          return -2;
        }
        UCollator *collator = State().Get();
        if (collator == nullptr) {
          QLIBI_ERR(ERR_OPEN_FAILED);
          return -2;
        }
        return Sign(ucol_strcoll(collator, aKey.data(), static_cast<int32_t>(aKey.size()),
                                 bKey.data(), static_cast<int32_t>(bKey.size())));
      },
      -2);
}

// Returns the byte length of the upper-cased UTF-8 text without its terminator, and writes the
// text only when it fits with the terminator. For "straße", which becomes "STRASSE" (7 bytes),
// cbOut 8 writes it and returns 7. With cbOut 7 it leaves "" and still returns 7. A null out with
// cbOut 0 just measures.
int QLIBCUnicodeUTF8StrUpper(const char *text, char *out, size_t cbOut) {
  if (text == nullptr || (out == nullptr && cbOut > 0)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    std::u16string upper;
    if (!qlibi::UnicodeCaseKey(text, &upper)) {
      QLIBI_ERR(ERR_UNICODE_FAILED);
      return -1;
    }
    auto upperLength = static_cast<int32_t>(upper.size());
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // A preflight with no buffer: U_BUFFER_OVERFLOW_ERROR is its normal outcome, and only other
    // failures stop here.
    u_strToUTF8(nullptr, 0, &length, upper.data(), upperLength, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
      QLIBI_ERR(ERR_UNICODE_FAILED);
      return -1;
    }
    // Strictly less, so that the terminator also fits.
    if (static_cast<size_t>(length) < cbOut) {
      status = U_ZERO_ERROR;
      // The capacity handed to ICU is clamped to the int32_t range.
      u_strToUTF8(out, static_cast<int32_t>(cbOut > INT32_MAX ? INT32_MAX : cbOut), &length,
                  upper.data(), upperLength, &status);
      if (U_FAILURE(status)) {
        out[0] = '\0';
        QLIBI_ERR(ERR_UNICODE_FAILED);
        return -1;
      }
    } else if (cbOut > 0) {
      // A buffer that is too small gets an empty string, never a truncated text; the returned
      // length tells the caller what size to pass.
      out[0] = '\0';
    }
    return length;
  });
}

// Counts code points, not bytes: "aé" is three bytes and counts 2. Any ill-formed sequence fails
// the whole count.
int QLIBCUnicodeUTF8StrCountChar(const char *text) {
  if (text == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  size_t size = strlen(text);
  if (size > INT32_MAX) {
    QLIBI_ERR(ERR_UNICODE_FAILED);
    return -1;
  }
  auto length = static_cast<int32_t>(size);
  int count = 0;
  // U8_NEXT moves i past one code point per pass and sets c negative for an ill-formed sequence,
  // so count grows once per code point.
  for (int32_t i = 0; i < length; ++count) {
    UChar32 c;
    U8_NEXT(text, i, length, c);
    if (c < 0) {
      QLIBI_ERR(ERR_UNICODE_FAILED);
      return -1;
    }
  }
  return count;
}

// The name must equal one of the kLocales names exactly. The collator is reopened lazily at the
// next comparison. Lists already kept in case-insensitive order are not re-sorted here.
int QLIBCUnicodeLocaleSet(const char *locale) {
  if (locale == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  for (const LocaleEntry &entry : kLocales) {
    if (strcmp(entry.name, locale) == 0) {
      State().SetLocale(entry);
      return 0;
    }
  }
  QLIBI_ERR(ERR_NOT_FOUND);
  return -1;
}

}  // extern "C"
