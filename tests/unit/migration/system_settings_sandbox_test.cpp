// The system-settings migration steps, each run inside an appliance (they work on
// "/etc/zovainfo.conf" and other fixed paths) from an old release's files to the expected ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "migration_steps/migrate_steps.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "sandbox.h"
#include "step_test_util.h"
#include "test_util.h"
#include "zovasdk/strcrypt.h"

namespace {

namespace fs = std::filesystem;
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::WriteFile;
using Lines = std::vector<std::string>;
using hmx::test::Reset;
using hmx::test::Texts;

// The settings file every step here edits; most cases rebuild it with Reset so each starts from a
// known text.
constexpr char kInfo[] = "/etc/zovainfo.conf";
// The model's defaults file, which some steps read reference values from (maxlanport,
// supportdomain, sata_deep_sleep_en) before changing kInfo.
constexpr char kDefaults[] = "/etc.defaults/zovainfo.conf";

// Reads one key with the same reader the steps use and folds the return value into one string: a
// positive result gives the value, zero gives "<absent>" and a negative one "<error>". A single
// EXPECT_EQ can then tell a removed key from a failed read.
std::string Get(const char *path, const char *key) {
  // Zero-filled so the conversion of buf to std::string stops inside the buffer when the reader
  // writes less than its full size.
  char buf[4096] = {};
  int rc = QLIBCFileGetKeyValue(path, key, buf, sizeof(buf), 0);
  return rc > 0 ? buf : rc == 0 ? "<absent>" : "<error>";
}

// Makes writes that grow a file beyond its present size fail (EFBIG) for the object's lifetime.
class FileSizeLimit {
 public:
  // Sets only the soft limit to the file's current size, so rewriting up to that size still works
  // but any write that grows a file past it fails. The limit applies to every file the process
  // writes, not just `path`.
  explicit FileSizeLimit(const char *path) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // SIGXFSZ would otherwise end the test process at the first oversized write; ignored, the
    // write returns EFBIG and the step sees an ordinary error.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = fs::file_size(path);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the saved limit so Reset and the later cases in the same test can write freely again.
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

// A regular file is emptied and nothing is logged; a directory in its place makes the step return
// -1. The same capture spans both calls, so the failure line is the only one it holds.
TEST(SystemSettings, TruncateDpkgStatus) {
  HMX_RUN_IN_SANDBOX();
  Reset("/var/lib/dpkg/status", "Package: hmx-base\nStatus: install ok installed\n");
  LogCapture log;
  EXPECT_EQ(MigrateTruncateDpkgStatus(), 0);
  EXPECT_EQ(ReadFile("/var/lib/dpkg/status"), "");
  EXPECT_EQ(fs::file_size("/var/lib/dpkg/status"), 0u);
  EXPECT_EQ(Texts(log), Lines{});

  fs::remove("/var/lib/dpkg/status");
  // A directory cannot be truncated, which gives the "Is a directory" text checked below.
  fs::create_directory("/var/lib/dpkg/status");
  EXPECT_EQ(MigrateTruncateDpkgStatus(), -1);
  EXPECT_EQ(Texts(log),
            Lines{"Failed to truncate the file [/var/lib/dpkg/status] [Is a directory]"});
}

// The settings value "1" is overwritten in place by the defaults' "4", with the hostname line kept
// before it.
TEST(SystemSettings, CheckInfoMaxLanPort) {
  HMX_RUN_IN_SANDBOX();
  Reset(kDefaults, "maxdisks=\"4\"\nmaxlanport=\"4\"\n");
  Reset(kInfo, "hostname=\"nas\"\nmaxlanport=\"1\"\n");
  {
    LogCapture log;
    EXPECT_EQ(MigrateCheckInfoMaxLanPort(), 0);
    EXPECT_EQ(ReadFile(kInfo), "hostname=\"nas\"\nmaxlanport=\"4\"\n");
    EXPECT_EQ(Texts(log), Lines{"[MigrateCheckInfoMaxLanPort] Success !"});
  }
  // Missing from the settings: added.
  Reset(kInfo, "hostname=\"nas\"");
  // The settings text has no final line feed; the expected result shows the key added on a line of
  // its own after one is inserted.
  EXPECT_EQ(MigrateCheckInfoMaxLanPort(), 0);
  EXPECT_EQ(ReadFile(kInfo), "hostname=\"nas\"\nmaxlanport=\"4\"\n");

  // Not in the defaults, or too long for its 32-byte buffer: the settings stay as they are.
  for (const std::string &defaults :
       {std::string("maxdisks=\"4\"\n"), "maxlanport=\"" + std::string(40, '9') + "\"\n"}) {
    Reset(kDefaults, defaults);
    Reset(kInfo, "maxlanport=\"1\"\n");
    LogCapture log;
    EXPECT_EQ(MigrateCheckInfoMaxLanPort(), -1);
    EXPECT_EQ(ReadFile(kInfo), "maxlanport=\"1\"\n");
    ASSERT_EQ(log.Lines().size(), 2u);
    // Picks the code from the case: the first defaults text is 13 characters (key absent), the
    // second is 12 + 40 + 2 = 54 (value too long), so 20 separates them. Only the code prefix is
    // checked, since the rest of the message is not compared.
    const std::string code = defaults.size() < 20 ? "0x2000" : "0x0100";
    EXPECT_EQ(Texts(log)[0].rfind("[MigrateCheckInfoMaxLanPort] failed to get maxlanport from "
                                  "/etc.defaults/zovainfo.conf errno=[" +
                                      code + " ",
                                  0),
              0u)
        << Texts(log)[0];
    EXPECT_EQ(Texts(log)[1], "[MigrateCheckInfoMaxLanPort] Failed !");
  }
}

// Holds the settings lock from another process until the object goes.
class SettingsLockHolder {
 public:
  // Forks a child that takes an exclusive flock on the settings lock file and reports through a
  // pipe. The parent blocks on that pipe, so the step under test runs only once the lock is really
  // held.
  SettingsLockHolder() {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // O_CREAT makes the lock file exist even if no step has created it yet.
      int fd = open("/tmp/lock/lock_zovainfo", O_RDONLY | O_CREAT, 0644);
      flock(fd, LOCK_EX);
      (void)!write(ready[1], "x", 1);
      // The child sleeps until the destructor kills it; the lock goes with the process.
      pause();
      // _exit skips the parent's exit handlers and test framework teardown in the copied process.
      _exit(0);
    }
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
  }
  // SIGKILL ends the paused child and waitpid reaps it, which also frees the flock before the next
  // test.
  ~SettingsLockHolder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// With no install marker, "configured" becomes "no" and a success line is logged. A regular marker
// file at either path makes the step return 0 without touching the file or logging.
TEST(SystemSettings, SetConfigureToNo) {
  HMX_RUN_IN_SANDBOX();
  const std::string info = "hostname=\"nas\"\nconfigured=\"yes\"\n";
  struct Case {
    const char *marker;  // null: none
    bool markerIsDirectory;
    bool set;
  };
  const Case cases[] = {
      {nullptr, false, true},
      {"/.WEBINST_OK", false, false},
      {"/.GRINST_OK", false, false},
      {"/.WEBINST_OK", true, true},  // a directory does not count
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.marker ? c.marker : "no marker");
    // Both markers are removed each round so only the case's own marker exists when the step runs.
    fs::remove_all("/.WEBINST_OK");
    fs::remove_all("/.GRINST_OK");
    if (c.marker != nullptr) {
      if (c.markerIsDirectory)
        fs::create_directory(c.marker);
      else
        WriteFile(c.marker, "");
    }
    Reset(kInfo, info);
    LogCapture log;
    EXPECT_EQ(MigrateSetConfigureToNo(), 0);
    if (c.set) {
      EXPECT_EQ(ReadFile(kInfo), "hostname=\"nas\"\nconfigured=\"no\"\n");
      EXPECT_EQ(Texts(log), Lines{"[MigrateSetConfigureToNo] Success to set 'configured' of "
                                  "/etc/zovainfo.conf to no"});
    } else {
      EXPECT_EQ(ReadFile(kInfo), info);
      EXPECT_EQ(Texts(log), Lines{});
    }
  }

