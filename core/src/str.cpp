// String helpers: trimming, tokenising, appending, formatting, replacing and escaping.
// Byte-oriented only; the Unicode-aware helpers live in unicode.cpp.
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "hmx/text_view.h"
#include "qlibc/error.h"
#include "qlibc/szlist.h"

namespace {
constexpr const char kSrc[] = "str";
constexpr size_t kCatChunk = 1024;
constexpr size_t kFormatStart = 256;

// Makes sure *pList is a list, allocating an empty one for a null list.
bool EnsureList(SzList **pList) {
  // Allocates only when the list is null, so tokens are appended to a list the caller already has;
  // false means no list could be made.
  if (*pList == nullptr) *pList = QLIBCSzListAlloc(0);
  return *pList != nullptr;
}

// Pushes a copy of `token` (which need not end with a zero byte).
bool PushToken(SzList **pList, std::string_view token) {
  // The copy supplies the terminating zero that a view into the middle of the text lacks, so the
  // list never reads past the token.
  std::string copy(token);
  return QLIBCSzListPush(pList, copy.c_str()) >= 0;
}

// Formats into a buffer of `cb` bytes, growing it (realloc) to the exact size when it is too
// short. Returns the formatted length, or -1 with the error state set; *pBuf and *pcb always
// describe a valid allocation (the one given when nothing could be grown).
int FormatGrow(char **pBuf, size_t *pcb, const char *format, va_list args) {
  // The first vsnprintf consumes its va_list, so it works on a copy; the second pass below formats
  // from the original `args`.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(*pBuf, *pcb, format, copy);
  va_end(copy);
  if (n < 0) {
    QLIBI_ERR(ERR_FORMAT_FAILED);
    return -1;
  }
  // A result shorter than the buffer fits with its zero byte. For example, 300 characters into 256
  // bytes gives n = 300, so the buffer is grown to exactly 301 bytes and formatted again.
  if (static_cast<size_t>(n) < *pcb) return n;
  size_t need = static_cast<size_t>(n) + 1;
  char *grown = static_cast<char *>(std::realloc(*pBuf, need));
  if (grown == nullptr) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  *pBuf = grown;
  *pcb = need;
  n = vsnprintf(*pBuf, *pcb, format, args);
  // A second result that still does not fit means the arguments formatted differently between the
  // two passes, which is reported as a format failure.
  if (n < 0 || static_cast<size_t>(n) >= *pcb) {
    QLIBI_ERR(ERR_FORMAT_FAILED);
    return -1;
  }
  return n;
}
}  // namespace

extern "C" {

int QLIBCStrTrimSpace(char *text, char *out) {
  if (text == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  size_t len = std::strlen(text);
  // `out` may equal `text` or lie outside it, but not inside the text past its start; the move
  // below copies forward from the trimmed start.
  if (out != nullptr && out > text && out <= text + len) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  std::string_view trimmed = qlibi::TrimView(std::string_view(text, len));
  char *dest = out != nullptr ? out : text;
  std::memmove(dest, trimmed.data(), trimmed.size());
  dest[trimmed.size()] = '\0';
  return static_cast<int>(trimmed.size());
}

char *QLIBCStrNextToken(char **pText, const char *delimiters) {
  if (pText == nullptr || delimiters == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return nullptr;
  }
  char *rest = *pText;
  while (rest != nullptr) {
    // strsep yields an empty token for each pair of adjacent delimiters; the loop skips those, so
    // "a,,b" with "," gives "a" and then "b". Once strsep has consumed the whole text, `rest` is
    // null, *pText becomes null and further calls return null.
    char *token = strsep(&rest, delimiters);
    if (*token != '\0') {
      *pText = rest;
      return token;
    }
  }
  *pText = nullptr;
  return nullptr;
}

int QLIBCStrTok(const char *text, const char *delimiters, SzList **pList) {
  if (text == nullptr || delimiters == nullptr || pList == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    if (!EnsureList(pList)) return -1;
    std::string_view rest(text);
    std::string_view token;
    bool hasRest = true;
    int pushed = 0;
    // Returns the count of tokens pushed; if the list already held entries, they stay in front of
    // the new ones.
    while (hasRest && qlibi::NextTokenView(rest, delimiters, token, rest, hasRest)) {
      if (!PushToken(pList, token)) return -1;
      ++pushed;
    }
    return pushed;
  });
}

int QLIBCStrSep(const char *text, const char *delimiters, SzList **pList) {
  if (text == nullptr || delimiters == nullptr || pList == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    if (!EnsureList(pList)) return -1;
    std::string_view rest(text);
    std::string_view delims(delimiters);
    int pushed = 0;
    // Unlike the tokenizer, empty fields are kept: "a,,b" pushes "a", "" and "b" (3), "a," pushes
    // "a" and "", and an empty text pushes one empty token.
    for (;;) {
      size_t end = rest.find_first_of(delims);
      if (!PushToken(pList, rest.substr(0, end))) return -1;
      ++pushed;
      if (end == std::string_view::npos) return pushed;
      rest.remove_prefix(end + 1);
    }
  });
}

