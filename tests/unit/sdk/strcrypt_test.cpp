// The string cipher with its system key file, and Base64.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qlibc/error.h"
#include "sandbox.h"
#include "test_util.h"
#include "zovasdk/strcrypt.h"

namespace {

using hmx::test::ReadFile;

// The output buffer of twice the input plus 8 is more than Base64's four characters for every
// three bytes, padding and terminator included. The function returns an empty string on failure,
// after the failure has been recorded.
std::string Encode(const std::string &bin) {
  std::vector<char> out(bin.size() * 2 + 8);
  int n = ZOVAEncodingBase64Encode(bin.data(), static_cast<int>(bin.size()), out.data(),
                                   static_cast<int>(out.size()));
  EXPECT_GE(n, 0);
  return n < 0 ? "" : std::string(out.data(), static_cast<size_t>(n));
}

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char *bin;
    const char *text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto &c : cases) {
    EXPECT_EQ(Encode(c.bin), c.text);
    // A zero-filled buffer as long as the text, as the callers use it.
    std::vector<char> buf(strlen(c.text) + 1, '\0');
    int n = ZOVAEncodingBase64Decode(c.text, buf.data(), static_cast<int>(buf.size()));
    EXPECT_EQ(n, static_cast<int>(strlen(c.bin))) << c.text;
    EXPECT_STREQ(buf.data(), c.bin);
  }
}

TEST(Base64, BinaryWithZeroBytesRoundTrips) {
  // The length is given explicitly because the data starts with a zero byte.
  const std::string bin("\0\xff\0a\x80\0", 6);
  const std::string text = Encode(bin);
  EXPECT_EQ(text, "AP8AYYAA");
  char out[16];
  ASSERT_EQ(ZOVAEncodingBase64Decode(text.c_str(), out, sizeof(out)), 6);
  EXPECT_EQ(std::string(out, 6), bin);
}

TEST(Base64, RefusesWhatIsNotBase64) {
  // The cases are missing padding, too much padding, a stray character, a newline, a space and
  // data after the padding.
  for (const char *bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zm9v\n", "Zm 9v", "Zm9vYg==Zg=="}) {
    char out[32] = {};
    // Clearing the error first means ERR_BAD_FORMAT can only come from this call.
    QLIBCErrorSet(0);
    EXPECT_EQ(ZOVAEncodingBase64Decode(bad, out, sizeof(out)), -1) << bad;
    EXPECT_EQ(QLIBCErrorGet(), ERR_BAD_FORMAT) << bad;
  }
}

TEST(Base64, BuffersTooSmallFailWithoutCutting) {
  char out[8] = {};
  // Eight characters decode to 6 bytes, so 5 fails rather than giving a cut result.
  EXPECT_EQ(ZOVAEncodingBase64Decode("Zm9vYmFy", out, 5), -1);  // 6 bytes
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ZOVAEncodingBase64Decode("Zm9vYmFy", out, 6), 6);    // exact fit, no terminator
  // Six bytes encode to 8 characters, and the terminator makes 9, so 8 fails.
  EXPECT_EQ(ZOVAEncodingBase64Encode("foobar", 6, out, 8), -1);  // 8 characters + zero
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ZOVAEncodingBase64Decode(nullptr, out, 8), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

}  // namespace
