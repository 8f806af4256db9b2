// The string cipher for stored secrets and standard Base64, both from libsodium.
//
// ZOVAStrCrypt XORs the bytes with the XSalsa20 key stream (crypto_stream_xor) of the system's
// key in "/usr/zova/etc/.strcrypt.key": the length is kept and the same call decrypts. The key
// file is made once, with 32 random bytes and mode 0600, published with link() so that two
// processes starting at once agree on one key, and never replaced.
#include "zovasdk/strcrypt.h"
#include "hmx/unique.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hmx/boundary.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "qlibc/error.h"

namespace {
constexpr const char kSrc[] = "strcrypt";

constexpr char kKeyFile[] = ZOVA_STRCRYPT_KEY_FILE;
constexpr mode_t kKeyMode = 0600;
constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
// Fixed nonce: the stored form of a secret is exactly as long as the secret.
constexpr std::array<unsigned char, crypto_stream_NONCEBYTES> kNonce = {
    'z', 'o', 'v', 'a', '-', 's', 't', 'r', 'c', 'r', 'y', 'p', 't', '-', 'v', '1'};

using Key = std::array<unsigned char, crypto_stream_KEYBYTES>;

// Clears the key when it goes out of scope.
struct KeyHolder {
  Key key{};
  KeyHolder() = default;
  ~KeyHolder() { sodium_memzero(key.data(), key.size()); }
  KeyHolder(const KeyHolder &) = delete;
  KeyHolder &operator=(const KeyHolder &) = delete;
};

using Fd = hmx::UniqueFd;

// Makes the key file unless another process made it first: true when a key file exists now.
bool CreateKeyFile() {
  KeyHolder k;
  randombytes_buf(k.key.data(), k.key.size());
  // Published with link(): the first key made stays the key.
  const std::string_view bytes(reinterpret_cast<const char *>(k.key.data()), k.key.size());
  if (hmx::CreateFile(kKeyFile, bytes, hmx::NewFile{kKeyMode}) >= 0) return true;
  if (hmx::LastWriteFailure().step == hmx::WriteStep::kCreateTemp) {
    QLIBI_LOG("%s:%d Failed to create the cipher key file [%s]: %m", kKeyFile);
    QLIBI_ERR(ERR_OPEN_FAILED);
  } else {
    QLIBI_LOG("%s:%d Failed to write the cipher key file [%s]: %m", kKeyFile);
    QLIBI_ERR(ERR_WRITE_FAILED);
  }
  return false;
}

bool LoadKey(Key &key) {
  if (sodium_init() < 0) {
    QLIBI_ERR(ERR_SYSCALL_FAILED);
    return false;
  }
  int fd = open(kKeyFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    if (!CreateKeyFile()) return false;
    fd = open(kKeyFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  Fd f(fd);
  if (f.get() < 0) {
    QLIBI_LOG("%s:%d Failed to open the cipher key file [%s]: %m", kKeyFile);
    QLIBI_ERR(ERR_OPEN_FAILED);
    return false;
  }
  struct stat st {};
  if (fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(key.size())) {
    QLIBI_LOG("%s:%d The cipher key file [%s] is not a key.", kKeyFile);
    QLIBI_ERR(ERR_BAD_FORMAT);
    return false;
  }
  size_t got = 0;
  while (got < key.size()) {
    ssize_t r = read(f.get(), key.data() + got, key.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      QLIBI_ERR(ERR_READ_FAILED);
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

int Base64Decode(const char *szIn, void *pOut, int cbOut) {
  const size_t len = strlen(szIn);
  std::vector<unsigned char> bin(len / 4 * 3 + 3);
  size_t binLen = 0;
  if (sodium_init() < 0) {
    QLIBI_ERR(ERR_SYSCALL_FAILED);
    return -1;
  }
  if (sodium_base642bin(bin.data(), bin.size(), szIn, len, nullptr, &binLen, nullptr, kVariant) !=
      0) {
    QLIBI_ERR(ERR_BAD_FORMAT);
    return -1;
  }
  if (binLen > static_cast<size_t>(cbOut)) {
    QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  memcpy(pOut, bin.data(), binLen);
  if (binLen < static_cast<size_t>(cbOut)) static_cast<char *>(pOut)[binLen] = '\0';
  sodium_memzero(bin.data(), bin.size());
  return static_cast<int>(binLen);
}

int Encrypt(const char *szPlain, char *szOut, int cbOut) {
  const size_t len = strlen(szPlain);
  if (len >= static_cast<size_t>(INT32_MAX) / 2) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  std::vector<unsigned char> cipher(len + 1);
  if (ZOVAStrCrypt(szPlain, static_cast<int>(len), cipher.data(), static_cast<int>(cipher.size())) <
      0)
    return -1;
  int rc = ZOVAEncodingBase64Encode(cipher.data(), static_cast<int>(len), szOut, cbOut);
  sodium_memzero(cipher.data(), cipher.size());
  return rc < 0 ? -1 : 0;
}

}  // namespace

extern "C" {

int ZOVAStrCrypt(const void *pIn, int cbIn, void *pOut, int cbOut) {
  if (pIn == nullptr || pOut == nullptr || cbIn < 0) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (cbOut <= cbIn) {
    QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  KeyHolder k;
  if (!LoadKey(k.key)) return -1;
  crypto_stream_xor(static_cast<unsigned char *>(pOut), static_cast<const unsigned char *>(pIn),
                    static_cast<unsigned long long>(cbIn), kNonce.data(), k.key.data());
  static_cast<unsigned char *>(pOut)[cbIn] = 0;
  return cbIn;
}

int QLIBCryptSzEncrypt(const char *szPlain, char *szOut, int cbOut) {
  if (szPlain == nullptr || szOut == nullptr || cbOut <= 0) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] { return Encrypt(szPlain, szOut, cbOut); });
}

int ZOVAEncodingBase64Encode(const void *pIn, int cb, char *szOut, int cbOut) {
  if (pIn == nullptr || szOut == nullptr || cb < 0 || cbOut <= 0) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  const size_t need = sodium_base64_ENCODED_LEN(static_cast<size_t>(cb), kVariant);
  if (need > static_cast<size_t>(cbOut)) {
    QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  if (sodium_init() < 0) {
    QLIBI_ERR(ERR_SYSCALL_FAILED);
    return -1;
  }
  sodium_bin2base64(szOut, static_cast<size_t>(cbOut), static_cast<const unsigned char *>(pIn),
                    static_cast<size_t>(cb), kVariant);
  return static_cast<int>(need - 1);
}

int ZOVAEncodingBase64Decode(const char *szIn, void *pOut, int cbOut) {
  if (szIn == nullptr || pOut == nullptr || cbOut < 0) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] { return Base64Decode(szIn, pOut, cbOut); });
}

}  // extern "C"
