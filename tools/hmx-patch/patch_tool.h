// hmx-patch's pieces: reading files of a patch safely, copying inputs, the "VERSION" check, the
// signature files, and the commands (build, verify, keygen, sign).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hmx/one_line.h"

namespace hmxpatch {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Files of a patch beside the boot images.
inline constexpr char kUpdaterFile[] = "updater";
inline constexpr char kSystemArchive[] = "hda1.tgz";
inline constexpr char kPackagesDir[] = "packages";
inline constexpr char kIndexdbFile[] = "indexdb.tgz";
// The BIOS step of the updater: the image and the flash utility (64-bit or 32-bit systems).
inline constexpr char kBiosImage[] = "bios.ROM";
inline constexpr char kFlashUtility64[] = "afulnx_64";
inline constexpr char kFlashUtility32[] = "afulnx_32";
// The signature files that "sign" adds: the manifest and the detached signature over it.
inline constexpr char kManifestFile[] = "patch.manifest";
inline constexpr char kSignatureFile[] = "patch.sig";
// Key files that "keygen" writes.
inline constexpr char kPublicKeyFile[] = "patch.pub";
inline constexpr char kSecretKeyFile[] = "patch.key";

// Prints "hmx-patch: " and the message on stderr.
void Error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Takes an option's value (a path) into `field`: false with the reason printed when the option
// was given before or its value is empty ("COMMAND: --key given twice"); an empty --key would
// otherwise silently mean no key at all.
bool TakeOptionValue(std::string *field, const char *value, const char *command,
                     const char *option);

// A patch folder as named on the command line, without trailing slashes ("PATCH/" names
// "PATCH/NAME").
std::string PatchFolderArg(const char *arg);

// A name or text from a patch on one line (control characters as escapes: \n, \t, \xNN).
inline std::string Shown(std::string_view text) { return hmx::OneLine(text); }

// A small file read whole, without following a symbolic link at its last name.
struct SmallFile {
  enum class Status { kOk, kMissing, kLink, kFolder, kNotRegular, kTooLarge, kError };
  Status status = Status::kError;
  int err = 0;          // errno for kError
  struct stat st {};    // for kOk
  std::string content;  // for kOk
};
// With `follow` a link is followed (for files named on the command line, such as key files).
SmallFile ReadSmallFile(const std::string &path, size_t maxBytes, bool follow = false);
// What went wrong, in words ("missing file", "is a symbolic link", ...).
std::string Describe(const SmallFile &file, size_t maxBytes);

// "VERSION": the keys the updater reads, checked as the updater reads them and more strictly
// (CRLF line ends, repeated keys, lines that are not key=value, numbers that are not numbers).
struct VersionCheck {
  std::vector<std::string> problems;          // in words; empty when the file is sound
  std::map<std::string, std::string> values;  // every key=value read (first occurrence)
};
VersionCheck CheckVersionText(std::string_view text);

// The names of the boot-partition files in the updater's order, with whether the patch must
// carry each ("checksum.zova" last).
struct BootFile {
  std::string name;
  bool required;
};
std::vector<BootFile> BootFiles();
// The files of the updater's BIOS step that the patch folder lacks: "bios.ROM", and
// "afulnx_64" when neither flash utility is there.
std::vector<std::string> MissingBiosFiles(const std::string &dir);

// ed25519 keys and the manifest that "sign" signs.
struct PublicKey {
  unsigned char bytes[32];
};
std::string KeyText(const unsigned char *bytes, size_t size);  // base64
// Reads a key file written by keygen. False with a message printed.
bool ReadPublicKey(const std::string &path, PublicKey *key);

// One file of a manifest: its name relative to the patch folder ("/" between folders), its size
// and its SHA-256 in lower-case hex.
struct ManifestEntry {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
};
// A problem with one named file of a patch.
struct FileProblem {
  std::string name;  // relative to the patch folder
  std::string reason;
};
// The files of a patch folder, walked without following links inside it (the folder itself may
// be named through one), sorted by name (bytes). The
// signature files at the top are left out. Entries that cannot be signed (links, devices,
// FIFOs, unreadable files, names with control characters) go to `problems`. With `hash` false
// the SHA-256 field stays empty.
std::vector<ManifestEntry> ListPatchFiles(const std::string &dir, bool hash,
                                          std::vector<FileProblem> *problems);
// SHA-256 of a regular file (opened without following a link), hex; nullopt with errno set.
std::optional<std::string> Sha256File(const std::string &path);

// The verdicts of "verify" (with the signature when `key` is given) as its JSON document; nothing
// is printed.
std::string VerifyJson(const std::string &dir, const PublicKey *key);
// The checks of "verify" without a signature; the reasons printed on stderr. True when all hold.
bool PatchHolds(const std::string &dir);

// The commands: argc/argv start at the command's name.
int Build(int argc, char **argv);
int Verify(int argc, char **argv);
int Keygen(int argc, char **argv);
int Sign(int argc, char **argv);

// Signature files of a patch checked against `key`: the manifest's entries when the signature
// holds. False with the reasons in `problems`. `signer` gets the manifest's key (base64).
bool CheckSignature(const std::string &dir, const PublicKey &key,
                    std::vector<ManifestEntry> *signedFiles, std::vector<std::string> *problems,
                    std::string *signer);
// The manifest text of a list of files signed by the holder of `key`.
std::string ManifestText(const std::vector<ManifestEntry> &files, const PublicKey &key);

}  // namespace hmxpatch