  // Another process keeps the settings lock: nothing is written.
  fs::remove_all("/.WEBINST_OK");
  Reset(kInfo, info);
  // Constructed after Reset, so the fixture is written while the lock is still free; the lock
  // stays held for the rest of the test.
  SettingsLockHolder holder;
  LogCapture log;
  EXPECT_EQ(MigrateSetConfigureToNo(), -1);
  EXPECT_EQ(ReadFile(kInfo), info);
  EXPECT_EQ(Texts(log), Lines{"[MigrateSetConfigureToNo] Failed to set 'configured' of "
                              "/etc/zovainfo.conf to no"});
}

// The cases expect the domain configuration to be removed only when the model does not support
// domains but smb.conf's security is a domain mode ("domain" or "ads"). Support and use together,
// or neither, are skipped with a message.
TEST(SystemSettings, CheckDomainConf) {
  HMX_RUN_IN_SANDBOX();
  const std::string smb =
      "[global]\n\tworkgroup=CORP\n\tsecurity=ads\n\trealm=CORP.EXAMPLE.COM\n[homes]\n"
      "\tbrowseable=no\n";
  const std::string info = "domainjoined=\"yes\"\nenableduserhome=\"yes\"\n";
  struct Case {
    const char *defaults;
    const char *security;  // null: no smb.conf
    const char *skip;      // the skip message, null when the domain is left
  };
  const Case cases[] = {
      {"supportdomain=\"yes\"\n", "ads", "(is_support: 1, is_enabled: 1)"},
      {"supportdomain=\"no\"\n", "user", "(is_support: 0, is_enabled: 0)"},
      {"supportdomain=\"no\"\n", nullptr, "(is_support: 0, is_enabled: 0)"},
      {"supportdomain=\"no\"\n", "domain", nullptr},
      {"maxdisks=\"4\"\n", "ads", nullptr},  // an absent key: not supported
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.defaults) + (c.security ? c.security : "no smb.conf"));
    Reset(kDefaults, c.defaults);
    Reset(kInfo, info);
    fs::remove("/usr/zova/etc/smb.conf");
    std::string conf = smb;
    if (c.security != nullptr) {
      // The first "ads" in the template is the security value, since "[global]" and
      // "workgroup=CORP" come before it and contain none.
      conf.replace(conf.find("ads"), 3, c.security);
      Reset("/usr/zova/etc/smb.conf", conf);
    }
    LogCapture log;
    EXPECT_EQ(MigrateCheckDomainConf(), 0);
    Lines texts = Texts(log);
    if (c.skip != nullptr) {
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts.back(),
                std::string("[MigrateCheckDomainConf] Skip removing domain config ") + c.skip);
      if (c.security == nullptr) {
        // The query fails; it is asked again for the message.
        ASSERT_EQ(texts.size(), 3u);
        EXPECT_EQ(texts[0].rfind("Failed to WINIQuery1.[0x", 0), 0u) << texts[0];
      } else {
        // A skipped removal leaves smb.conf byte-identical.
        EXPECT_EQ(ReadFile("/usr/zova/etc/smb.conf"), conf);
      }
      EXPECT_EQ(ReadFile(kInfo), info);
    } else {
      EXPECT_EQ(texts, Lines{"[MigrateCheckDomainConf] Success to removing config of domain"});
      const std::string after = ReadFile("/usr/zova/etc/smb.conf");
      // Removal rewrites smb.conf to user security with the default workgroup and sets both
      // settings keys to "no".
      EXPECT_NE(after.find("security=user"), std::string::npos) << after;
      EXPECT_NE(after.find("workgroup=WorkGroup"), std::string::npos) << after;
      EXPECT_EQ(ReadFile(kInfo), "domainjoined=\"no\"\nenableduserhome=\"no\"\n");
    }
  }
}

