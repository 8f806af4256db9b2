// Signatures of patches: ed25519 key pairs (libsodium), the manifest of a patch's files and the
// detached signature over it.
//
// Key files (one line each):
//   patch.pub   "hmx-patch-ed25519-public " + base64 of the 32-byte public key
//   patch.key   "hmx-patch-ed25519-secret " + base64 of libsodium's 64-byte secret key, mode 0600
// In a signed patch:
//   patch.manifest  "hmx-patch-manifest 1", then "key " + base64 of the signer's public key, then
//                   one line per file, sorted by name (bytes): SHA-256 (64 lower-case hex
//                   digits), a blank, the size in bytes (decimal), a blank, the name relative to
//                   the patch folder ("/" between folders; it may hold blanks, never a control
//                   character). Every line ends with a line feed. The two signature files are
//                   not listed.
//   patch.sig       base64 of the 64-byte ed25519 signature over the bytes of patch.manifest.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <getopt.h>

#include "hmx/file_write.h"
#include "patch_tool.h"

namespace hmxpatch {
namespace {

constexpr char kPublicTag[] = "hmx-patch-ed25519-public";
constexpr char kSecretTag[] = "hmx-patch-ed25519-secret";
constexpr char kManifestHeader[] = "hmx-patch-manifest 1";
constexpr char kKeyTag[] = "key";
// Caps on reading the one-line key and signature files; longer files are refused as kTooLarge.
constexpr size_t kKeyFileMax = 4096;
constexpr size_t kSignatureFileMax = 4096;
// The manifest may be read up to 64 MiB.
constexpr size_t kManifestMax = 64u << 20;
// 64: the byte offset where the first blank of a manifest line must fall.
constexpr size_t kHexDigits = crypto_hash_sha256_BYTES * 2;

const char *const kKeygenUsage =
    "usage: hmx-patch keygen --out KEYDIR [--force]\n"
    "Makes an ed25519 key pair: KEYDIR/patch.key (the secret key, mode 0600; keep it off the\n"
    "appliances) and KEYDIR/patch.pub (the public key the front end checks patches with).\n"
    "KEYDIR is created (mode 0700) when missing. Existing key files are kept unless --force.\n"
    "Exit status: 0 done; 1 the keys could not be written; 2 usage error.\n";

const char *const kSignUsage =
    "usage: hmx-patch sign PATCH --key SECRET\n"
    "Checks PATCH as \"hmx-patch verify\" does, then writes PATCH/patch.manifest (SHA-256, size\n"
    "and name of every file) and PATCH/patch.sig (the ed25519 signature over the manifest).\n"
    "Exit status: 0 signed; 1 the patch fails its checks or cannot be signed; 2 usage error.\n";

// Every entry point that uses libsodium calls this first. A negative return from sodium_init means
// the library cannot be used.
bool SodiumReady() {
  if (sodium_init() < 0) {
    Error("libsodium cannot be initialised");
    return false;
  }
  return true;
}

// Base64 (standard alphabet, padded) to bytes; false when the text is not exactly that.
bool FromBase64(std::string_view text, std::vector<unsigned char> *out) {
  // text.size() bytes is always enough room, since base64 decodes to fewer bytes than it has
  // characters. The end check makes any stray character, such as a carriage return, fail the
  // decode.
  out->assign(text.size(), 0);
  size_t len = 0;
  const char *end = nullptr;
  if (sodium_base642bin(out->data(), out->size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return false;
  out->resize(len);
  return true;
}

// The one line of a key file: "TAG BASE64\n" (the line feed optional).
bool ParseKeyLine(std::string_view text, const char *tag, size_t size,
                  std::vector<unsigned char> *bytes) {
  // Drops one trailing line feed. A "\r\n" ending keeps the carriage return, which then fails the
  // base64 step.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::string_view want(tag);
  // The tag must be followed by a blank and at least one more character. A bare tag, or the tag
  // with text glued on ("...publicX"), is refused.
  if (text.substr(0, want.size()) != want || text.size() <= want.size() || text[want.size()] != ' ')
    return false;
  // The decoded length must match exactly: 32 bytes for a public key, 64 for a secret key.
  return FromBase64(text.substr(want.size() + 1), bytes) && bytes->size() == size;
}

bool ReadKeyFile(const std::string &path, const char *tag, size_t size,
                 std::vector<unsigned char> *bytes, struct stat *st) {
  // follow is true because key paths come from the command line and may be links.
  SmallFile f = ReadSmallFile(path, kKeyFileMax, true);
  if (f.status != SmallFile::Status::kOk) {
    Error("%s: %s", path.c_str(), Describe(f, kKeyFileMax).c_str());
    return false;
  }
  if (!ParseKeyLine(f.content, tag, size, bytes)) {
    Error("%s: not a %s key file of hmx-patch keygen", path.c_str(),
          std::strcmp(tag, kPublicTag) == 0 ? "public" : "secret");
    return false;
  }
  // st is filled only on success. Sign uses it to warn about the secret key's mode.
  if (st != nullptr) *st = f.st;
  return true;
}

// One line ending in a line feed, which ParseKeyLine accepts.
std::string KeyFileText(const char *tag, const unsigned char *bytes, size_t size) {
  return std::string(tag) + " " + KeyText(bytes, size) + "\n";
}

bool WriteFile(const std::string &path, const std::string &text, mode_t mode) {
  hmx::NewFile created;
  created.mode = mode;
  // The mode reaches the file through hmx::NewFile. On failure, errno supplies the reason in the
  // message.
  if (hmx::ReplaceFile(path.c_str(), text, created) != 0) {
    Error("%s: cannot be written: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// "SHA SIZE NAME" lines after the two header lines; false with the line number that is not one.
bool ParseManifest(std::string_view text, std::string *signer, std::vector<ManifestEntry> *files,
                   int *badLine) {
  // badLine is set before each line is checked, so a false result names the failing line. A third
  // line with only 63 hex digits before its blank returns false with badLine 3.
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    ++number;
    *badLine = number;
    // A last line without a line feed is refused.
    if (end == std::string_view::npos) return false;  // every line ends with a line feed
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (number == 1) {
      if (line != kManifestHeader) return false;
      continue;
    }
    if (number == 2) {
      const std::string_view tag(kKeyTag);
      // The key line needs "key " and at least one character after it. The text is not decoded;
      // CheckSignature only compares it and shows it.
      if (line.substr(0, tag.size()) != tag || line.size() <= tag.size() + 1 ||
          line[tag.size()] != ' ')
        return false;
      *signer = std::string(line.substr(tag.size() + 1));
      continue;
    }
    size_t blank1 = line.find(' ');
    // The first blank must sit right after 64 hex digits, and a second blank must follow with a
    // name after it. Anything after the second blank is the name, blanks included: "<hex> 12 my
    // file" gives size 12 and name "my file".
    size_t blank2 = blank1 == std::string_view::npos ? blank1 : line.find(' ', blank1 + 1);
    if (blank1 != kHexDigits || blank2 == std::string_view::npos || blank2 + 1 >= line.size())
      return false;
    ManifestEntry e;
    e.sha256 = std::string(line.substr(0, blank1));
    // Only lower-case hex is accepted, which is what sodium_bin2hex writes.
    if (e.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    std::string_view size = line.substr(blank1 + 1, blank2 - blank1 - 1);
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), e.size);
    // from_chars refuses signs and values beyond uint64. The pointer check refuses trailing text
    // such as "12x", and the empty check refuses two blanks in a row.
    if (ec != std::errc() || p != size.data() + size.size() || size.empty()) return false;
    e.name = std::string(line.substr(blank2 + 1));
    files->push_back(std::move(e));
  }
  // Text with fewer than two lines points badLine at the first absent line: empty text gives 1,
  // and a header alone gives 2.
  if (number < 2) {
    *badLine = number + 1;
    return false;
  }
  return true;
}

}  // namespace

std::string KeyText(const unsigned char *bytes, size_t size) {
  // ENCODED_LEN counts the terminator. The resize to strlen removes it from the string.
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

bool ReadPublicKey(const std::string &path, PublicKey *key) {
  if (!SodiumReady()) return false;
  std::vector<unsigned char> bytes;
  if (!ReadKeyFile(path, kPublicTag, crypto_sign_PUBLICKEYBYTES, &bytes, nullptr)) return false;
  // bytes holds exactly 32 bytes here, because ParseKeyLine checked its length.
  std::memcpy(key->bytes, bytes.data(), sizeof(key->bytes));
  return true;
}

std::string ManifestText(const std::vector<ManifestEntry> &files, const PublicKey &key) {
  std::string text = std::string(kManifestHeader) + "\n" + kKeyTag + " " +
                     KeyText(key.bytes, sizeof(key.bytes)) + "\n";
  // Sign passes files sorted by name, with no control characters in their names. That keeps one
  // entry per line, as ParseManifest reads them.
  for (const auto &f : files) text += f.sha256 + " " + std::to_string(f.size) + " " + f.name + "\n";
  return text;
}

bool CheckSignature(const std::string &dir, const PublicKey &key,
                    std::vector<ManifestEntry> *signedFiles, std::vector<std::string> *problems,
                    std::string *signer) {
  // Both files are read without following links and both are checked before returning, so every
  // problem with them is reported at once.
  SmallFile sig = ReadSmallFile(dir + "/" + kSignatureFile, kSignatureFileMax);
  SmallFile manifest = ReadSmallFile(dir + "/" + kManifestFile, kManifestMax);
  if (sig.status == SmallFile::Status::kMissing) {
    problems->push_back(std::string("missing signature: the patch has no ") + kSignatureFile);
  } else if (sig.status != SmallFile::Status::kOk) {
    problems->push_back(std::string(kSignatureFile) + " " + Describe(sig, kSignatureFileMax));
  }
  if (manifest.status != SmallFile::Status::kOk)
    problems->push_back(std::string(kManifestFile) + ": " + Describe(manifest, kManifestMax));
  if (!problems->empty()) return false;

  std::string_view sigText(sig.content);
  // One trailing line feed is dropped, matching the line that Sign writes.
  if (!sigText.empty() && sigText.back() == '\n') sigText.remove_suffix(1);
  std::vector<unsigned char> sigBytes;
  if (sigText.empty()) {
    problems->push_back("the signature file is empty");
    return false;
  }
  if (!FromBase64(sigText, &sigBytes)) {
    problems->push_back("the signature is damaged or truncated (not base64)");
    return false;
  }
  if (sigBytes.size() != crypto_sign_BYTES) {
    problems->push_back("the signature is truncated or not an ed25519 signature (" +
                        std::to_string(sigBytes.size()) + " bytes, want " +
                        std::to_string(crypto_sign_BYTES) + ")");
    return false;
  }
  std::vector<ManifestEntry> files;
  int badLine = 0;
  // Parsed before verification so that signer is known for the message. A parse failure is only
  // reported once the signature holds, so a changed manifest gets a signature verdict first.
  const bool parsed = ParseManifest(manifest.content, signer, &files, &badLine);
  const auto *data = reinterpret_cast<const unsigned char *>(manifest.content.data());
  // Verification covers the raw manifest bytes, not the parsed entries, so a change to any byte
  // makes it fail.
  if (crypto_sign_verify_detached(sigBytes.data(), data, manifest.content.size(), key.bytes) != 0) {
    const std::string ours = KeyText(key.bytes, sizeof(key.bytes));
    // signer is compared as text with the base64 of our key. Another key names the signer;
    // otherwise the message covers both a changed file and a wrong key.
    if (!signer->empty() && *signer != ours)
      problems->push_back("signed by another key (" + Shown(*signer) + "), not by " + ours);
    else
      problems->push_back(
          "the signature does not match the manifest (the manifest or the signature was "
          "changed after signing, or the patch was signed with another key)");
    return false;
  }
  if (!parsed) {
    problems->push_back(std::string(kManifestFile) + " line " + std::to_string(badLine) +
                        " is not a manifest line");
    return false;
  }
  *signedFiles = std::move(files);
  return true;
}

int Keygen(int argc, char **argv) {
  enum { kOut = 1, kForce, kHelp };
  static const option kLong[] = {{"out", required_argument, nullptr, kOut},
                                 {"force", no_argument, nullptr, kForce},
                                 {"help", no_argument, nullptr, kHelp},
                                 {nullptr, 0, nullptr, 0}};
  std::string out;
  bool force = false;
  // optind is reset to 1 because argv starts at the command name here. opterr 0 silences getopt's
  // own messages, since the branches below print them.
  optind = 1;
  opterr = 0;
  // An empty short-option string means only the long options are recognised.
  for (int c; (c = getopt_long(argc, argv, "", kLong, nullptr)) != -1;) {
    if (c == kOut) {
      if (!TakeOptionValue(&out, optarg, "keygen", "--out")) {
        std::fputs(kKeygenUsage, stderr);
        return kExitUsage;
      }
    } else if (c == kForce) {
      force = true;
    } else if (c == kHelp) {
      std::fputs(kKeygenUsage, stdout);
      return kExitOk;
    } else {
      // argv[optind - 1] is the argument getopt looked at last.
      Error("keygen: unknown option or missing value: %s", argv[optind - 1]);
      std::fputs(kKeygenUsage, stderr);
      return kExitUsage;
    }
  }
  // Any extra argument that is not an option is refused as a usage error.
  if (out.empty() || optind != argc) {
    Error("keygen needs --out KEYDIR and nothing else");
    std::fputs(kKeygenUsage, stderr);
    return kExitUsage;
  }
  if (!SodiumReady()) return kExitFailed;
  struct stat st {};
  if (stat(out.c_str(), &st) != 0) {
    struct stat lst {};
    // stat fails with ENOENT while lstat succeeds: the name is a link whose target does not exist,
    // and it is refused.
    if (errno == ENOENT && lstat(out.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      Error("%s: a symbolic link that cannot be followed", out.c_str());
      return kExitFailed;
    }
    // The folder is created, mode 0700, only when nothing exists under the name. Any other stat
    // error is reported.
    if (errno != ENOENT || mkdir(out.c_str(), 0700) != 0) {
      Error("%s: cannot be created: %s", out.c_str(), std::strerror(errno));
      return kExitFailed;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    Error("%s: is not a folder", out.c_str());
    return kExitFailed;
  }
  const std::string pubPath = out + "/" + kPublicKeyFile;
  const std::string keyPath = out + "/" + kSecretKeyFile;
  // The secret key comes first. lstat means a link under either name counts as not a regular file
  // and is refused, even with --force.
  for (const std::string &p : {keyPath, pubPath}) {
    struct stat kst {};
    if (lstat(p.c_str(), &kst) != 0) continue;
    if (!force || !S_ISREG(kst.st_mode)) {
      Error("%s: exists already; %s", p.c_str(),
            S_ISREG(kst.st_mode) ? "give --force to replace the key pair"
                                 : "not a regular file, left alone");
      return kExitFailed;
    }
    // Removed first so that the new secret key is created with mode 0600, whatever the old
    // file's mode was.
    if (unlink(p.c_str()) != 0) {
      Error("%s: cannot be removed: %s", p.c_str(), std::strerror(errno));
      return kExitFailed;
    }
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // A fresh pair on every run. sk is wiped once encoded, and the encoded text is wiped after the
  // write, whether or not it worked.
  crypto_sign_keypair(pk, sk);
  std::string secretText = KeyFileText(kSecretTag, sk, sizeof(sk));
  sodium_memzero(sk, sizeof(sk));
  // The secret key is written first. If that fails, the public key is not written.
  const bool ok = WriteFile(keyPath, secretText, 0600) &&
                  WriteFile(pubPath, KeyFileText(kPublicTag, pk, 32), 0644);
  sodium_memzero(secretText.data(), secretText.size());
  if (!ok) return kExitFailed;
  // Both paths go to stdout, secret key first.
  std::printf("%s\n%s\n", keyPath.c_str(), pubPath.c_str());
  return kExitOk;
}

int Sign(int argc, char **argv) {
  enum { kKey = 1, kHelp };
  static const option kLong[] = {{"key", required_argument, nullptr, kKey},
                                 {"help", no_argument, nullptr, kHelp},
                                 {nullptr, 0, nullptr, 0}};
  std::string keyPath;
  optind = 1;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "", kLong, nullptr)) != -1;) {
    if (c == kKey) {
      if (!TakeOptionValue(&keyPath, optarg, "sign", "--key")) {
        std::fputs(kSignUsage, stderr);
        return kExitUsage;
      }
    } else if (c == kHelp) {
      std::fputs(kSignUsage, stdout);
      return kExitOk;
    } else {
      Error("sign: unknown option or missing value: %s", argv[optind - 1]);
      std::fputs(kSignUsage, stderr);
      return kExitUsage;
    }
  }
  // Exactly one argument besides the options: the patch folder.
  if (keyPath.empty() || optind + 1 != argc) {
    Error("sign needs one patch folder and --key SECRET");
    std::fputs(kSignUsage, stderr);
    return kExitUsage;
  }
  const std::string dir = PatchFolderArg(argv[optind]);
  if (!SodiumReady()) return kExitFailed;
  // The secret key is wiped from memory on every way out.
  struct Wiped : std::vector<unsigned char> {
    // The destructor zeroes the buffer, so every return below wipes the key.
    ~Wiped() { sodium_memzero(data(), size()); }
  } sk;
  struct stat kst {};
  // An unreadable or malformed key file ends with exit status 2.
  if (!ReadKeyFile(keyPath, kSecretTag, crypto_sign_SECRETKEYBYTES, &sk, &kst)) return kExitUsage;
  // Any group or other permission bit only warns, and signing goes on. Mode 0644 prints "0644".
  if ((kst.st_mode & 077) != 0)
    Error("warning: %s can be read by others (mode %04o); keep a secret key at 0600",
          keyPath.c_str(), static_cast<unsigned>(kst.st_mode & 07777));
  // libsodium's secret key is the seed and the public key; signing hashes that public half, so
  // a key whose halves do not belong together makes signatures that no public key accepts.
  PublicKey pk;
  {
    Wiped derivedSk;
    derivedSk.resize(crypto_sign_SECRETKEYBYTES);
    // The key pair is derived again from the first 32 bytes, the seed. Only the public half is
    // kept, and the derived secret key is wiped at the end of the block.
    crypto_sign_seed_keypair(pk.bytes, derivedSk.data(), sk.data());
  }
  // Bytes 32 to 63 of the stored key must equal the public key derived from the seed.
  if (sodium_memcmp(pk.bytes, sk.data() + crypto_sign_SEEDBYTES, sizeof(pk.bytes)) != 0) {
    Error("%s: a damaged secret key (its public half does not belong to its seed)",
          keyPath.c_str());
    return kExitUsage;
  }

  struct stat st {};
  // stat follows a link, so the patch folder itself may be named through one.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Error("%s: not a patch folder", dir.c_str());
    return kExitFailed;
  }
  // The patch's checks run before any file is hashed or written.
  if (!PatchHolds(dir)) {
    Error("%s: not signed: the patch fails its checks", dir.c_str());
    return kExitFailed;
  }
  std::vector<FileProblem> problems;
  // Every file is hashed. Any listing problem blocks signing rather than leaving a file out of the
  // manifest.
  std::vector<ManifestEntry> files = ListPatchFiles(dir, true, &problems);
  for (const auto &p : problems)
    Error("%s/%s: %s", dir.c_str(), Shown(p.name).c_str(), p.reason.c_str());
  if (!problems.empty()) {
    Error("%s: not signed", dir.c_str());
    return kExitFailed;
  }
  // The two files are replaced whole; a link planted under their names is not followed.
  for (const char *name : {kManifestFile, kSignatureFile}) {
    struct stat lst {};
    const std::string path = dir + "/" + name;
    // A name that does not exist, or a regular file, passes.
    if (lstat(path.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode)) {
      Error("%s: is not a regular file; remove it first", path.c_str());
      return kExitFailed;
    }
  }
  // The manifest carries the public key derived from the seed, the same key the final message
  // prints.
  const std::string manifest = ManifestText(files, pk);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(manifest.data()),
                       manifest.size(), sk.data());
  // The manifest first: a run cut between the two leaves a signature that does not match.
  if (!WriteFile(dir + "/" + kManifestFile, manifest, 0644) ||
      !WriteFile(dir + "/" + kSignatureFile, KeyText(sig, sizeof(sig)) + "\n", 0644))
    return kExitFailed;
  // Reports how many files the manifest lists and the signer's public key in base64.
  std::printf("%s/%s: %zu files signed by %s\n", dir.c_str(), kSignatureFile, files.size(),
              KeyText(pk.bytes, sizeof(pk.bytes)).c_str());
  return kExitOk;
}

}  // namespace hmxpatch
