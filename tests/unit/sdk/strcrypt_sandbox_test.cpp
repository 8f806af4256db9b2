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

// Deciphers what QLIBCryptSzEncrypt stored, as the migration steps do.
std::string DecryptStored(const std::string &stored) {
  // The Base64 text is always longer than the bytes it decodes to, so a zero-filled buffer one
  // past the text's length always has room.
  std::vector<char> bin(stored.size() + 1, '\0');
  // The decoded length is kept in n because the cipher bytes may hold zeros, so strlen on them
  // could come out short.
  int n = ZOVAEncodingBase64Decode(stored.c_str(), bin.data(), static_cast<int>(bin.size()));
  EXPECT_GE(n, 0);
  if (n < 0) return "<undecodable>";
  // The 4096-byte buffer is much longer than any password these tests decipher, and the cipher
  // needs one byte more than its input for the terminator.
  std::vector<char> plain(4096, '\0');
  // The same call that ciphers also deciphers, and it returns the input length when it succeeds.
  EXPECT_EQ(ZOVAStrCrypt(bin.data(), n, plain.data(), static_cast<int>(plain.size())), n);
  return std::string(plain.data(), static_cast<size_t>(n));
}

// Starts from an empty key folder, so the first cipher call is the one that makes the key file.
TEST(StrCrypt, KeyFileIsMadeOnceWithOwnerOnlyMode) {
  hmx::test::Sandbox sb;
  sb.RootDir("/usr/zova/etc");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // The key file must be absent here, or the test would not see it being made.
  ASSERT_NE(access(ZOVA_STRCRYPT_KEY_FILE, F_OK), 0);
  char once[16];
  ASSERT_EQ(ZOVAStrCrypt("secret", 6, once, sizeof(once)), 6);
  struct stat st {};
  ASSERT_EQ(stat(ZOVA_STRCRYPT_KEY_FILE, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The key is 32 bytes, and the next check only shows it is not all zeros.
  EXPECT_EQ(st.st_size, 32);
  const std::string key = ReadFile(ZOVA_STRCRYPT_KEY_FILE);
  EXPECT_NE(key, std::string(32, '\0'));
  // Used again, not replaced; no temporary file left beside it.
  char twice[16];
  ASSERT_EQ(ZOVAStrCrypt("secret", 6, twice, sizeof(twice)), 6);
  // The same input gives the same cipher text both times, which shows the second call read the
  // stored key and did not make a new one.
  EXPECT_EQ(std::string(once, 6), std::string(twice, 6));
  EXPECT_EQ(ReadFile(ZOVA_STRCRYPT_KEY_FILE), key);
  // After two calls the folder holds exactly one entry, the key file, so no temporary file is left
  // beside it.
  int entries = 0;
  for (const auto &e : std::filesystem::directory_iterator("/usr/zova/etc")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(StrCrypt, KeepsTheLengthAndServesBothDirections) {
  hmx::test::Sandbox sb;
  sb.RootDir("/usr/zova/etc");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  const std::string plain = "p@ssw0rd with spaces";
  // One byte more than the text, because the cipher writes a terminating zero after its output.
  std::vector<char> cipher(plain.size() + 1);
  ASSERT_EQ(ZOVAStrCrypt(plain.data(), static_cast<int>(plain.size()), cipher.data(),
                         static_cast<int>(cipher.size())),
            static_cast<int>(plain.size()));
  EXPECT_NE(std::string(cipher.data(), plain.size()), plain);
  // The output is terminated even though it is binary.
  EXPECT_EQ(cipher[plain.size()], '\0');
  std::vector<char> back(plain.size() + 1);
  ASSERT_EQ(ZOVAStrCrypt(cipher.data(), static_cast<int>(plain.size()), back.data(),
                         static_cast<int>(back.size())),
            static_cast<int>(plain.size()));
  // Building the string from data() relies on the terminator written after the deciphered text.
  EXPECT_EQ(std::string(back.data()), plain);
  // In place.
  std::string inPlace = plain;
  // The extra zero gives the in-place call its byte for the terminator.
  inPlace.push_back('\0');
  ASSERT_EQ(ZOVAStrCrypt(inPlace.data(), static_cast<int>(plain.size()), inPlace.data(),
                         static_cast<int>(inPlace.size())),
            static_cast<int>(plain.size()));
  // Ciphering in place gives the same bytes as ciphering into a separate buffer.
  EXPECT_EQ(inPlace.substr(0, plain.size()), std::string(cipher.data(), plain.size()));
  // The output needs room for the terminating zero.
  EXPECT_EQ(ZOVAStrCrypt("abc", 3, back.data(), 3), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
}

TEST(StrCrypt, StoredFormSurvivesZeroBytesInTheCipherText) {
  hmx::test::Sandbox sb;
  sb.RootDir("/usr/zova/etc");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // Many passwords: with a stream cipher about one byte in 256 ciphers to zero, so some of these
  // have zero bytes inside their cipher text. Each must come back whole.
  std::mt19937 rng(7);
  // Passwords never contain a zero byte, so c_str() passes the whole of each one.
  std::uniform_int_distribution<int> byte(1, 255);
  int withZero = 0;
  for (int i = 0; i < 400; ++i) {
    // Lengths cycle through 1 to 60.
    std::string plain(static_cast<size_t>(1 + i % 60), 'x');
    for (auto &c : plain) c = static_cast<char>(byte(rng));
    // At 60 bytes the stored text is 80 Base64 characters, which fits in 256.
    char stored[256] = {};
    ASSERT_EQ(QLIBCryptSzEncrypt(plain.c_str(), stored, sizeof(stored)), 0);
    std::vector<char> bin(strlen(stored) + 1);
    int n = ZOVAEncodingBase64Decode(stored, bin.data(), static_cast<int>(bin.size()));
    // The stored form decodes to exactly as many bytes as the password, so the cipher keeps the
    // length.
    ASSERT_EQ(n, static_cast<int>(plain.size()));
    if (memchr(bin.data(), 0, static_cast<size_t>(n)) != nullptr) ++withZero;
    EXPECT_EQ(DecryptStored(stored), plain);
  }
  // At least one cipher text held a zero byte, so the case this test is about was really
  // exercised.
  EXPECT_GT(withZero, 0);
}

TEST(StrCrypt, EncryptFailsRatherThanCutting) {
  hmx::test::Sandbox sb;
  sb.RootDir("/usr/zova/etc");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  char out[9] = "unused";
  // Six bytes encode to 8 Base64 characters, so the buffer needs 9 bytes.
  EXPECT_EQ(QLIBCryptSzEncrypt("123456", out, 8), -1);  // needs 8 characters and a zero
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QLIBCryptSzEncrypt("123456", out, 9), 0);
  EXPECT_EQ(strlen(out), 8u);
  // An empty password is stored as an empty string and needs only the terminator's byte.
  EXPECT_EQ(QLIBCryptSzEncrypt("", out, 1), 0);
  EXPECT_STREQ(out, "");
}

// No folder is made in the sandbox, so the key file cannot be created.
TEST(StrCrypt, WithoutTheKeyFolderItFails) {
  hmx::test::Sandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  ASSERT_NE(access("/usr/zova/etc", F_OK), 0);
  char out[8];
  EXPECT_EQ(ZOVAStrCrypt("abc", 3, out, sizeof(out)), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
}

// A 5-byte key file is rejected, not replaced, and it still reads "short" afterwards.
TEST(StrCrypt, KeyFileOfTheWrongSizeIsLeftAlone) {
  hmx::test::Sandbox sb;
  sb.RootFile(ZOVA_STRCRYPT_KEY_FILE, "short", 0600);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  char out[8];
  EXPECT_EQ(ZOVAStrCrypt("abc", 3, out, sizeof(out)), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BAD_FORMAT);
  EXPECT_EQ(ReadFile(ZOVA_STRCRYPT_KEY_FILE), "short");
  char stored[16];
  // Encrypting uses the same key, so it fails as well.
  EXPECT_EQ(QLIBCryptSzEncrypt("abc", stored, sizeof(stored)), -1);
}

// The link's target has the right size and mode, so the refusal comes from the key file being a
// link.
TEST(StrCrypt, AKeyFileThatIsALinkIsRefused) {
  hmx::test::Sandbox sb;
  sb.RootFile("/usr/zova/etc/elsewhere", std::string(32, 'k'), 0600);
  sb.RootSymlink(ZOVA_STRCRYPT_KEY_FILE, "/usr/zova/etc/elsewhere");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  char out[8];
  EXPECT_EQ(ZOVAStrCrypt("abc", 3, out, sizeof(out)), -1);
}

}  // namespace