// Both deep-sleep keys are removed from the settings when the defaults lack the key or give it no
// value. They are kept when the defaults have it, or when its value cannot be read. No case logs
// anything.
TEST(SystemSettings, CheckSataDeepSleep) {
  HMX_RUN_IN_SANDBOX();
  const std::string info =
      "sata_deep_sleep_en=\"yes\"\nhostname=\"nas\"\nsatadeepsleeptimer=\"30\"\n";
  struct Case {
    const char *defaults;
    const char *expected;
  };
  const Case cases[] = {
      {"sata_deep_sleep_en=\"no\"\n", nullptr},              // the model has it: kept
      {"sata_deep_sleep_en=\"enabled-always\"\n", nullptr},  // too long to read: kept
      {"maxdisks=\"4\"\n", "hostname=\"nas\"\n"},
      {"sata_deep_sleep_en=\n", "hostname=\"nas\"\n"},  // no value counts as absent
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.defaults);
    Reset(kDefaults, c.defaults);
    Reset(kInfo, info);
    LogCapture log;
    EXPECT_EQ(MigrateCheckSataDeepSleep(), 0);
    EXPECT_EQ(ReadFile(kInfo), c.expected != nullptr ? c.expected : info);
    EXPECT_EQ(Texts(log), Lines{});
  }
  // Nothing left to remove: the file stays byte-identical and nothing is logged.
  Reset(kDefaults, "maxdisks=\"4\"\n");
  // No final line feed: an unchanged result shows the step does not rewrite a file it has nothing
  // to remove from.
  Reset(kInfo, "hostname=\"nas\"");
  LogCapture log;
  EXPECT_EQ(MigrateCheckSataDeepSleep(), 0);
  EXPECT_EQ(ReadFile(kInfo), "hostname=\"nas\"");
  EXPECT_EQ(Texts(log), Lines{});
}