int QLIBCStrSepPair(const char *text, SzList **pList) {
  if (text == nullptr || pList == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  std::string_view line(text);
  // Splits at the first "=", so "a=b=c" gives key "a" and value "b=c"; both sides are trimmed, and
  // an empty value is allowed while an empty key is rejected.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  std::string_view key = qlibi::TrimView(line.substr(0, eq));
  if (key.empty()) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    if (!EnsureList(pList)) return -1;
    if (!PushToken(pList, key)) return -1;
    if (!PushToken(pList, qlibi::TrimView(line.substr(eq + 1)))) return -1;
    return 2;
  });
}

int QLIBCStrCat(char **pBuf, size_t *pcbBuf, const char *text) {
  if (pBuf == nullptr || pcbBuf == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (text == nullptr || *text == '\0') return 0;
  size_t len = std::strlen(text);
  if (*pBuf == nullptr) {
    // A first buffer is 1024 bytes, or exactly len + 1 when the text is longer than 1022 bytes.
    size_t size = len > kCatChunk - 2 ? len + 1 : kCatChunk;
    char *buf = static_cast<char *>(std::malloc(size));
    if (buf == nullptr) {
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    buf[0] = '\0';
    *pBuf = buf;
    *pcbBuf = size;
  }
  size_t used = strnlen(*pBuf, *pcbBuf);
  if (used == *pcbBuf) {  // no terminating zero inside the buffer
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  // Growth adds at least 1024 bytes: a 1024-byte buffer holding 1000 characters has 24 free, too
  // few for 50 more plus the zero, so it grows to 2048.
  if (*pcbBuf - used < len + 1) {
    size_t grow = len + 1 > kCatChunk ? len + 1 : kCatChunk;
    char *grown = static_cast<char *>(std::realloc(*pBuf, *pcbBuf + grow));
    if (grown == nullptr) {
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    *pBuf = grown;
    *pcbBuf += grow;
  }
  std::memcpy(*pBuf + used, text, len + 1);
  return 0;
}

// The result is a malloc'd string that the caller frees; on failure nothing stays allocated.
char *QLIBCStrGet(const char *format, ...) {
  if (format == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return nullptr;
  }
  size_t cb = kFormatStart;
  char *buf = static_cast<char *>(std::malloc(cb));
  if (buf == nullptr) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  va_list args;
  va_start(args, format);
  int n = FormatGrow(&buf, &cb, format, args);
  va_end(args);
  if (n < 0) {
    std::free(buf);
    return nullptr;
  }
  return buf;
}

// A caller's buffer may be passed to realloc, so it must come from malloc, and the caller must
// switch to the returned pointer. A null `buf` makes a new 256-byte buffer.
char *QLIBCStrSet(char *buf, size_t *pcbBuf, size_t *pcchLen, const char *format, ...) {
  if (format == nullptr || (buf != nullptr && pcbBuf == nullptr)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return nullptr;
  }
  bool owned = buf == nullptr;
  size_t cb = owned ? kFormatStart : *pcbBuf;
  if (owned) {
    buf = static_cast<char *>(std::malloc(cb));
    if (buf == nullptr) {
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
  }
  va_list args;
  va_start(args, format);
  int n = FormatGrow(&buf, &cb, format, args);
  va_end(args);
  if (n < 0) {
    if (owned) {
      std::free(buf);
      return nullptr;
    }
    // The caller's buffer may have been moved by the growth: hand back the valid one, empty.
    if (cb > 0) buf[0] = '\0';
    *pcbBuf = cb;
    // On failure with a caller's buffer, *pcbBuf and the buffer stay valid for reuse even though
    // null is returned.
    if (pcchLen != nullptr) *pcchLen = 0;
    return nullptr;
  }
  if (pcbBuf != nullptr) *pcbBuf = cb;
  if (pcchLen != nullptr) *pcchLen = static_cast<size_t>(n);
  return buf;
}

int QLIBCStrReplace(char *text, const char *pattern, const char *replacement, char *out,
                    size_t cbOut) {
  if (text == nullptr || pattern == nullptr || replacement == nullptr || *pattern == '\0') {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  char *dest = out != nullptr ? out : text;
  std::string_view src(text);
  const char *hit = std::strstr(text, pattern);
  if (hit == nullptr) {
    if (dest != text) {
      if (cbOut < src.size() + 1) {
        QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
        return -1;
      }
      std::memmove(dest, text, src.size() + 1);
    }
    return 0;
  }
  size_t patternLen = std::strlen(pattern);
  size_t replacementLen = std::strlen(replacement);
  // Only the first match is replaced. cbOut bounds the result even when writing in place (null
  // `out`), so it must then give the size of `text`'s storage.
  if (cbOut < src.size() - patternLen + replacementLen + 1) {
    QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    size_t at = static_cast<size_t>(hit - text);
    std::string result;
    // The result is built apart from `text` first, since `dest` may be `text` itself and writing
    // in place would overwrite bytes still to be copied.
    result.reserve(src.size() - patternLen + replacementLen);
    result.append(src.substr(0, at)).append(replacement).append(src.substr(at + patternLen));
    std::memcpy(dest, result.c_str(), result.size() + 1);
    return 1;
  });
}

int QLIBCStrBackslashEscape(const char *text, char *out, size_t cbOut) {
  if (text == nullptr || out == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (cbOut == 0) {
    QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    std::string src(text);  // the output may overlap the input
    size_t pairs = src.size();
    // Each byte becomes two, so at most (cbOut - 1) / 2 bytes fit before the zero: with cbOut 6,
    // "abc" writes "\a\b" and fails, leaving the truncated output.
    if (pairs > (cbOut - 1) / 2) pairs = (cbOut - 1) / 2;
    for (size_t i = 0; i < pairs; ++i) {
      out[2 * i] = '\\';
      out[2 * i + 1] = src[i];
    }
    out[2 * pairs] = '\0';
    if (pairs < src.size()) {
      QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
      return -1;
    }
    return 0;
  });
}

int QLIBCStrCaseLower(char *text, char *out, size_t cbOut) {
  if (text == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  size_t len = std::strlen(text);
  char *dest = out != nullptr ? out : text;
  if (dest != text && cbOut < len + 1) {
    QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  // Running to i == len also copies the terminating zero; only ASCII A to Z change, so the length
  // stays the same and in-place use works.
  for (size_t i = 0; i <= len; ++i) {
    char c = text[i];
    dest[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return static_cast<int>(len);
}

int QLIBCStrDecodeColon(const char *text, char *out, size_t cbOut) {
  if (text == nullptr || out == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  // The output is never longer than the input, so decoding in place (out == text) is safe.
  size_t n = 0;
  for (size_t i = 0; text[i] != '\0'; ++i) {
    char c = text[i];
    // ";," decodes to ":" and ";;" to ";"; a ";" followed by anything else, including the end of
    // the text, stops decoding there, and the function returns the length so far as success. For
    // example "a;,b" gives "a:b" and returns 3.
    if (c == ';') {
      if (text[i + 1] == ',') {
        c = ':';
      } else if (text[i + 1] == ';') {
        c = ';';
      } else {
        break;
      }
      ++i;
    }
    // One byte is always kept for the zero, so a full buffer ends truncated and terminated rather
    // than overrun.
    if (n + 1 >= cbOut) {
      if (cbOut > 0) out[cbOut - 1] = '\0';
      QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
      return -1;
    }
    out[n++] = c;
  }
  // Reached only for an empty input, where the loop never checked the size.
  if (cbOut == 0) {
    QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  out[n] = '\0';
  return static_cast<int>(n);
}

int QLIBCCheckAndRealloc(void **pBuf, size_t *pcbAlloc, size_t cbNeed) {
  if (pBuf == nullptr || pcbAlloc == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (*pBuf == nullptr) {
    // A request for zero bytes still allocates one byte so that a usable pointer is returned,
    // while *pcbAlloc records 0.
    void *p = std::malloc(cbNeed > 0 ? cbNeed : 1);
    if (p == nullptr) {
      int err = errno;
      QLIBI_LOG("%s:%d NULL == *ppData, NULL == malloc(%zd). errno=%d/%m",
                static_cast<ssize_t>(cbNeed), err);
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    *pBuf = p;
    *pcbAlloc = cbNeed;
    return 0;
  }
  // The buffer only grows; a smaller cbNeed leaves both the allocation and *pcbAlloc as they are.
  if (*pcbAlloc < cbNeed) {
    void *p = std::realloc(*pBuf, cbNeed);
    if (p == nullptr) {
      int err = errno;
      QLIBI_LOG("%s:%d NULL != *ppData, cbNeed=[%zd] > *pcbAlloc=[%zd]. errno=%d/%m",
                static_cast<ssize_t>(cbNeed), static_cast<ssize_t>(*pcbAlloc), err);
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    *pBuf = p;
    *pcbAlloc = cbNeed;
  }
  return 0;
}

}  // extern "C"
