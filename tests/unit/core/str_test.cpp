/*
 * Unit tests pin down the qlibc string helpers: trimming, token splitting, key=value pairs,
 * growing concatenation and formatting, first-match replacement, escaping, lowering, colon
 * decoding and the realloc helper. Each test calls the C functions directly and checks the return
 * value, the output text, any buffer size the call updates and the code QLIBCErrorGet reports
 * after a refusal. Buffers the library allocates are released with std::free, and lists with
 * QLIBCSzListFree. The log capture from test_util collects the lines written when an allocation
 * fails.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "test_util.h"

namespace {

// Copies a list's items into strings so whole lists compare with one EXPECT_EQ; a null list gives
// an empty vector instead of being dereferenced.
std::vector<std::string> Items(const SzList *list) {
  std::vector<std::string> items;
  for (int i = 0; list != nullptr && i < static_cast<int>(list->count); ++i)
    items.emplace_back(QLIBCSzListGet(list, i));
  return items;
}

// One trim input and the text expected after trimming.
struct TrimCase {
  const char *in;
  const char *out;
};

// Each case runs twice: once in place with a null output, and once into a separate buffer, where
// the input must come back unchanged.
TEST(StrTrimSpace, TrimsBlanksThenOnePairOfQuotes) {
  const TrimCase cases[] = {
      {"  \"a b\" \n", "a b"},     // blanks, then the quotes
      {"\"\"", ""},                // a pair of quotes alone
      {"\"", "\""},                // one quote is both ends: kept
      {"\"a", "\"a"},              // no closing quote
      {"a\"", "a\""},              // no opening quote
      {"\t\r\n ", ""},             // all blank
      {"", ""},                    //
      {"a\v", "a\v"},              // only tab, LF, CR and space are blanks
      {"\"\"a\"\"", "\"a\""},      // one pair only
      {"\" a \"", " a "},          // blanks inside the quotes stay
      {" x\ty ", "x\ty"},          // inner blanks stay
      {"\"a\" \"b\"", "a\" \"b"},  // first and last character decide
  };
  for (const auto &c : cases) {
    std::string text = c.in;
    // The return value is the trimmed length, so {"  \"a b\" \n", "a b"} must return 3.
    int rc = QLIBCStrTrimSpace(text.data(), nullptr);
    EXPECT_EQ(rc, static_cast<int>(std::strlen(c.out))) << '[' << c.in << ']';
    EXPECT_STREQ(text.c_str(), c.out) << '[' << c.in << ']';

    std::string again = c.in;
    char out[64];
    // Pre-filled with 'X' so that a byte the function fails to write, the terminator above all,
    // would make the string comparison fail.
    std::memset(out, 'X', sizeof(out));
    EXPECT_EQ(QLIBCStrTrimSpace(again.data(), out), rc);
    EXPECT_STREQ(out, c.out);
    EXPECT_EQ(again, c.in) << "a separate output leaves the input alone";
  }
}

// A null text, and an output that points inside the text but not at its start, are refused with
// the text untouched; an output equal to the text is taken as trimming in place.
TEST(StrTrimSpace, RejectsNullAndOutputInsideInput) {
  EXPECT_EQ(QLIBCStrTrimSpace(nullptr, nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  char text[] = "  abc  ";
  EXPECT_EQ(QLIBCStrTrimSpace(text, text + 1), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(text, "  abc  ");
  EXPECT_EQ(QLIBCStrTrimSpace(text, text), 3);  // the same buffer is in place
  EXPECT_STREQ(text, "abc");
}

// Leading and repeated delimiters are skipped, so "==a==bc=" yields only "a" and "bc"; once no
// token is left the call returns null and sets the cursor to null, and later calls on that null
// cursor keep returning null.
TEST(StrNextToken, SkipsEmptyTokensAndEndsWithNull) {
  char text[] = "==a==bc=";
  char *p = text;
  EXPECT_STREQ(QLIBCStrNextToken(&p, "="), "a");
  EXPECT_STREQ(QLIBCStrNextToken(&p, "="), "bc");
  EXPECT_EQ(QLIBCStrNextToken(&p, "="), nullptr);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(QLIBCStrNextToken(&p, "="), nullptr);

  // A last token with no delimiter after it is still returned, and the cursor becomes null at the
  // same time.
  char last[] = "x y";
  p = last;
  EXPECT_STREQ(QLIBCStrNextToken(&p, " "), "x");
  EXPECT_STREQ(QLIBCStrNextToken(&p, " "), "y");
  EXPECT_EQ(p, nullptr);
}

// Expected items from QLIBCStrTok (tok) and from QLIBCStrSep (sep) for one text and delimiter set.
struct SplitCase {
  const char *text;
  const char *delims;
  std::vector<std::string> tok;
  std::vector<std::string> sep;
};

TEST(StrTokAndSep, TokDropsEmptyTokensSepKeepsThem) {
  const SplitCase cases[] = {
      {"a,,b,", ",", {"a", "b"}, {"a", "", "b", ""}},
      {"", ",", {}, {""}},
      {",", ",", {}, {"", ""}},
      {"a b\tc", " \t", {"a", "b", "c"}, {"a", "b", "c"}},
      {"abc", ",", {"abc"}, {"abc"}},
  };
  // Both calls return the number of items they append, so "a,,b," gives 2 for Tok and 4 for Sep,
  // and an empty text gives 0 and 1.
  for (const auto &c : cases) {
    SzList *tok = QLIBCSzListAlloc(0);
    SzList *sep = QLIBCSzListAlloc(0);
    EXPECT_EQ(QLIBCStrTok(c.text, c.delims, &tok), static_cast<int>(c.tok.size())) << c.text;
    EXPECT_EQ(QLIBCStrSep(c.text, c.delims, &sep), static_cast<int>(c.sep.size())) << c.text;
    EXPECT_EQ(Items(tok), c.tok) << c.text;
    EXPECT_EQ(Items(sep), c.sep) << c.text;
    QLIBCSzListFree(tok);
    QLIBCSzListFree(sep);
  }
  // With a null list handle, missing delimiters are refused; with delimiters the list is allocated
  // through the handle and must be freed by the caller.
  SzList *none = nullptr;
  EXPECT_EQ(QLIBCStrTok("a", nullptr, &none), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCStrTok("x;y", ";", &none), 2) << "a null list is allocated";
  EXPECT_EQ(Items(none), (std::vector<std::string>{"x", "y"}));
  QLIBCSzListFree(none);
}

TEST(StrSepPair, SplitsAtFirstEqualsAndTrimsBothSides) {
  SzList *list = QLIBCSzListAlloc(0);
  // Both sides are trimmed and stripped of one pair of quotes, and only the first '=' splits, so
  // "v=1" stays whole; each pair appends two items to the same list.
  EXPECT_EQ(QLIBCStrSepPair(" key = \"v=1\" \n", &list), 2);
  EXPECT_EQ(QLIBCStrSepPair("empty=", &list), 2);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"key", "v=1", "empty", ""}));
  EXPECT_EQ(QLIBCStrSepPair("no equals sign", &list), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  // An empty key after trimming is refused, and the count check below shows that neither refused
  // call appended anything.
  EXPECT_EQ(QLIBCStrSepPair("  = value", &list), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(list->count, 4u);
  QLIBCSzListFree(list);
}

// The buffer starts at 1024 bytes and grows only when the text plus its terminator would not fit,
// by 1024 or by the appended length + 1 when that is larger.
TEST(StrCat, AllocatesAndGrowsInKilobyteSteps) {
  char *buf = nullptr;
  size_t size = 0;
  // Empty and null texts return success and leave the null buffer unallocated.
  EXPECT_EQ(QLIBCStrCat(&buf, &size, ""), 0);
  EXPECT_EQ(QLIBCStrCat(&buf, &size, nullptr), 0);
  EXPECT_EQ(buf, nullptr) << "nothing to append allocates nothing";

  ASSERT_EQ(QLIBCStrCat(&buf, &size, "abc"), 0);
  EXPECT_EQ(size, 1024u);
  EXPECT_STREQ(buf, "abc");
  std::string filler(1019, 'x');  // 3 + 1019 = 1022 characters: room for one more
  ASSERT_EQ(QLIBCStrCat(&buf, &size, filler.c_str()), 0);
  EXPECT_EQ(size, 1024u);
  // 1023 characters and the terminator fill the 1024 bytes exactly, so no growth yet.
  ASSERT_EQ(QLIBCStrCat(&buf, &size, "y"), 0);
  EXPECT_EQ(size, 1024u);
  // 1024 characters need 1025 bytes: the buffer grows by one 1024 step to 2048.
  ASSERT_EQ(QLIBCStrCat(&buf, &size, "z"), 0);
  EXPECT_EQ(size, 2048u);
  std::string big(3000, 'b');
  ASSERT_EQ(QLIBCStrCat(&buf, &size, big.c_str()), 0);
  EXPECT_EQ(size, 2048u + 3001u) << "grows by the text's length + 1 when that is more";
  EXPECT_EQ(std::string(buf), "abc" + filler + "yz" + big);
  std::free(buf);

  // The first allocation follows the same rule: 1023 characters fit in 1024, while 1024 characters
  // need 1025 and get exactly that.
  char *first = nullptr;
  size = 0;
  std::string long_text(1023, 'l');
  ASSERT_EQ(QLIBCStrCat(&first, &size, long_text.c_str()), 0);
  EXPECT_EQ(size, 1024u);
  std::free(first);
  first = nullptr;
  long_text += "m";
  ASSERT_EQ(QLIBCStrCat(&first, &size, long_text.c_str()), 0);
  EXPECT_EQ(size, 1025u);
  std::free(first);
}

// QLIBCStrGet returns a newly allocated formatted string of any length; QLIBCStrSet reuses a
// caller's buffer, allocating 256 bytes from null, growing to exactly length + 1 when needed and
// keeping a buffer that is already large enough.
TEST(StrGetAndSet, FormatIntoGrowingBuffers) {
  char *s = QLIBCStrGet("%s-%d", "x", 42);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "x-42");
  std::free(s);
  std::string long_text(1000, 'q');
  s = QLIBCStrGet("<%s>", long_text.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), "<" + long_text + ">");
  std::free(s);

  size_t size = 0;
  size_t len = 0;
  char *buf = QLIBCStrSet(nullptr, &size, &len, "%d", 7);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(len, 1u);
  buf = QLIBCStrSet(buf, &size, &len, "%s", long_text.c_str());
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 1001u);
  EXPECT_EQ(len, 1000u);
  EXPECT_EQ(std::string(buf), long_text);
  // The length pointer may be null.
  buf = QLIBCStrSet(buf, &size, nullptr, "short");
  EXPECT_EQ(size, 1001u) << "a large enough buffer is kept";
  EXPECT_STREQ(buf, "short");
  std::free(buf);
  EXPECT_EQ(QLIBCStrGet(nullptr), nullptr);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

// Only the first match is replaced; with a separate output the text is not changed, and with no
// match the text is copied and 0 is returned.
TEST(StrReplace, ReplacesFirstOccurrenceOnly) {
  char out[32];
  char text[32] = "a-b-c";
  EXPECT_EQ(QLIBCStrReplace(text, "-", "+=", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "a+=b-c");
  EXPECT_STREQ(text, "a-b-c");
  EXPECT_EQ(QLIBCStrReplace(text, "?", "!", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "a-b-c");
  // The size needed is text - pattern + replacement + 1: 5 - 1 + 2 + 1 = 7.
  EXPECT_EQ(QLIBCStrReplace(text, "-", "+=", out, 6), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  // Exactly the needed 7 bytes are accepted.
  EXPECT_EQ(QLIBCStrReplace(text, "-", "+=", out, 7), 1);
  // In place, within the text's own buffer.
  EXPECT_EQ(QLIBCStrReplace(text, "b", "BBB", nullptr, sizeof(text)), 1);
  EXPECT_STREQ(text, "a-BBB-c");
  EXPECT_EQ(QLIBCStrReplace(text, "BBB", "", nullptr, sizeof(text)), 1);
  EXPECT_STREQ(text, "a--c");
  // An empty pattern is refused.
  EXPECT_EQ(QLIBCStrReplace(text, "", "x", nullptr, sizeof(text)), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

// Every character is written as a backslash pair; when the size runs short, output is cut after
// the last whole pair and -1 is returned.
TEST(StrBackslashEscape, EscapesEveryCharacterAndCutsOnWholePairs) {
  char out[16];
  // Size 7 holds three pairs and the terminator.
  EXPECT_EQ(QLIBCStrBackslashEscape("a$b", out, 7), 0);
  EXPECT_STREQ(out, "\\a\\$\\b");
  // Size 6 holds two pairs and the terminator; the third pair would leave no room for it.
  EXPECT_EQ(QLIBCStrBackslashEscape("a$b", out, 6), -1);
  EXPECT_STREQ(out, "\\a\\$");
  // Size 2 fits no pair, so only the terminator is written.
  EXPECT_EQ(QLIBCStrBackslashEscape("abc", out, 2), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(QLIBCStrBackslashEscape("", out, 1), 0);
  EXPECT_STREQ(out, "");
}

// Only ASCII letters are lowered; other bytes are copied unchanged, and the return value is the
// length, 8 here.
TEST(StrCaseLower, LowersAsciiOnly) {
  char text[] = "AbC-\xc3\x9c-Z";
  char out[16];
  EXPECT_EQ(QLIBCStrCaseLower(text, out, sizeof(out)), 8);
  EXPECT_STREQ(out, "abc-\xc3\x9c-z");
  // 8 bytes cannot hold 8 characters and the terminator.
  EXPECT_EQ(QLIBCStrCaseLower(text, out, 8), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  // A null output lowers the text in place, with no size needed.
  EXPECT_EQ(QLIBCStrCaseLower(text, nullptr, 0), 8);
  EXPECT_STREQ(text, "abc-\xc3\x9c-z");
}

// ";," decodes to ':' and ";;" to ';'; a ';' before any other character, or at the end of the
// text, stops decoding there and the length so far is returned.
TEST(StrDecodeColon, DecodesEscapesAndStopsAtAStraySemicolon) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"fe80;,;,1", "fe80::1"}, {"a;;b", "a;b"}, {"a;xb", "a"}, {"end;", "end"}, {"", ""},
  };
  for (const auto &c : cases) {
    char out[32];
    EXPECT_EQ(QLIBCStrDecodeColon(c.in, out, sizeof(out)), static_cast<int>(std::strlen(c.out)));
    EXPECT_STREQ(out, c.out);
  }
  // "a:b:c" needs 6 bytes, more than the 4 given.
  char out[4];
  EXPECT_EQ(QLIBCStrDecodeColon("a;,b;,c", out, sizeof(out)), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  // In place works because each decoded character is never longer than its input.
  char in_place[] = "x;,y";
  EXPECT_EQ(QLIBCStrDecodeColon(in_place, in_place, sizeof(in_place)), 3);
  EXPECT_STREQ(in_place, "x:y");
}

// The buffer is sized to exactly the need, grows with its contents kept, and a smaller need leaves
// both buffer and size as they are.
TEST(CheckAndRealloc, AllocatesGrowsAndNeverShrinks) {
  void *buf = nullptr;
  size_t size = 0;
  ASSERT_EQ(QLIBCCheckAndRealloc(&buf, &size, 100), 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 100u);
  std::memset(buf, 'a', 100);
  ASSERT_EQ(QLIBCCheckAndRealloc(&buf, &size, 50), 0);
  EXPECT_EQ(size, 100u);
  ASSERT_EQ(QLIBCCheckAndRealloc(&buf, &size, 5000), 0);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(static_cast<char *>(buf)[99], 'a');
  std::free(buf);
}

#if defined(__SANITIZE_ADDRESS__)
// Set when GCC announces AddressSanitizer; the branch below covers compilers that report it
// through __has_feature.
#define HMX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HMX_ASAN 1
#endif
#endif

// An impossible request fails with out-of-memory and writes one log line; with a null buffer
// nothing is allocated, and with an existing buffer the pointer and size are kept.
TEST(CheckAndRealloc, FailureLogsAndKeepsTheBuffer) {
#ifdef HMX_ASAN
  GTEST_SKIP() << "AddressSanitizer aborts on impossible allocations";
#else
  hmx::test::LogCapture log;
  void *buf = nullptr;
  size_t size = 0;
  const size_t huge = SIZE_MAX / 2;
  EXPECT_EQ(QLIBCCheckAndRealloc(&buf, &size, huge), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OUT_OF_MEMORY);
  EXPECT_EQ(buf, nullptr);
  ASSERT_EQ(QLIBCCheckAndRealloc(&buf, &size, 16), 0);
  void *kept = buf;
  EXPECT_EQ(QLIBCCheckAndRealloc(&buf, &size, huge), -1);
  EXPECT_EQ(buf, kept);
  EXPECT_EQ(size, 16u);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_NE(log.Lines()[0].find("NULL == *ppData, NULL == malloc("), std::string::npos);
  EXPECT_NE(log.Lines()[1].find("NULL != *ppData, cbNeed=["), std::string::npos);
  // The second log line begins with the "str:" prefix.
  EXPECT_EQ(log.Lines()[1].find("str:"), 0u);
  std::free(buf);
#endif
}

}  // namespace