// Each step removes its obsolete file and logs "<name>, err: 0", also when the file is already
// gone. A directory at the path makes it return -1 with its own failure text, then the summary
// line.
TEST(SystemSettings, UnlinkObsoleteFiles) {
  HMX_RUN_IN_SANDBOX();
  struct Step {
    int (*run)();
    const char *name;
    const char *path;
    std::string failure;
  };
  const Step steps[] = {
      {UpdateUnlinkManUtil, "UpdateUnlinkManUtil", "/usr/zova/etc/manutil.conf",
       "Failed to update [/usr/zova/etc/manutil.conf], errno=Is a directory"},
      {UpdateUnlinkOldPHPConf, "UpdateUnlinkOldPHPConf", "/usr/zova/etc/php.ini",
       "Failed to remove /usr/zova/etc/php.ini, errno=(Is a directory)"},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    Reset(s.path, "old\n");
    {
      LogCapture log;
      EXPECT_EQ(s.run(), 0);
      EXPECT_FALSE(fs::exists(s.path));
      EXPECT_EQ(Texts(log), Lines{std::string(s.name) + ", err: 0"});
    }
    {
      LogCapture log;  // already gone
      EXPECT_EQ(s.run(), 0);
      EXPECT_EQ(Texts(log), Lines{std::string(s.name) + ", err: 0"});
    }
    // A directory cannot be removed by the file unlink the steps use, which yields the "Is a
    // directory" failures.
    fs::create_directories(s.path);
    LogCapture log;
    EXPECT_EQ(s.run(), -1);
    EXPECT_EQ(Texts(log), (Lines{s.failure, std::string(s.name) + ", err: -1"}));
    // Removed so no directory is left in the configuration folder for later cases.
    fs::remove_all(s.path);
  }
}

// The plain text of a stored "eventpasscrypted" value.
std::string Decrypt(const std::string &stored) {
  // Base64 text always decodes to fewer bytes than it has characters, so size + 1 is enough room.
  std::vector<char> cipher(stored.size() + 1);
  int n = ZOVAEncodingBase64Decode(stored.c_str(), cipher.data(), static_cast<int>(cipher.size()));
  if (n < 0) return "<bad base64>";
  std::vector<char> plain(static_cast<size_t>(n) + 1);
  // The same routine that encrypts is used to decrypt here, so it must be its own inverse.
  if (ZOVAStrCrypt(cipher.data(), n, plain.data(), static_cast<int>(plain.size())) < 0)
    return "<cipher failed>";
  // The length comes from n rather than from a terminator, so a zero byte in the result would show
  // up as a mismatch instead of cutting the string short.
  return std::string(plain.data(), static_cast<size_t>(n));
}

