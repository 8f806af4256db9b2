// hmx-patch: builds, checks and signs unpacked upgrade patches.
//
//   hmx-patch build --out DIR --version FILE --image NAME=PATH... [...]
//   hmx-patch verify PATCH [--key PUBLIC] [--json]
//   hmx-patch keygen --out KEYDIR
//   hmx-patch sign PATCH --key SECRET
#include <cstdio>
#include <new>
#include <string_view>

#include "patch_tool.h"

namespace {

// Printed on stdout when help is asked for, and on stderr after a usage error.
constexpr const char kUsage[] =
    "usage: hmx-patch build --out DIR --version FILE --image NAME=PATH... [options]\n"
    "       hmx-patch verify PATCH [--key PUBLIC] [--json]\n"
    "       hmx-patch keygen --out KEYDIR [--force]\n"
    "       hmx-patch sign PATCH --key SECRET\n"
    "build   lays out an unpacked upgrade patch (boot images, the updater, VERSION, the system\n"
    "        archive, packages, BIOS files) with its \"checksum.zova\"\n"
    "verify  checks a patch as the updater will, and more; one verdict per file on stdout,\n"
    "        reasons on stderr; --key also checks its signature, --json prints JSON\n"
    "keygen  makes an ed25519 key pair (patch.key, patch.pub) for signing patches\n"
    "sign    signs a patch that verifies: patch.manifest (SHA-256, size and name of every\n"
    "        file) and patch.sig (the detached signature over it)\n"
    "\"hmx-patch COMMAND --help\" tells more.\n"
    "Exit status: 0 success; 1 failure (a check failed, an input or output was refused, a\n"
    "file could not be written); 2 usage error.\n";

// Each command gets argv shifted by one, so its argv[0] is the command name. The commands'
// getopt_long parsing, with optind reset to 1, expects exactly that.
int Dispatch(int argc, char **argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return hmxpatch::kExitUsage;
  }
  const std::string_view cmd(argv[1]);
  // Only the first argument is checked for help. "hmx-patch build --help" goes on to Build, which
  // handles it.
  if (cmd == "--help" || cmd == "-h") {
    std::fputs(kUsage, stdout);
    return hmxpatch::kExitOk;
  }
  if (cmd == "build") return hmxpatch::Build(argc - 1, argv + 1);
  if (cmd == "verify") return hmxpatch::Verify(argc - 1, argv + 1);
  if (cmd == "keygen") return hmxpatch::Keygen(argc - 1, argv + 1);
  if (cmd == "sign") return hmxpatch::Sign(argc - 1, argv + 1);
  hmxpatch::Error("unknown command: %s", argv[1]);
  std::fputs(kUsage, stderr);
  return hmxpatch::kExitUsage;
}

}  // namespace

// Only bad_alloc is caught and turned into exit status 1 with a message. Any other exception
// leaves main.
int main(int argc, char **argv) {
  try {
    return Dispatch(argc, argv);
  } catch (const std::bad_alloc &) {
    hmxpatch::Error("out of memory");
    return hmxpatch::kExitFailed;
  }
}
