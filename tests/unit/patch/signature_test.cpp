// hmx-patch keygen, sign and verify --key: the key files, a manifest whose SHA-256 values agree
// with sha256sum, a signature that Python's nacl (libsodium) verifies on its own, and every
// change after signing caught.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patch_fixture.h"

namespace hmx::test {
namespace {

namespace fs = std::filesystem;

mode_t Mode(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class SignTest : public PatchTest {
 protected:
  void SetUp() override {
    PatchTest::SetUp();
    BuildPatch();
    RunResult r = Tool({"keygen", "--out", keys_});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string Key(const std::string &name) const { return keys_ + "/" + name; }

  std::string keys_ = dir_.Path("keys");
};

TEST_F(SignTest, KeysAndSignatureAgreeWithSha256sumAndNacl) {
  // keygen leaves the key folder owner-only, the secret key readable by its owner alone and the
  // public key readable by all.
  EXPECT_EQ(Mode(keys_), 0700u);
  EXPECT_EQ(Mode(Key("patch.key")), 0600u);
  EXPECT_EQ(Mode(Key("patch.pub")), 0644u);
  // Existing keys are kept unless --force; a forced key pair is new and still 0600.
  const std::string secret = ReadFile(Key("patch.key"));
  // A second keygen into a folder that already holds keys must fail with status 1 and leave the
  // secret key byte for byte as it was.
  RunResult r = Tool({"keygen", "--out", keys_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exists already; give --force"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(Key("patch.key")), secret);
  // Loosening the secret key to 0644 first lets the check after --force show that keygen sets the
  // mode again rather than keeping what it finds.
  ASSERT_EQ(chmod(Key("patch.key").c_str(), 0644), 0);
  ASSERT_EQ(Tool({"keygen", "--out", keys_, "--force"}).status, 0);
  EXPECT_NE(ReadFile(Key("patch.key")), secret);
  EXPECT_EQ(Mode(Key("patch.key")), 0600u);

  // A successful sign must write nothing on stderr.
  r = Tool({"sign", Patch(), "--key", Key("patch.key")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The manifest: a header, the key, then "SHA-256 SIZE NAME" per file as sha256sum and stat
  // give them, sorted by name, every file of the patch but the two signature files.
  std::vector<std::string> lines = SplitLines(ReadFile(Patch("patch.manifest")));
  // At least the header, the key line and one data line.
  ASSERT_GT(lines.size(), 2u);
  EXPECT_EQ(lines[0], "hmx-patch-manifest 1");
  // The public key file is "hmx-patch-ed25519-public " (25 characters, as at the bad.pub line
  // below) followed by the key, and a 32-byte ed25519 key is 44 base64 characters, so substr(25,
  // 44) is the key itself.
  EXPECT_EQ(lines[1], "key " + ReadFile(Key("patch.pub")).substr(25, 44));
  std::vector<std::string> names;
  // Data lines start after the header and key lines.
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    // The SHA-256 takes characters 0 to 63 and a blank follows at 64, so the size starts at 65 and
    // the name begins after the next blank.
    const std::string name = l.substr(l.find(' ', 65) + 1);
    names.push_back(name);
    // Each name is quoted in single quotes for the shell; the patch's names hold no quote
    // characters.
    Shell sum =
        Sh("cd '" + Patch() + "' && sha256sum -- '" + name + "' && stat -c %s -- '" + name + "'");
    // sha256sum prints "HASH  NAME" with two blanks, and stat prints the size on its own line;
    // both are rebuilt here from the manifest line.
    EXPECT_EQ(sum.out,
              l.substr(0, 64) + "  " + name + "\n" + l.substr(65, l.find(' ', 65) - 65) + "\n")
        << l;
  }
  // find lists only regular files, relative to the patch folder; LC_ALL=C makes sort order by
  // bytes, so the comparison also proves that the manifest is sorted that way.
  Shell all = Sh("cd '" + Patch() +
                 "' && find . -type f ! -name 'patch.sig' ! -name "
                 "'patch.manifest' | sed 's|^\\./||' | LC_ALL=C sort");
  EXPECT_EQ(all.out, [&] {
    std::string s;
    for (const auto &n : names) s += n + "\n";
    return s;
  }());
  // A file two folders deep must be listed under its relative path.
  EXPECT_NE(std::find(names.begin(), names.end(), "packages/sub/b.pkg"), names.end());

  // The detached signature verifies with libsodium through Python's nacl, knowing nothing of
  // hmx-patch but the documented formats.
  Shell nacl =
      Sh("/usr/bin/python3 -c 'import base64, sys, nacl.signing\n"
         "pk = base64.b64decode(open(sys.argv[1]).read().split()[1])\n"
         "sig = base64.b64decode(open(sys.argv[2] + \"/patch.sig\").read())\n"
         "msg = open(sys.argv[2] + \"/patch.manifest\", \"rb\").read()\n"
         "nacl.signing.VerifyKey(pk).verify(msg, sig)\n"
         "print(\"verified\")' '" +
         Key("patch.pub") + "' '" + Patch() + "' 2>&1");
  // Python prints "verified" only if verify raises nothing; because 2>&1 merges the streams, a
  // failure shows up here as its traceback.
  EXPECT_EQ(nacl.out, "verified\n");

  // With --key, verify also gives a verdict for patch.sig besides the per-file verdicts.
  r = Tool({"verify", Patch(), "--key", Key("patch.pub")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(Patch("patch.sig") + ": OK\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(Patch("packages/sub/b.pkg") + ": OK\n"), std::string::npos) << r.out;
}

TEST_F(SignTest, EveryChangeAfterSigningFails) {
  // The signed patch is copied to `good`, and each case below starts again from that copy.
  ASSERT_EQ(Tool({"sign", Patch(), "--key", Key("patch.key")}).status, 0);
  const std::string good = dir_.Path("good");
  fs::copy(Patch(), good, fs::copy_options::recursive);
  // Another patch, signed with another key.
  const std::string other = dir_.Path("other");
  // A second, complete patch signed by a second key pair, used for the cases that swap in a
  // foreign signature or manifest.
  ASSERT_EQ(Tool(BuildArgs(other)).status, 0);
  ASSERT_EQ(Tool({"keygen", "--out", dir_.Path("keys2")}).status, 0);
  ASSERT_EQ(Tool({"sign", other, "--key", dir_.Path("keys2/patch.key")}).status, 0);

  // In the truncation cases, 40 base64 characters decode to 30 bytes, which is short of the 64 an
  // ed25519 signature needs; 41 characters is not a multiple of 4, so it is not base64 at all.
  struct Case {
    const char *what;
    std::function<void()> change;
    std::string failed;  // the verdict that fails
    std::string message;
  } cases[] = {
      {"file added", [&] { WriteFile(Patch("packages/new.pkg"), "x"); }, "packages/new.pkg",
       "added after signing"},
      {"file removed", [&] { fs::remove(Patch("packages/a.pkg")); }, "packages/a.pkg",
       "removed after signing"},
      {"file changed, same size", [&] { WriteFile(Patch("packages/a.pkg"), "package A"); },
       "packages/a.pkg", "changed after signing (SHA-256 differs)"},
      {"file grown", [&] { WriteFile(Patch("indexdb.tgz"), "index!"); }, "indexdb.tgz",
       "changed after signing (5 bytes signed, 6 now)"},
      {"link added", [&] { fs::create_symlink("/etc/shadow", Patch("packages/s")); }, "packages/s",
       "is a symbolic link"},
      {"manifest edited",
       [&] {
         // The manifest's third line is its first data line, and that line starts with the
         // SHA-256.
         std::string m = ReadFile(Patch("patch.manifest"));
         m[m.find("\n", m.find("\n") + 1) + 1] ^= 1;  // a digit of the first file's SHA-256
         WriteFile(Patch("patch.manifest"), m);
       },
       "patch.sig", "the signature does not match the manifest"},
      {"signature truncated",
       [&] { WriteFile(Patch("patch.sig"), ReadFile(Patch("patch.sig")).substr(0, 40) + "\n"); },
       "patch.sig", "the signature is truncated or not an ed25519 signature (30 bytes, want 64)"},
      {"signature cut mid-word",
       [&] { WriteFile(Patch("patch.sig"), ReadFile(Patch("patch.sig")).substr(0, 41)); },
       "patch.sig", "the signature is damaged or truncated (not base64)"},
      {"signature empty", [&] { WriteFile(Patch("patch.sig"), ""); }, "patch.sig",
       "the signature file is empty"},
      {"signature missing", [&] { fs::remove(Patch("patch.sig")); }, "patch.sig",
       "missing signature: the patch has no patch.sig"},
      {"manifest missing", [&] { fs::remove(Patch("patch.manifest")); }, "patch.sig",
       "patch.manifest: missing file"},
      {"signature of another patch",
       [&] {
         // Only the signature comes from the other patch, so the manifest it sits beside no longer
         // matches it.
         fs::copy_file(other + "/patch.sig", Patch("patch.sig"),
                       fs::copy_options::overwrite_existing);
       },
       "patch.sig", "the signature does not match the manifest"},
      {"signature and manifest of another key",
       [&] {
         // With both files taken from the other patch, the pair agrees with itself, and only the
         // key named in the manifest gives the mismatch away.
         for (const char *n : {"patch.sig", "patch.manifest"})
           fs::copy_file(other + "/" + n, Patch(n), fs::copy_options::overwrite_existing);
       },
       "patch.sig", "signed by another key ("},
  };
  // Every case restores the folder from `good`, so exactly one change is present when verify runs.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Patch());
    fs::copy(good, Patch(), fs::copy_options::recursive);
    c.change();
    // Each failure must give status 1, a FAILED verdict for the named file on stdout, and its
    // reason on stderr.
    RunResult r = Tool({"verify", Patch(), "--key", Key("patch.pub")});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(Patch(c.failed) + ": FAILED\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(Patch(c.failed) + ": " + c.message), std::string::npos) << r.err;
  }
  // The untouched patch, checked with the other key.
  fs::remove_all(Patch());
  fs::copy(good, Patch(), fs::copy_options::recursive);
  // The untouched patch, verified with the wrong public key, fails; the JSON still reports as
  // signer the key the manifest names.
  RunResult r = Tool({"verify", Patch(), "--key", dir_.Path("keys2/patch.pub"), "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"signer\": \"" + ReadFile(Key("patch.pub")).substr(25, 44) + "\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("signed by another key"), std::string::npos) << r.out;

  // Unusable keys are the caller's mistake (2); sign refuses what verify refuses.
  r = Tool({"verify", Patch(), "--key", Key("patch.key")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("not a public key file of hmx-patch keygen"), std::string::npos) << r.err;
  EXPECT_EQ(Tool({"verify", Patch(), "--key", Key("none")}).status, 2);
  WriteFile(Key("bad.pub"), "hmx-patch-ed25519-public AAAA\n");
  EXPECT_EQ(Tool({"verify", Patch(), "--key", Key("bad.pub")}).status, 2);
  EXPECT_EQ(Tool({"sign", Patch(), "--key", Key("patch.pub")}).status, 2);
  // A secret key whose public half was changed (one bit) would sign without a word, and no
  // public key would ever accept the signature.
  ASSERT_EQ(Sh("/usr/bin/python3 -c 'import base64,sys; t=open(sys.argv[1]).read().split(); "
               "b=bytearray(base64.b64decode(t[1])); b[40]^=1; "
               "open(sys.argv[2],\"w\").write(t[0]+\" \"+base64.b64encode(b).decode()+\"\\n\")' '" +
               Key("patch.key") + "' '" + Key("damaged.key") + "'")
                .status,
            0);
  // The rewritten key gets the mode keygen gives a secret key, so the damaged public half is the
  // only thing wrong with it.
  ASSERT_EQ(chmod(Key("damaged.key").c_str(), 0600), 0);
  // Signing `good` with the damaged key must fail with status 2 and leave good's signature as it
  // was.
  r = Tool({"sign", good, "--key", Key("damaged.key")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("damaged.key: a damaged secret key"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(good + "/patch.sig"), ReadFile(Patch("patch.sig")));
  // Without rd.gz the patch fails verify's checks, so sign refuses with status 1.
  fs::remove(Patch("rd.gz"));
  r = Tool({"sign", Patch(), "--key", Key("patch.key")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not signed: the patch fails its checks"), std::string::npos) << r.err;
  // Once rd.gz is back, a symbolic link alone is enough for sign to refuse, and the signature
  // already in place stays untouched.
  fs::copy(good + "/rd.gz", Patch("rd.gz"));
  fs::create_symlink("/etc/shadow", Patch("packages/s"));
  r = Tool({"sign", Patch(), "--key", Key("patch.key")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("packages/s: is a symbolic link"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(Patch("patch.sig")), ReadFile(good + "/patch.sig"));
}

// A key or folder named on the command line: given once, not empty (an empty --key must never
// mean "no signature check"); a patch folder named through a link or with a trailing slash.
TEST_F(SignTest, OptionsAndFolderNamesAsAFrontEndGivesThem) {
  // A change is added after signing, so any verify that went ahead would find a fault; the
  // argument errors below must stop before any verdict, which keeps stdout empty.
  ASSERT_EQ(Tool({"sign", Patch(), "--key", Key("patch.key")}).status, 0);
  WriteFile(Patch("packages/added.pkg"), "not signed");  // a change after signing
  const std::string keys2 = dir_.Path("keys2");
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {"empty key", {"verify", Patch(), "--key", ""}, 2, "verify: --key needs a path"},
      {"empty key, = form", {"verify", "--key=", Patch()}, 2, "verify: --key needs a path"},
      {"key twice, the last empty",
       {"verify", Patch(), "--key", Key("patch.pub"), "--key", ""},
       2,
       "verify: --key given twice"},
      {"key twice",
       {"verify", Patch(), "--key", Key("patch.pub"), "--key", Key("patch.pub")},
       2,
       "verify: --key given twice"},
      {"sign, empty key", {"sign", Patch(), "--key", ""}, 2, "sign: --key needs a path"},
      {"sign, key twice",
       {"sign", Patch(), "--key", Key("patch.key"), "--key", Key("patch.key")},
       2,
       "sign: --key given twice"},
      {"keygen, two folders",
       {"keygen", "--out", keys2, "--out", dir_.Path("keys3")},
       2,
       "keygen: --out given twice"},
      {"keygen, empty folder", {"keygen", "--out", ""}, 2, "keygen: --out needs a path"},
      {"keygen into a dangling link",
       {"keygen", "--out", dir_.Path("dangling")},
       1,
       dir_.Path("dangling: a symbolic link that cannot be followed")},
  };
  // The link points to the relative name "nowhere", which is checked later to show that keygen
  // created nothing through the link.
  fs::create_symlink("nowhere", dir_.Path("dangling"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("hmx-patch: " + c.message), std::string::npos) << r.err;
  }
  // keygen given --out twice must create neither folder.
  EXPECT_FALSE(fs::exists(keys2));
  EXPECT_FALSE(fs::exists(dir_.Path("nowhere")));
  // The unsigned file is removed so the signing through the link starts from a clean patch; it is
  // written again after the verify that must pass.
  fs::remove(Patch("packages/added.pkg"));

  // The patch folder named through a link, with trailing slashes: signed and verified as the
  // folder it names.
  const std::string link = dir_.Path("patch-link");
  fs::create_symlink(Patch(), link);
  // Trailing slashes are collapsed: every output path must start with link + "/patch.sig", and
  // rfind at position 0 is a prefix test.
  RunResult r = Tool({"sign", link + "//", "--key", Key("patch.key")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(link + "/patch.sig: ", 0), 0u) << r.out;
  r = Tool({"verify", link, "--key", Key("patch.pub")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(link + "/packages/sub/b.pkg: OK\n"), std::string::npos) << r.out;
  WriteFile(Patch("packages/added.pkg"), "not signed");
  // The added file must be the only line on stderr.
  r = Tool({"verify", link + "/", "--key", Key("patch.pub")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hmx-patch: " + link + "/packages/added.pkg: added after signing\n");
}

}  // namespace
}  // namespace hmx::test