TEST(SystemSettings, EventPassIsEncryptedAndStaysReadable) {
  HMX_RUN_IN_SANDBOX();
  fs::create_directories("/usr/zova/etc");  // where the cipher keeps its key
  // A password whose third cipher byte is zero: the whole cipher text must be kept.
  char zeros[8] = {};
  char stream[9] = {};
  // Encrypting eight zero bytes yields the cipher's byte stream for those positions.
  ASSERT_EQ(ZOVAStrCrypt(zeros, 8, stream, sizeof(stream)), 8);
  std::string tricky = "pass1234";
  // A password byte equal to the stream byte at that position encrypts to zero. 'x' is the
  // fallback when the stream byte is itself zero, since a zero cannot sit in the quoted value.
  tricky[2] = stream[2] != 0 ? stream[2] : 'x';
  ASSERT_EQ(tricky.find('\0'), std::string::npos);

  // 2301 bytes encode to ceil(2301 / 3) * 4 = 3068 Base64 characters, just inside the stored form;
  // 2400 bytes below give 3200 and are refused.
  for (const std::string &password :
       {std::string("n0t1fy=Me"), tricky, std::string(""), std::string(2301, 'p')}) {
    SCOPED_TRACE(password.size());
    // eventpass sits between other keys so the result shows its line removed and the new key
    // appended at the end, with the other lines in their order.
    Reset(kInfo, "eventmail1=\"a@example.com\"\neventpass=\"" + password + "\"\nx=\"1\"\n");
    LogCapture log;
    ASSERT_EQ(UpdateEventPassCrypted(), 0);
    const std::string stored = Get(kInfo, "eventpasscrypted");
    EXPECT_EQ(Get(kInfo, "eventpass"), "<absent>");
    EXPECT_EQ(Decrypt(stored), password);
    EXPECT_EQ(ReadFile(kInfo),
              "eventmail1=\"a@example.com\"\nx=\"1\"\neventpasscrypted=\"" + stored + "\"\n");
    // Already converted: nothing to do.
    EXPECT_EQ(UpdateEventPassCrypted(), 0);
    // Re-encrypted with the current routine: the same cipher gives the same value.
    const std::string before = ReadFile(kInfo);
    // Decrypts the stored value and encrypts it again; the cipher is deterministic, so the file
    // must come out byte-identical.
    EXPECT_EQ(UpdateEventPassEncrypt(), 0);
    EXPECT_EQ(ReadFile(kInfo), before);
    EXPECT_EQ(Texts(log), Lines{});
  }

  // Too long for the stored form (more than 3071 characters of Base64): kept as it is.
  const std::string tooLong = "eventpass=\"" + std::string(2400, 'p') + "\"\n";
  Reset(kInfo, tooLong);
  {
    LogCapture log;
    EXPECT_EQ(UpdateEventPassCrypted(), -1);
    EXPECT_EQ(ReadFile(kInfo), tooLong);
    ASSERT_EQ(log.Lines().size(), 1u);
    // The encode failure is logged once, and the original eventpass line stays for a later run.
    EXPECT_EQ(Texts(log)[0].rfind("ZOVAEncodingBase64Encode failed [0x0100 ", 0), 0u);
  }

  // A stored value that is not Base64.
  const std::string damaged = "eventpasscrypted=\"not*base64\"\n";
  Reset(kInfo, damaged);
  LogCapture log;
  // A value that does not decode is reported and left in the file.
  EXPECT_EQ(UpdateEventPassEncrypt(), -1);
  EXPECT_EQ(ReadFile(kInfo), damaged);
  EXPECT_EQ(Texts(log), Lines{"ZOVAEncodingBase64Decode failed"});

  // Neither key: nothing happens.
  Reset(kInfo, "hostname=\"nas\"\n");
  EXPECT_EQ(UpdateEventPassCrypted(), 0);
  EXPECT_EQ(UpdateEventPassEncrypt(), 0);
  EXPECT_EQ(ReadFile(kInfo), "hostname=\"nas\"\n");
}

