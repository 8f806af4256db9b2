/*
 * Exercises the UTF-8 helpers of qlibc, which are case-insensitive comparison, upper-casing,
 * code-point counting and locale choice, and a case-sorted string list built on them. Comparison
 * returns -1, 0 or 1. Failing calls return a negative value, and for bad UTF-8 they also set
 * ERR_UNICODE_FAILED, which each test clears first with QLIBCErrorSet(0).
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"

namespace {

TEST(Unicode, CaseCmpComparesUpperCasedTextsByCollation) {
  struct Case {
    const char *a, *b;
    int expected;
  };
  // "ß" upper-cases to "SS", so "straße" equals "STRASSE". Accents still order ("e" before "é").
  // Digits compare as text, so "file10" sorts before "file9".
  const Case cases[] = {
      {"abc", "ABC", 0},
      {"", "", 0},
      {"a", "B", -1},
      {"b", "A", 1},
      {"stra\xc3\x9f"
       "e",
       "STRASSE", 0},                       // straße
      {"\xc3\xa4pfel", "\xc3\x84PFEL", 0},  // äpfel / ÄPFEL
      {"e", "\xc3\xa9", -1},                // accents still count
      {"file10", "file9", -1},
      {"_x", "x", -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(Unicode, CaseCmpFailsOnTextThatIsNotUtf8) {
  QLIBCErrorSet(0);
  // -2 lies outside -1..1, so a failure cannot be read as an ordering. Truncated sequences,
  // encoded surrogates and null also give it.
  EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp("ok", "\xff"), -2);
  EXPECT_EQ(QLIBCErrorGet(), ERR_UNICODE_FAILED);
  EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp("\xc3", "ok"), -2) << "truncated sequence";
  EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp("\xed\xa0\x80", "ok"), -2) << "encoded surrogate";
  EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp(nullptr, "ok"), -2);
}

TEST(Unicode, UpperWritesOnlyWhenTheResultFits) {
  char out[16];
  // The return is the byte length of the result without its terminator: "straße" is 7 bytes and
  // "STRASSE" also 7.
  EXPECT_EQ(QLIBCUnicodeUTF8StrUpper("stra\xc3\x9f"
                                     "e",
                                     out, sizeof out),
            7);
  EXPECT_STREQ(out, "STRASSE");
  EXPECT_EQ(QLIBCUnicodeUTF8StrUpper("\xc3\xa9t\xc3\xa9", out, sizeof out), 5);
  EXPECT_STREQ(out, "\xc3\x89T\xc3\x89");  // ÉTÉ
  char small[7] = "junk!";
  // 7 bytes plus the terminator need 8, so a 7-byte buffer is too small. It is left as "" while
  // the needed length is still returned.
  EXPECT_EQ(QLIBCUnicodeUTF8StrUpper("strasse", small, sizeof small), 7);
  EXPECT_STREQ(small, "");
  // A null buffer of size 0 only asks for the length.
  EXPECT_EQ(QLIBCUnicodeUTF8StrUpper("abc", nullptr, 0), 3);
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCUnicodeUTF8StrUpper("\x80", out, sizeof out), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_UNICODE_FAILED);
  EXPECT_EQ(QLIBCUnicodeUTF8StrUpper(nullptr, out, sizeof out), -1);
}

TEST(Unicode, CountCharCountsCodePoints) {
  EXPECT_EQ(QLIBCUnicodeUTF8StrCountChar(""), 0);
  // Counts code points, not bytes: "héllo" is 6 bytes but 5 characters.
  EXPECT_EQ(QLIBCUnicodeUTF8StrCountChar("h\xc3\xa9llo"), 5);
  EXPECT_EQ(QLIBCUnicodeUTF8StrCountChar("\xe6\x97\xa5\xe6\x9c\xac"), 2);  // 日本
  EXPECT_EQ(QLIBCUnicodeUTF8StrCountChar("\xf0\x9f\x98\x80"), 1);          // one emoji
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCUnicodeUTF8StrCountChar("ab\xe6\x97"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_UNICODE_FAILED);
  EXPECT_EQ(QLIBCUnicodeUTF8StrCountChar(nullptr), -1);
}

TEST(Unicode, LocaleIsOneOfTheKnownSet) {
  for (const char *locale : {"de_DE", "en_US", "es_ES", "fr_FR", "it_IT", "ja_JP", "ko_KR", "pt_BR",
                             "zh__PINYIN", "zh_TW_STROKE", ""}) {
    // The empty locale is accepted too. Each locale must still compare plain ASCII
    // case-insensitively.
    ASSERT_EQ(QLIBCUnicodeLocaleSet(locale), 0) << locale;
    EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp("abc", "ABC"), 0) << locale;
    EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp("a", "b"), -1) << locale;
  }
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCUnicodeLocaleSet("tr_TR"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  EXPECT_EQ(QLIBCUnicodeLocaleSet(nullptr), -1);
}

TEST(Unicode, CaseSortedListsStayOrderedWithTextThatIsNotUtf8) {
  SzList *list = QLIBCSzListAlloc(0);
  ASSERT_EQ(QLIBCSzListSort(list, SZLIST_SORT_CASE), 0);
  const char *items[] = {"beta", "\xff\xfe", "Alpha", "\x80", "ALPHA", "gamma"};
  for (const char *item : items) ASSERT_GE(QLIBCSzListPush(&list, item), 0);
  std::vector<std::string> got;
  for (uint32_t i = 0; i < list->count; ++i) got.emplace_back(QLIBCSzListGet(list, i));
  ASSERT_EQ(got.size(), 6u);
  // "Alpha" and "ALPHA" compare equal, so their order between themselves is not fixed. Only their
  // equality to "alpha" is checked.
  EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp(got[0].c_str(), "alpha"), 0);
  EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp(got[1].c_str(), "alpha"), 0);
  EXPECT_EQ(got[2], "beta");
  EXPECT_EQ(got[3], "gamma");
  EXPECT_EQ(got[4], "\x80") << "texts that are not UTF-8 come last, byte-wise";
  EXPECT_EQ(got[5], "\xff\xfe");
  // The returned index is the position in the sorted list, and -1 means absent.
  EXPECT_EQ(QLIBCSzListCaseFind(list, "GAMMA"), 3);
  EXPECT_EQ(QLIBCSzListCaseFind(list, "\xff\xfe"), 5);
  EXPECT_EQ(QLIBCSzListCaseFind(list, "delta"), -1);
  QLIBCSzListFree(list);
}

}  // namespace
