// The reference appliance of build 2100 (tests/fixtures/configmode) brought to the current
// release twice over: by the first boot's start-up events (`updater -c EVENT`, in boot order),
// then a second boot that changes only what changes at every boot; and by the end of an upgrade
// run, which runs the main table for "all".
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "reference_appliance.h"
#include "sandbox.h"

namespace {

using hmx::test::Sandbox;
using hmx::test::SandboxRun;
using namespace hmx::test::reference;  // NOLINT: the reference appliance's helpers

const char *const kBootEvents[] = {"before_network_start", "before_space_assemble",
                                   "before_scemd_start", "before_service_start"};

// md5sum listing of every file a migration may touch, sorted by path. The progress file and the
// upgrade log are left out: every run rewrites the one and appends to the other.
constexpr char kSnapshot[] =
    "snap() { { find /etc /usr/zova /usr/local/etc /var/lib/dpkg /var/log/zovalog /var/packages"
    " /volume1 -xdev -type f; ls /tmp/scheduled_tasks 2>/dev/null; } |"
    " xargs md5sum | sort -k2 > \"$1\"; }\n";

TEST(FirstBoot, TheReferenceApplianceBootsIntoTheCurrentReleaseAndStaysThere) {
  Sandbox sb;
  OldRelease(sb);
  std::string script = kSnapshot;
  script += "sh " + kPrepare + " || exit 99\nP=" + kUpdater + "; V=" + kVersionFile + "\n";
  for (int boot = 1; boot <= 2; ++boot) {
    for (const char *event : kBootEvents)
      script += std::string("$P -c ") + event + " -p $V || echo \"boot " + std::to_string(boot) +
                ": " + event + " failed\"\n";
    script += "snap /boot-" + std::to_string(boot) + "\n";
  }
  script += kListTasks + "\n";
  // Debian's cron reads the crontab the two boots left.
  script += "/usr/sbin/cron -f -L 15 & sleep 1; kill $!; wait\n";
  SandboxRun run = sb.Shell(script);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("failed"), std::string::npos) << run.output;
  ExpectScheduleBackupAndLogMigrations(run);
  // The second boot (the version file still names build 2100): the warning thresholds rotate
  // again, the DDNS passwords are encrypted again and the web server's alternative port gets its
  // line again, as their steps do at every run; every other step finds its work done and
  // leaves its files as they are.
  EXPECT_EQ(Changed(run.RootFile("/boot-1"), run.RootFile("/boot-2")),
            (Lines{"/etc/ddns.conf", "/etc/zovainfo.conf",
                   "/usr/zova/etc/sites-available/zova-alt-port.alt_port.conf"}));
  int cronReads = 0;
  for (const auto &e : run.Syslog()) {
    if (e.tag.rfind("cron", 0) != 0) continue;
    cronReads += e.message.find("Running @reboot jobs") != std::string::npos;
    EXPECT_EQ(e.message.find("rror"), std::string::npos) << e.message;
  }
  EXPECT_EQ(cronReads, 1);
  ExpectStartRecords(run, 2 * 4);
}

// The installed system of the reference appliance before the upgrade: HMX 4.0, build 2100.
constexpr char kInstalled[] =
    "majorversion=\"4\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"2100\"\n"
    "smallfixnumber=\"0\"\n";
constexpr char kPatchVersion[] =
    "unique=\"hmx_x86_n4100\"\nmajorversion=\"4\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
    "buildnumber=\"3800\"\nsmallfixnumber=\"0\"\nextractsize=\"2048\"\n"
    "packageextractsize=\"0\"\nindexdbextractsize=\"0\"\n";

TEST(FirstBoot, TheEndOfAnUpgradeConvertsTheReferenceAppliance) {
  Sandbox sb;
  OldRelease(sb);
  sb.RootFile("/etc.defaults/VERSION", kInstalled);
  sb.RootFile("/patch-src/VERSION", kPatchVersion);
  sb.RootFile("/var/lib/dpkg/status", "Package: hmx-base\nStatus: install ok installed\n");
  sb.BootFile("zImage", "old kernel\n");
  sb.BootFile("rd.gz", "old rd\n");
  sb.BootFile("grub_cksum.zova", "old sums\n");
  sb.Md0Size(256);
  const std::string bin = HMX_BINARY_DIR "/bin";
  SandboxRun run = sb.Shell(
      "set -e\nsh " + kPrepare +
      "\n"
      "mkdir -p /tmp/src/etc && echo 4.2 > /tmp/src/etc/release\n"
      "tar -C /tmp/src -cf - . | xz -1 > /tmp/hda1.tgz\n"
      "printf 'new kernel\\n' > /tmp/zImage; printf 'new rd\\n' > /tmp/rd.gz\n"
      "printf 'new sums\\n' > /tmp/grub\n" +
      bin +
      "/hmx-patch build --out /volume1/upd@te --version /patch-src/VERSION"
      " --image zImage=/tmp/zImage --image rd.gz=/tmp/rd.gz --image grub_cksum.zova=/tmp/grub"
      " --hda1 /tmp/hda1.tgz --bios " HMX_SOURCE_DIR
      "/tests/fixtures/bios >/dev/null\n"
      "set +e\n/volume1/upd@te/updater\nstatus=$?\n" +
      kListTasks + "\nexit $status\n");
  ASSERT_EQ(run.status, 0) << run.output << ::testing::PrintToString(Messages(run));
  EXPECT_EQ(run.BootFile("zImage"), "new kernel\n");
  const Lines messages = Messages(run);
  EXPECT_TRUE(Has(messages,
                  "Original info before upgrade, hmxversion: 2100, smallfixnumber: 0, event: all"))
      << ::testing::PrintToString(messages);
  EXPECT_FALSE(Has(messages, "faile to do config update")) << ::testing::PrintToString(messages);
  for (const auto &message : messages)
    EXPECT_EQ(message.rfind("failed to exec ", 0), std::string::npos) << message;
  ExpectScheduleBackupAndLogMigrations(run);
  // The check table does not run at the end of an upgrade.
  EXPECT_FALSE(run.RootHas("/var/lib/dpkg/status") && run.RootFile("/var/lib/dpkg/status").empty());
  EXPECT_NE(run.RootFile("/var/log/zovaupdate.log")
                .find("Congratulation!! The update has been completed!!"),
            std::string::npos);
}

}  // namespace