// run_ntpdate is replaced by run_ntpd with the same value: the new key is appended and the old
// line removed.
TEST(SystemSettings, NtpToNtpd) {
  HMX_RUN_IN_SANDBOX();
  Reset(kInfo, "run_ntpdate=\"yes\"\nntpdate_server=\"pool.ntp.org\"\n");
  {
    LogCapture log;
    EXPECT_EQ(UpdateNtpToNtpd(), 0);
    EXPECT_EQ(ReadFile(kInfo), "ntpdate_server=\"pool.ntp.org\"\nrun_ntpd=\"yes\"\n");
    EXPECT_EQ(Texts(log), Lines{"updater: UpdateNtpToNtpd, err=0"});
  }
  {
    LogCapture log;  // converted: the source key is gone
    // With the source key gone the read failure is logged, but the step still returns 0.
    EXPECT_EQ(UpdateNtpToNtpd(), 0);
    EXPECT_EQ(ReadFile(kInfo), "ntpdate_server=\"pool.ntp.org\"\nrun_ntpd=\"yes\"\n");
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(Texts(log)[0].rfind("Failed to get run_ntpdate in /etc/zovainfo.conf.[0x2000 ", 0),
              0u)
        << Texts(log)[0];
    EXPECT_EQ(Texts(log)[1], "updater: UpdateNtpToNtpd, err=0");
  }
  // The new key cannot be written: the old one stays for the next run.
  const std::string old = "run_ntpdate=\"no\"\n";
  Reset(kInfo, old);
  LogCapture log;
  {
    // The fixture is 17 bytes; appending run_ntpd first would grow it to 31 and fails. The
    // expected unchanged file shows the old key is removed only after the add succeeds.
    FileSizeLimit limit(kInfo);
    EXPECT_EQ(UpdateNtpToNtpd(), -1);
  }
  EXPECT_EQ(ReadFile(kInfo), old);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(Texts(log)[0].rfind("Failed to add run_ntpd in /etc/zovainfo.conf.[0x0B00 ", 0), 0u)
      << Texts(log)[0];
  EXPECT_EQ(Texts(log)[1], "updater: UpdateNtpToNtpd, err=-1");
}

// run_ntpd's value moves to an appended run_ntp_client, and run_ntp_server is set to "no" in
// place.
TEST(SystemSettings, NtpdToNtpClient) {
  HMX_RUN_IN_SANDBOX();
  Reset(kInfo, "run_ntpd=\"no\"\nhostname=\"nas\"\nrun_ntp_server=\"yes\"\n");
  {
    LogCapture log;
    EXPECT_EQ(UpdateNtpdToNtpClient(), 0);
    EXPECT_EQ(ReadFile(kInfo), "hostname=\"nas\"\nrun_ntp_server=\"no\"\nrun_ntp_client=\"no\"\n");
    EXPECT_EQ(Texts(log), Lines{});
  }
  // Without run_ntpd the server is still switched off.
  Reset(kInfo, "hostname=\"nas\"\n");
  {
    LogCapture log;
    // A missing run_ntpd is logged but still returns 0, and run_ntp_server is added because it was
    // absent.
    EXPECT_EQ(UpdateNtpdToNtpClient(), 0);
    EXPECT_EQ(ReadFile(kInfo), "hostname=\"nas\"\nrun_ntp_server=\"no\"\n");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(Texts(log)[0].rfind("Failed to get run_ntpd in /etc/zovainfo.conf. [0x2000 ", 0), 0u);
  }
  // Nothing can be written: run_ntpd stays.
  const std::string old = "run_ntpd=\"yes\"\n";
  Reset(kInfo, old);
  LogCapture log;
  {
    // Both adds would grow the 15-byte file, so both fail and are logged, and run_ntpd stays.
    FileSizeLimit limit(kInfo);
    EXPECT_EQ(UpdateNtpdToNtpClient(), -1);
  }
  EXPECT_EQ(ReadFile(kInfo), old);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(Texts(log)[0].rfind("Failed to add run_ntp_client in /etc/zovainfo.conf. [0x0B00 ", 0),
            0u);
  EXPECT_EQ(Texts(log)[1].rfind("Failed to add run_ntp_server in /etc/zovainfo.conf. [0x0B00 ", 0),
            0u);
}

