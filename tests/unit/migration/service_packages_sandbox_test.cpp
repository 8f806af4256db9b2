// Migration steps of the services' own files, each run inside an appliance from an old
// release's files: the web server's certificate and alternative-port sites, the mail server's
// old configuration, the IPsec programs and the OpenVPN client profiles.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "migration_steps/migrate_steps.h"
#include "sandbox.h"
#include "step_test_util.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::WriteFile;
using Lines = std::vector<std::string>;
using hmx::test::ErrorAndInfoTexts;
using hmx::test::Reset;

// Every path below a folder (folders end in "/", links show their target), sorted.
Lines Tree(const std::string &root) {
  Lines paths;
  if (!fs::exists(root)) return paths;
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    std::string path = e.path().string().substr(root.size());
    if (e.is_symlink()) {
      path += " -> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      path += "/";
    }
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

constexpr char kCert[] = "/usr/zova/apache/conf/server-ca.crt";
constexpr char kInterCert[] = "/usr/zova/etc/ssl/ssl.intercrt/server-ca.crt";
const std::string kPem =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";

TEST(SSLInterCert, MovesTheIntermediateCertificate) {
  HMX_RUN_IN_SANDBOX();
  Reset(kCert, kPem);
  LogCapture log;
  EXPECT_EQ(UpdateSSLInterCert(), 0);
  EXPECT_EQ(ErrorAndInfoTexts(log), Lines{});
  EXPECT_EQ(ReadFile(kInterCert), kPem);
  EXPECT_FALSE(fs::exists(kCert));
  // Moved: nothing to do, the copy stays.
  EXPECT_EQ(UpdateSSLInterCert(), 0);
  EXPECT_EQ(ReadFile(kInterCert), kPem);
  // A folder where the certificate would be is no certificate.
  fs::create_directories(kCert);
  EXPECT_EQ(UpdateSSLInterCert(), 0);
  EXPECT_TRUE(fs::is_directory(kCert));
}

TEST(SSLInterCert, AFailedCopyKeepsTheCertificate) {
  HMX_RUN_IN_SANDBOX();
  Reset(kCert, kPem);
  // Its folder cannot be made: a file is in the way.
  fs::remove_all("/usr/zova/etc/ssl");
  Reset("/usr/zova/etc/ssl", "in the way");
  LogCapture log;
  EXPECT_EQ(UpdateSSLInterCert(), -1);
  ASSERT_EQ(ErrorAndInfoTexts(log).size(), 1u);
  EXPECT_EQ(ErrorAndInfoTexts(log)[0].rfind(
                "/bin/mkdir -p /usr/zova/etc/ssl/ssl.intercrt failed.(errno:", 0),
            0u)
      << ErrorAndInfoTexts(log)[0];
  EXPECT_EQ(ReadFile(kCert), kPem);
  // The copy itself fails: the copy would go over a folder.
  fs::remove("/usr/zova/etc/ssl");
  fs::create_directories(std::string(kInterCert) + "/server-ca.crt");
  EXPECT_EQ(UpdateSSLInterCert(), -1);
  EXPECT_EQ(
      ErrorAndInfoTexts(log).back().rfind("/bin/cp /usr/zova/apache/conf/server-ca.crt "
                                          "'/usr/zova/etc/ssl/ssl.intercrt/server-ca.crt' failed.",
                                          0),
      0u)
      << ErrorAndInfoTexts(log).back();
  EXPECT_EQ(ReadFile(kCert), kPem);
}

TEST(ApacheAltPortConf, InheritsTheRewriteOptionsInAlternativePortSites) {
  HMX_RUN_IN_SANDBOX();
  const std::string site =
      "<VirtualHost *:8080>\n"
      "    RewriteEngine on\n"
      "    RewriteRule ^/$ /index.html [R]\n"
      "</VirtualHost>\n";
  const std::string once =
      "<VirtualHost *:8080>\n"
      "    RewriteEngine on\n"
      "RewriteOptions Inherit\n"
      "    RewriteRule ^/$ /index.html [R]\n"
      "</VirtualHost>\n";
  const std::string avail = "/usr/zova/etc/sites-available/";
  const std::string enabled = "/usr/zova/etc/sites-enabled/";
  fs::remove_all(avail);
  fs::remove_all(enabled);
  LogCapture log;
  EXPECT_EQ(UpdateApacheAltPortConf(), 0);  // neither folder: nothing runs
  EXPECT_EQ(ErrorAndInfoTexts(log), Lines{});
  Reset(avail + "web.alt_port.conf", site);
  Reset(avail + "default.conf", site);
  Reset(avail + "sub/deep.alt_port", site);
  Reset(enabled + "other.alt_port.conf", site);
  fs::create_symlink("../sites-available/web.alt_port.conf", enabled + "web.alt_port.conf");
  EXPECT_EQ(UpdateApacheAltPortConf(), 0);
  EXPECT_EQ(ErrorAndInfoTexts(log), Lines{});
  EXPECT_EQ(ReadFile(avail + "web.alt_port.conf"), once);
  EXPECT_EQ(ReadFile(avail + "sub/deep.alt_port"), once);
  EXPECT_EQ(ReadFile(enabled + "other.alt_port.conf"), once);
  EXPECT_EQ(ReadFile(avail + "default.conf"), site);
  // The link stays a link (the file behind it was changed once).
  EXPECT_TRUE(fs::is_symlink(enabled + "web.alt_port.conf"));
  // Each run adds the line again.
  EXPECT_EQ(UpdateApacheAltPortConf(), 0);
  const std::string twice = ReadFile(avail + "web.alt_port.conf");
  EXPECT_EQ(std::count(twice.begin(), twice.end(), '\n'), 6);
  EXPECT_NE(twice.find("RewriteEngine on\nRewriteOptions Inherit\nRewriteOptions Inherit\n"),
            std::string::npos)
      << twice;
  // Only one of the folders: find reports the other missing, which is logged.
  fs::remove_all(enabled);
  EXPECT_EQ(UpdateApacheAltPortConf(), 0);
  EXPECT_EQ(ErrorAndInfoTexts(log), Lines{"Fail to UpdateApacheAltPortConf"});
}

TEST(BackupMailServerConf, CopiesTheOldConfiguration) {
  HMX_RUN_IN_SANDBOX();
  const std::string etc = "/usr/zova/mailvane/etc/";
  const std::string backup = "/usr/zova/etc/packages/MailServer/OldConf";
  Reset(etc + "aliases", "postmaster: root\n");
  Reset(etc + "main.cf", "myhostname = mail.example.com\n");
  Reset(etc + "dovecot.conf", "protocols = imap\n");
  fs::remove_all(backup);
  LogCapture log;
  EXPECT_EQ(BackupMailServerConf(), 0);
  // master.cf is missing: its copy fails, the next one still runs.
  EXPECT_EQ(ErrorAndInfoTexts(log), Lines{"backup master.cf failed."});
  EXPECT_EQ(Tree(backup), (Lines{"/aliases", "/dovecot.conf", "/main.cf"}));
  EXPECT_EQ(ReadFile(backup + "/main.cf"), "myhostname = mail.example.com\n");
  // Without a mail server every copy fails; the folder is made all the same.
  fs::remove_all("/usr/zova/mailvane");
  fs::remove_all(backup);
  LogCapture none;
  EXPECT_EQ(BackupMailServerConf(), 0);
  EXPECT_EQ(ErrorAndInfoTexts(none),
            (Lines{"backup aliases failed.", "backup main.cf failed.", "backup master.cf failed.",
                   "backup dovecot.conf failed."}));
  EXPECT_TRUE(fs::is_directory(backup));
  // The folder cannot be made.
  fs::remove_all("/usr/zova/etc/packages");
  Reset("/usr/zova/etc/packages", "in the way");
  LogCapture blocked;
  EXPECT_EQ(BackupMailServerConf(), 0);
  EXPECT_EQ(ErrorAndInfoTexts(blocked).front(), "backup aliases failed.");
  EXPECT_EQ(ErrorAndInfoTexts(blocked).size(), 5u);
}

TEST(BackupMailServerConf, ACopyCutShortByAFullDiskLeavesTheEarlierBackup) {
  HMX_RUN_IN_SANDBOX();
  const std::string etc = "/usr/zova/mailvane/etc/";
  const std::string backup = "/usr/zova/etc/packages/MailServer/OldConf";
  fs::remove_all("/usr/zova/mailvane");
  fs::remove_all(backup);
  fs::create_directories(backup);
  // Room for four pages: the three backups of the first run and one more.
  ASSERT_EQ(mount("tmpfs", backup.c_str(), "tmpfs", 0, "size=16k"), 0) << errno;
  Reset(etc + "aliases", "postmaster: root\n");
  Reset(etc + "main.cf", "myhostname = mail.example.com\n");
  Reset(etc + "dovecot.conf", "protocols = imap\n");
  EXPECT_EQ(BackupMailServerConf(), 0);
  // The next run's main.cf does not fit: its backup stays the whole earlier copy.
  Reset(etc + "main.cf", std::string(64 * 1024, '#') + "\n");
  LogCapture log;
  EXPECT_EQ(BackupMailServerConf(), 0);
  EXPECT_EQ(ErrorAndInfoTexts(log), (Lines{"backup main.cf failed.", "backup master.cf failed."}));
  EXPECT_EQ(ReadFile(backup + "/main.cf"), "myhostname = mail.example.com\n");
  EXPECT_EQ(Tree(backup), (Lines{"/aliases", "/dovecot.conf", "/main.cf"}));
  umount(backup.c_str());
}

TEST(IPsecDirs, MovesTheProgramsUnderTheMakersTree) {
  HMX_RUN_IN_SANDBOX();
  for (const char *dir : {"/usr/zova/ipsec", "/usr/local/sbin/ipsec", "/usr/local/lib/ipsec",
                          "/usr/local/libexec/ipsec", "/usr/sbin/ipsec"})
    fs::remove_all(dir);
  Reset("/usr/local/sbin/ipsec", "#!/bin/sh\n", 0755);
  Reset("/usr/local/lib/ipsec/libipsec.so", "lib");
  Reset("/usr/local/libexec/ipsec/pluto", "pluto", 0755);
  EXPECT_EQ(UpdateIPsecDirs(), 0);
  EXPECT_EQ(ReadFile("/usr/sbin/ipsec"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status("/usr/sbin/ipsec").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(Tree("/usr/zova/ipsec"),
            (Lines{"/lib/", "/lib/libipsec.so", "/libexec/", "/libexec/pluto"}));
  for (const char *old :
       {"/usr/local/sbin/ipsec", "/usr/local/lib/ipsec", "/usr/local/libexec/ipsec"})
    EXPECT_FALSE(fs::exists(old)) << old;
  // Moved: a second run changes nothing. An old copy that comes back is removed.
  EXPECT_EQ(UpdateIPsecDirs(), 0);
  Reset("/usr/local/sbin/ipsec", "stale");
  Reset("/usr/local/lib/ipsec/stale.so", "stale");
  EXPECT_EQ(UpdateIPsecDirs(), 0);
  EXPECT_FALSE(fs::exists("/usr/local/sbin/ipsec"));
  EXPECT_FALSE(fs::exists("/usr/local/lib/ipsec"));
  EXPECT_EQ(ReadFile("/usr/sbin/ipsec"), "#!/bin/sh\n");
  EXPECT_EQ(Tree("/usr/zova/ipsec"),
            (Lines{"/lib/", "/lib/libipsec.so", "/libexec/", "/libexec/pluto"}));
}

constexpr char kVpnDir[] = "/usr/zova/etc/zovavpnclient/openvpn";
constexpr char kDownPlugin[] =
    "/lib/openvpn/openvpn-down-root.so /usr/zova/etc.defaults/zovavpnclient/scripts/ip-down";

TEST(OpenVPNClientConf, SetsTheDownScriptOfEveryProfile) {
  HMX_RUN_IN_SANDBOX();
  const std::string dir = std::string(kVpnDir) + "/";
  fs::remove_all(kVpnDir);
  LogCapture log;
  EXPECT_EQ(UpdateOpenVPNClientConf(), 0);
  EXPECT_EQ(ErrorAndInfoTexts(log),
            Lines{"Fail to open folder (/usr/zova/etc/zovavpnclient/openvpn) (No "
                  "such file or directory)"});
  const std::string profile = "conf_id=o1\nplugin=/old/down.so old\nuser=vpn\n";
  const std::string client =
      "client\nremote vpn.example.com 1194\nplugin /old/down.so old\nverb 3\n# plugin x\n";
  Reset(dir + "ovpn_1.conf", profile);
  Reset(dir + "ovpn_2.conf", "conf_id=o2\n");
  Reset(dir + "client_o1", client);
  Reset(dir + "client_o2", "client\nremote vpn.example.com 1194\n");
  Reset(dir + "ovpn_1.conf.bak", profile);
  Reset(dir + "client_x1", client);
  fs::create_directories(dir + "ovpn_dir.conf");
  // Names with blanks, quotes, substitutions and line feeds are only names.
  Reset(dir + "client_o $(touch pwned) `touch pwned` \"q\"\n", client);
  // Links in place of profiles are left alone, and so is what they point to.
  Reset("/etc/outside.conf", "plugin=keep\n");
  fs::create_symlink("/etc/outside.conf", dir + "ovpn_link.conf");
  fs::create_symlink("/etc/outside.conf", dir + "client_olink");
  // A name too long for the step's path.
  const std::string longName = "ovpn_" + std::string(70, 'x') + ".conf";
  Reset(dir + longName, profile);
  EXPECT_EQ(UpdateOpenVPNClientConf(), 0);
  EXPECT_EQ(ErrorAndInfoTexts(log).size(), 1u);

  const std::string profileAfter =
      "conf_id=o1\nplugin=" + std::string(kDownPlugin) + "\nuser=vpn\n";
  const std::string clientAfter = "client\nremote vpn.example.com 1194\nplugin " +
                                  std::string(kDownPlugin) + "\nverb 3\n# plugin x\n";
  EXPECT_EQ(ReadFile(dir + "ovpn_1.conf"), profileAfter);
  EXPECT_EQ(ReadFile(dir + "ovpn_2.conf"), "conf_id=o2\nplugin=" + std::string(kDownPlugin) + "\n");
  EXPECT_EQ(ReadFile(dir + "client_o1"), clientAfter);
  EXPECT_EQ(ReadFile(dir + "client_o2"), "client\nremote vpn.example.com 1194\n");
  EXPECT_EQ(ReadFile(dir + "client_o $(touch pwned) `touch pwned` \"q\"\n"), clientAfter);
  EXPECT_EQ(ReadFile(dir + "ovpn_1.conf.bak"), profile);
  EXPECT_EQ(ReadFile(dir + "client_x1"), client);
  EXPECT_EQ(ReadFile(dir + longName), profile);
  EXPECT_EQ(ReadFile("/etc/outside.conf"), "plugin=keep\n");
  EXPECT_TRUE(fs::is_symlink(dir + "ovpn_link.conf"));
  for (const std::string &where : {std::string("/"), dir, std::string("/tmp/")})
    EXPECT_FALSE(fs::exists(where + "pwned")) << where;
  // No temporary file is left; a second run gives the same files.
  EXPECT_EQ(Tree(kVpnDir).size(), 11u);
  EXPECT_EQ(UpdateOpenVPNClientConf(), 0);
  EXPECT_EQ(ReadFile(dir + "ovpn_1.conf"), profileAfter);
  EXPECT_EQ(ReadFile(dir + "client_o1"), clientAfter);
}

}  // namespace
