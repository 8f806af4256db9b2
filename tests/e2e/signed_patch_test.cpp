// A release as it goes out and comes in: on the appliance, hmx-patch makes a key pair, builds a
// patch from a system folder (hda1.tgz compressed in blocks), signs it; the front end checks the
// signature with verify --key and only then starts the patch's updater under hmx-progress. A
// patch changed after signing is refused before its updater runs.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "hmx/process.h"
#include "sandbox.h"

namespace {

using hmx::test::Sandbox;
using hmx::test::SandboxRun;

const std::string kBin = HMX_BINARY_DIR "/bin";
const std::string kBiosFixture = HMX_SOURCE_DIR "/tests/fixtures/bios";
const std::string kUnique = "zova_x86_ds420";

std::string Version(int minor, int build, bool patch) {
  std::string v = "unique=\"" + kUnique + "\"\nmajorversion=\"4\"\nminorversion=\"" +
                  std::to_string(minor) + "\"\nbuildphase=\"0\"\nbuildnumber=\"" +
                  std::to_string(build) + "\"\n";
  if (patch) v += "extractsize=\"16384\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\n";
  return v;
}

void RunningSystem(Sandbox &sb) {
  sb.RootFile("/etc.defaults/VERSION", Version(1, 3000, false));
  sb.RootFile("/etc.defaults/zovainfo.conf", "unique=\"" + kUnique + "\"\nsupportraid=\"yes\"\n");
  sb.RootFile("/patch-src/VERSION", Version(2, 3100, true));
  sb.BootFile("zImage", "old kernel\n");
  sb.BootFile("rd.gz", "old rd\n");
  sb.BootFile("grub_cksum.zova", "old sums\n");
  sb.Md0Size(256);
}

// Builds and signs the patch on the volume, runs `tamper`, then plays the front end.
SandboxRun Release(const Sandbox &sb, const std::string &tamper) {
  const std::string script =
      "set -e\n"
      "B=" +
      kBin +
      "\nP=/volume1/upd@te\n"
      "mkdir -p /root/in/sys/etc /root/in/sys/usr && echo 4.2 > /root/in/sys/etc/release\n"
      "head -c 12000000 /dev/urandom > /root/in/sys/usr/blob\n"
      "printf 'new kernel\\n' > /root/in/zImage; printf 'new rd\\n' > /root/in/rd.gz\n"
      "printf 'new sums\\n' > /root/in/grub\n"
      "$B/hmx-patch keygen --out /root/keys >/dev/null\n"
      "$B/hmx-patch build --out \"$P\" --version /patch-src/VERSION "
      "--image zImage=/root/in/zImage --image rd.gz=/root/in/rd.gz "
      "--image grub_cksum.zova=/root/in/grub --system /root/in/sys --xz-level 0 --bios " +
      kBiosFixture +
      " >/dev/null\n"
      "$B/hmx-patch sign \"$P\" --key /root/keys/patch.key >/dev/null\n"
      "xz --robot -lv \"$P/hda1.tgz\" | awk '$1 == \"totals\" {print $3}' > /root/blocks\n" +
      tamper +
      "\nset +e\n"
      // The front end: the patch's updater runs as root only when the signature holds.
      "if $B/hmx-patch verify \"$P\" --key /root/keys/patch.pub > /root/verify.out 2>&1; then\n"
      "  $B/hmx-progress -- \"$P/updater\"; echo $? > /root/status\n"
      "else\n"
      "  echo refused > /root/status\n"
      "fi\n"
      "e2fsck -fn /dev/zovaboot2 > /root/fsck.out 2>&1; echo $? > /root/fsck\n";
  return sb.Shell(script);
}

class SignedPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the appliance sandbox needs root";
  }
};

TEST_F(SignedPatch, BuiltSignedAndVerifiedPatchUpgradesTheAppliance) {
  Sandbox sb;
  RunningSystem(sb);
  SandboxRun run = Release(sb, "");
  ASSERT_EQ(run.RootFile("/root/status"), "0\n") << run.output << run.RootFile("/root/verify.out");
  EXPECT_NE(run.RootFile("/root/verify.out").find("/volume1/upd@te/patch.sig: OK"),
            std::string::npos);
  EXPECT_EQ(run.RootFile("/tmp/update.progress").substr(0, 4), "R:0:");
  EXPECT_EQ(run.BootFile("zImage"), "new kernel\n");
  EXPECT_EQ(run.BootFile("rd.gz"), "new rd\n");
  EXPECT_EQ(run.BootFile("grub_cksum.zova"), "new sums\n");
  EXPECT_EQ(run.RootFile("/root/fsck"), "0\n") << run.RootFile("/root/fsck.out");
  EXPECT_GE(std::stoi("0" + run.RootFile("/root/blocks")), 2);

  // The staged archive is the system folder, as tar holds it, decompressed from its blocks.
  const std::string tar = run.VolumePath("volume1", "ZovaUpgrade.tar");
  std::string names;
  EXPECT_TRUE(hmx::RunCapture({"/bin/tar", "-tf", tar}, names).ok());
  EXPECT_EQ(names, "etc/\netc/release\nusr/\nusr/blob\n");
  std::string ignored;
  EXPECT_TRUE(hmx::RunCapture({"/bin/sh", "-c", "tar -xOf \"$0\" usr/blob | cmp -s - \"$1\"", tar,
                               run.RootPath("/root/in/sys/usr/blob")},
                              ignored)
                  .ok());
}

TEST_F(SignedPatch, PatchChangedAfterSigningNeverRuns) {
  Sandbox sb;
  RunningSystem(sb);
  // The BIOS flash utility (run as root, listed in no checksum file) swapped after signing.
  SandboxRun run = Release(sb, "printf '#!/bin/sh\\ntouch /tmp/pwned\\n' > \"$P/afulnx_64\"");
  EXPECT_EQ(run.RootFile("/root/status"), "refused\n") << run.output;
  EXPECT_NE(run.RootFile("/root/verify.out")
                .find("hmx-patch: /volume1/upd@te/afulnx_64: changed after signing"),
            std::string::npos)
      << run.RootFile("/root/verify.out");
  EXPECT_EQ(run.BootFile("zImage"), "old kernel\n");
  EXPECT_FALSE(run.RootHas("/tmp/update.progress"));
  EXPECT_FALSE(run.RootHas("/tmp/pwned"));
}

}  // namespace