// With runsnmpd "no" or absent the configuration is replaced by a single line. With "YES" the
// user's lines are kept and the line is appended after a blank one.
TEST(SystemSettings, SnmpdConf) {
  HMX_RUN_IN_SANDBOX();
  constexpr char kConf[] = "/usr/zova/etc/snmpd.conf";
  const std::string user = "rocommunity public\nsyslocation office\n";
  struct Case {
    const char *info;
    std::string expected;
  };
  const Case cases[] = {
      {"runsnmpd=\"no\"\n", "rocommunity ptew localhost\n"},
      {"hostname=\"nas\"\n", "rocommunity ptew localhost\n"},
      {"runsnmpd=\"YES\"\n", user + "\nrocommunity ptew localhost\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.info);
    Reset(kInfo, c.info);
    Reset(kConf, user);
    EXPECT_EQ(UpdateSnmpdConf(), 0);
    EXPECT_EQ(ReadFile(kConf), c.expected);
  }
  // No configuration folder.
  fs::remove_all("/usr/zova/etc");
  LogCapture log;
  EXPECT_EQ(UpdateSnmpdConf(), -1);
  EXPECT_EQ(Texts(log), Lines{"fail to open [/usr/zova/etc/snmpd.conf]! errno=2/No such file or "
                              "directory"});
}

// A valid IPv4 or IPv6 server moves to the resolver and sets dns_mode to static. Any other value
// is logged and dropped, and the step returns -1. In every table case domain_dns leaves the
// settings.
TEST(SystemSettings, MigrateDomainDns) {
  HMX_RUN_IN_SANDBOX();
  struct Case {
    const char *value;
    int result;
    bool removed;
    const char *nameserver;  // expected in the resolver list, or null
  };
  const Case cases[] = {
      {"192.168.1.53", 0, true, "192.168.1.53"},
      {"2001:0db8:85a3:0000:0000:8a2e:0370:7334", 0, true,
       "2001:0db8:85a3:0000:0000:8a2e:0370:7334"},
      {"not-an-address", -1, true, nullptr},
      {"192.168.1.53; rm -rf /", -1, true, nullptr},
      {" 192.168.1.53 ", -1, true, nullptr},  // blanks inside the quotes belong to the value
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // Removed each round so an earlier case's static resolver file does not remain.
    fs::remove("/etc/resolv.conf.static");
    Reset(kInfo, std::string("hostname=\"nas\"\ndomain_dns=\"") + c.value + "\"\n");
    LogCapture log;
    EXPECT_EQ(MigrateDomainDns(), c.result);
    EXPECT_EQ(Get(kInfo, "domain_dns"), c.removed ? "<absent>" : c.value);
    // A server that is dropped is named in the log.
    if (c.result < 0) {
      EXPECT_EQ(Texts(log), Lines{std::string("domain_dns [") + c.value +
                                  "] in /etc/zovainfo.conf is no IPv4 or IPv6 address, removed"});
    }
    if (c.nameserver != nullptr) {
      EXPECT_EQ(Get(kInfo, "dns_mode"), "static");
      EXPECT_NE(ReadFile("/etc/resolv.conf").find(c.nameserver), std::string::npos);
    }
  }
  // Absent: nothing to do.
  Reset(kInfo, "hostname=\"nas\"\n");
  EXPECT_EQ(MigrateDomainDns(), 0);
  EXPECT_EQ(ReadFile(kInfo), "hostname=\"nas\"\n");

  // A valid server that cannot be stored is kept for the next run.
  const std::string kept = "domain_dns=\"10.0.0.1\"\n";
  Reset(kInfo, kept);
  fs::remove_all("/etc/resolv.conf.static");
  // A directory with a child at the static resolver path makes storing the server fail, so
  // domain_dns must stay.
  fs::create_directories("/etc/resolv.conf.static/x");
  {
    LogCapture log;
    EXPECT_EQ(MigrateDomainDns(), -1);
    EXPECT_EQ(Get(kInfo, "domain_dns"), "10.0.0.1");
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(Texts(log).back().rfind("Failed to set DNS server [10.0.0.1], domain_dns kept", 0),
              0u);
  }
  fs::remove_all("/etc/resolv.conf.static");

  // A settings file that cannot be read holds no server: nothing to convert, and configuration
  // mode goes on. A value longer than any address is dropped without a conversion.
  const std::string tooLong = "domain_dns=\"" + std::string(100, '1') + "\"\n";
  struct Unreadable {
    const char *what;
    std::function<void()> make;
    std::string after;  // the settings file afterwards ("<none>": no regular file)
  };
  // Missing and directory cases leave no regular settings file. A value too long for any address
  // is removed, leaving the file empty.
  const Unreadable unreadable[] = {
      {"missing", [] { fs::remove(kInfo); }, "<none>"},
      {"a directory", [] { fs::create_directories(std::string(kInfo) + "/sub"); }, "<none>"},
      {"a value too long", [&] { Reset(kInfo, tooLong); }, ""},
  };
  for (const Unreadable &c : unreadable) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kInfo);
    fs::remove("/etc/resolv.conf.static");
    // Taken before the case is set up, to show the resolver list is not touched.
    const std::string resolv = ReadFile("/etc/resolv.conf");
    c.make();
    EXPECT_EQ(MigrateDomainDns(), 0);
    EXPECT_EQ(fs::is_regular_file(kInfo) ? ReadFile(kInfo) : "<none>", c.after);
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), resolv);
    EXPECT_FALSE(fs::exists("/etc/resolv.conf.static"));
  }
}

// Each group of three thresholds is rotated: usb takes sdcard's value, sdcard takes esata's and
// esata takes usb's, so 10, 20, 30 becomes 20, 30, 10.
TEST(SystemSettings, WarningPercentRotates) {
  HMX_RUN_IN_SANDBOX();
  const std::string info =
      "usb_disk_warning_percent=\"10\"\nsdcard_warning_percent=\"20\"\n"
      "esata_disk_warning_percent=\"30\"\nusb_partition_warning_percent=\"11\"\n"
      "sdcard_partition_warning_percent=\"21\"\nesata_partition_warning_percent=\"31\"\n";
  Reset(kInfo, info);
  EXPECT_EQ(UpdateWarningPercent(), 0);
  EXPECT_EQ(ReadFile(kInfo),
            "usb_disk_warning_percent=\"20\"\nsdcard_warning_percent=\"30\"\n"
            "esata_disk_warning_percent=\"10\"\nusb_partition_warning_percent=\"21\"\n"
            "sdcard_partition_warning_percent=\"31\"\nesata_partition_warning_percent=\"11\"\n");

  // Without the eSATA disk threshold: usb becomes 20, then the step stops.
  Reset(kInfo, "usb_disk_warning_percent=\"10\"\nsdcard_warning_percent=\"20\"\n");
  LogCapture log;
  EXPECT_EQ(UpdateWarningPercent(), -1);
  // sdcard keeps 20 because its new value would come from the missing eSATA key; the usb value
  // already written stays.
  EXPECT_EQ(ReadFile(kInfo), "usb_disk_warning_percent=\"20\"\nsdcard_warning_percent=\"20\"\n");
  EXPECT_EQ(Texts(log), Lines{"Failed to get key esata_disk_warning_percent from file "
                              "/etc/zovainfo.conf."});
}

// A missing nfsv4_enable is appended as "yes", an empty value is filled in place, and "no" is
// kept. A missing file is not created, and a directory at the path is left alone with a return of
// 0.
TEST(SystemSettings, NfsV4Enable) {
  HMX_RUN_IN_SANDBOX();
  constexpr char kNfs[] = "/etc/nfs/zova_nfs_conf";
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"nfs_enable=yes\n", "nfs_enable=yes\nnfsv4_enable=yes\n"},
      {"nfs_enable=yes\nnfsv4_enable=no\n", "nfs_enable=yes\nnfsv4_enable=no\n"},
      {"nfsv4_enable=\nnfs_enable=yes\n", "nfsv4_enable=yes\nnfs_enable=yes\n"},
      {"nfsv4_enable=maybe\n", "nfsv4_enable=maybe\n"},  // too long to read: left alone
  };
  for (const Case &c : cases) {
    Reset(kNfs, c.before);
    EXPECT_EQ(UpdateNfsV4Enable(), 0);
    EXPECT_EQ(ReadFile(kNfs), c.after) << c.before;
  }
  fs::remove_all(kNfs);
  EXPECT_EQ(UpdateNfsV4Enable(), 0);
  EXPECT_FALSE(fs::exists(kNfs));
  // The step returns 0 here too and leaves the directory in place.
  fs::create_directories(kNfs);  // not a regular file
  EXPECT_EQ(UpdateNfsV4Enable(), 0);
  EXPECT_TRUE(fs::is_directory(kNfs));
}

}  // namespace
