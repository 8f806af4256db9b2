// Migration steps of the SMS notification and dynamic-DNS files, each run inside an appliance
// from an old release's files.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "migration_steps/migrate_steps.h"
#include "qlibc/file_section.h"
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
using hmx::test::ErrorAndInfoTexts;
using hmx::test::Reset;

// The SMS settings file and the dynamic-DNS settings file that the steps below rewrite.
constexpr char kSms[] = "/usr/zova/etc/zovasms.conf";
constexpr char kDdns[] = "/etc/ddns.conf";

// Reads a key through the same section reader as the steps; any failure becomes "<absent>", so a
// missing key compares as a distinct string.
std::string Value(const char *file, const char *section, const char *key) {
  char buf[4096] = {};
  return QLIBCFileGetSectionValue(file, section, key, buf, sizeof buf) == 0 ? buf : "<absent>";
}

// The stored form of a secret: the whole cipher text in Base64.
std::string Encrypt(const std::string &plain) {
  char out[4096] = {};
  // A failed EXPECT is recorded, but the helper still returns whatever ended up in out.
  EXPECT_EQ(QLIBCryptSzEncrypt(plain.c_str(), out, sizeof out), 0);
  return out;
}

// This undoes Encrypt: the Base64 text is decoded to n cipher bytes, and ZOVAStrCrypt must turn
// them into exactly n plain bytes. Text that is not Base64 yields "<not base64>", so a value that
// was never encrypted shows up in the comparison.
std::string Decrypt(const std::string &stored) {
  char cipher[4096] = {};
  int n = ZOVAEncodingBase64Decode(stored.c_str(), cipher, sizeof cipher);
  if (n < 0) return "<not base64>";
  char plain[4096] = {};
  EXPECT_EQ(ZOVAStrCrypt(cipher, n, plain, sizeof plain), n);
  // The result uses n as its length instead of stopping at the first zero byte.
  return std::string(plain, static_cast<size_t>(n));
}

// A section's lines, whatever their order.
Lines Sorted(const std::string &text) {
  Lines lines;
  size_t pos = 0;
  // Splits on newlines; a final line without a newline is still taken, a trailing newline adds no
  // empty line, and "a\nb" gives "a" and "b".
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The step rewrites an already encrypted SMS password in the current form; the test checks that it
// still decrypts to the plain text.
TEST(SmsPassEncrypt, StoresThePasswordInTheCurrentForm) {
  HMX_RUN_IN_SANDBOX();
  fs::create_directories("/usr/zova/etc");  // the cipher's key file is made there
  const std::string stored = Encrypt("Sms-Pa55");
  Reset(kSms, "[zovasms]\n\tserver=\"clickatell\"\n\tpasswd=\"" + stored +
                  "\"\n\tuser=\"smsuser\"\n[clickatell]\n\turl=\"https://x\"\n");
  LogCapture log;
  EXPECT_EQ(UpdateSmsPassEncrypt(), 0);
  EXPECT_EQ(ErrorAndInfoTexts(log), Lines{});
  EXPECT_EQ(Decrypt(Value(kSms, "zovasms", "passwd")), "Sms-Pa55");
  // The section is written back in the quoted form, the other sections as they were.
  const std::string text = ReadFile(kSms);
  ASSERT_EQ(text.rfind("[zovasms]\n", 0), 0u);
  const size_t next = text.find("[clickatell]");
  // 10 is the length of "[zovasms]\n". The rewritten section's lines have lost their leading tab
  // and may come in any order.
  EXPECT_EQ(Sorted(text.substr(10, next - 10)),
            (Lines{"passwd=\"" + stored + "\"", "server=\"clickatell\"", "user=\"smsuser\""}));
  EXPECT_EQ(text.substr(next), "[clickatell]\n\turl=\"https://x\"\n");
  // Again: the same password, the same file.
  EXPECT_EQ(UpdateSmsPassEncrypt(), 0);
  // A second run must leave every byte in place.
  EXPECT_EQ(ReadFile(kSms), text);
}

// A missing file, no passwd key, or a passwd only in another section gives 0 with no message; a
// value that cannot be decoded gives -1 with one message. In every case the file stays as it was.
TEST(SmsPassEncrypt, LeavesWhatItCannotConvert) {
  HMX_RUN_IN_SANDBOX();
  struct Case {
    std::string contents;  // empty: no file
    int result;
    Lines messages;
  };
  const Case cases[] = {
      {"", 0, {}},
      {"[zovasms]\n\tserver=\"clickatell\"\n", 0, {}},
      {"[Orange]\n\tpasswd=\"AAAA\"\n", 0, {}},
      {"[zovasms]\n\tpasswd=\"not base64!\"\n", -1, {"ZOVAEncodingBase64Decode failed"}},
      // Longer than the 4095-byte buffer: cut, it is no Base64 any more.
      {"[zovasms]\n\tpasswd=\"" + std::string(5002, 'Q') + "==\"\n",
       -1,
       {"ZOVAEncodingBase64Decode failed"}},
  };
  for (const Case &c : cases) {
    // remove_all also succeeds when the file is missing, so each case starts clean.
    fs::remove_all(kSms);
    if (!c.contents.empty()) Reset(kSms, c.contents);
    LogCapture log;
    EXPECT_EQ(UpdateSmsPassEncrypt(), c.result) << c.contents.substr(0, 40);
    EXPECT_EQ(ErrorAndInfoTexts(log), c.messages);
    if (c.contents.empty()) {
      EXPECT_FALSE(fs::exists(kSms));
    } else {
      EXPECT_EQ(ReadFile(kSms), c.contents);
    }
  }
}

// Orange is retired: its section is removed, the provider becomes clickatell, SMS is switched off,
// user and password are emptied, and the phone number is kept.
TEST(SmsProvider, RetiresOrange) {
  HMX_RUN_IN_SANDBOX();
  const std::string orange =
      "[zovasms]\n\tsms_enable=\"yes\"\n\tserver=\"Orange\"\n\tuser=\"u\"\n\tpasswd=\"p\"\n"
      "\tphone1=\"+31600000000\"\n[Orange]\n\turl=\"https://orange\"\n\tapi_id=\"7\"\n"
      "[clickatell]\n\turl=\"https://click\"\n";
  Reset(kSms, orange);
  LogCapture log;
  EXPECT_EQ(UpdateSmsProvider(), 0);
  EXPECT_EQ(ErrorAndInfoTexts(log), Lines{});
  const std::string text = ReadFile(kSms);
  EXPECT_EQ(text.find("[Orange]"), std::string::npos) << text;
  const size_t click = text.find("[clickatell]");
  // 10 is again the header length; in this step the lines keep their leading tab.
  EXPECT_EQ(Sorted(text.substr(10, click - 10)),
            (Lines{"\tpasswd=\"\"", "\tphone1=\"+31600000000\"", "\tserver=\"clickatell\"",
                   "\tsms_enable=\"no\"", "\tuser=\"\""}));
  // Converted: the provider is no longer Orange, nothing changes.
  EXPECT_EQ(UpdateSmsProvider(), 0);
  EXPECT_EQ(ReadFile(kSms), text);

  // Another provider keeps its settings; only the Orange section goes.
  Reset(kSms, "[zovasms]\n\tserver=\"orange\"\n[Orange]\n\turl=\"x\"\n");
  EXPECT_EQ(UpdateSmsProvider(), 0);
  EXPECT_EQ(ReadFile(kSms), "[zovasms]\n\tserver=\"orange\"\n");
}

// The step removes [Orange] first and reads zovasms/server after that: a missing file fails at the
// removal, and a missing server fails after the section is already gone, as checked at the end of
// the loop.
TEST(SmsProvider, FailsWithoutItsFileOrSection) {
  HMX_RUN_IN_SANDBOX();
  fs::remove_all(kSms);
  fs::create_directories("/usr/zova/etc");
  LogCapture log;
  EXPECT_EQ(UpdateSmsProvider(), -1);
  ASSERT_EQ(ErrorAndInfoTexts(log).size(), 1u);
  EXPECT_EQ(ErrorAndInfoTexts(log)[0].rfind("Failed to remove section [Orange] from "
                                            "/usr/zova/etc/zovasms.conf[0x0900 ",
                                            0),
            0u)
      << ErrorAndInfoTexts(log)[0];
  for (const char *contents :
       {"[Orange]\n\turl=\"x\"\n[other]\n\tserver=\"Orange\"\n", "[zovasms]\n\tuser=\"u\"\n"}) {
    Reset(kSms, contents);
    LogCapture again;
    EXPECT_EQ(UpdateSmsProvider(), -1);
    ASSERT_EQ(ErrorAndInfoTexts(again).size(), 1u);
    EXPECT_EQ(
        ErrorAndInfoTexts(again)[0].rfind("Failed to get section value [server] from zovasms in "
                                          "/usr/zova/etc/zovasms.conf[",
                                          0),
        0u)
        << ErrorAndInfoTexts(again)[0];
    EXPECT_EQ(ReadFile(kSms).find("[Orange]"), std::string::npos);
  }
}

// enable_heartbeat in [Zovatech] becomes yes in place; [NoIP] stays first and hostname is kept.
TEST(DDNSConfHeartbeat, SwitchesTheHeartbeatOnForZovatech) {
  HMX_RUN_IN_SANDBOX();
  Reset(kDdns,
        "[NoIP]\n\tpasswd=x\n[Zovatech]\n\tprovider=Zovatech\n\tenable_heartbeat=no\n"
        "\thostname=nas.zovaddns.net\n");
  EXPECT_EQ(UpdateDDNSConfHeartbeat(), 0);
  const std::string text = ReadFile(kDdns);
  EXPECT_EQ(text.rfind("[NoIP]\n\tpasswd=x\n[Zovatech]\n", 0), 0u) << text;
  EXPECT_EQ(Value(kDdns, "Zovatech", "enable_heartbeat"), "yes");
  EXPECT_EQ(Value(kDdns, "Zovatech", "hostname"), "nas.zovaddns.net");
  EXPECT_EQ(UpdateDDNSConfHeartbeat(), 0);
  EXPECT_EQ(ReadFile(kDdns), text);
  // No Zovatech account, an empty one, no file: nothing to switch on.
  for (const char *contents : {"[NoIP]\n\tpasswd=x\n", "[Zovatech]\n[NoIP]\n\tpasswd=x\n", ""}) {
    fs::remove_all(kDdns);
    // Empty contents stand for no file at all, and the file must then still be absent afterwards.
    if (*contents != '\0') Reset(kDdns, contents);
    EXPECT_EQ(UpdateDDNSConfHeartbeat(), 0);
    if (*contents != '\0') {
      EXPECT_EQ(ReadFile(kDdns), contents);
    } else {
      EXPECT_FALSE(fs::exists(kDdns));
    }
  }
}

// [DNSPod.com] becomes [DNSPod.cn] and its provider value changes with it; the renamed section
// ends up after [NoIP], and a single message is logged at info priority.
TEST(DDNSConfDNSPod, RenamesTheProviderSection) {
  HMX_RUN_IN_SANDBOX();
  Reset(kDdns,
        "[DNSPod.com]\n\tprovider=DNSPod.com\n\thostname=home.example.cn\n\tpasswd=pod\n"
        "[NoIP]\n\tpasswd=n0ip\n");
  LogCapture log;
  EXPECT_EQ(UpdateDDNSConfDNSPod(), 0);
  EXPECT_EQ(ErrorAndInfoTexts(log), Lines{"UpdateDDNSConfDNSPod for DNSPod.cn Success\n"});
  EXPECT_EQ(log.Priorities(), std::vector<int>{LOG_INFO});
  const std::string text = ReadFile(kDdns);
  EXPECT_EQ(text.rfind("[NoIP]\n\tpasswd=n0ip\n[DNSPod.cn]\n", 0), 0u) << text;
  // 12 is the length of "[DNSPod.cn]\n"; the keys are compared in any order.
  EXPECT_EQ(Sorted(text.substr(text.find("[DNSPod.cn]\n") + 12)),
            (Lines{"\thostname=home.example.cn", "\tpasswd=pod", "\tprovider=DNSPod.cn"}));
  // Renamed: nothing more to do.
  EXPECT_EQ(UpdateDDNSConfDNSPod(), 0);
  EXPECT_EQ(ReadFile(kDdns), text);

  // Both sections, an empty [DNSPod.cn], no [DNSPod.com], an empty one, no file: left alone.
  for (const char *contents :
       {"[DNSPod.cn]\n\tprovider=DNSPod.cn\n[DNSPod.com]\n\tprovider=DNSPod.com\n",
        "[DNSPod.cn]\n[DNSPod.com]\n\tprovider=DNSPod.com\n\tpasswd=keep\n", "[NoIP]\n\tpasswd=x\n",
        "[DNSPod.com]\n[NoIP]\n\tpasswd=x\n", ""}) {
    fs::remove_all(kDdns);
    if (*contents != '\0') Reset(kDdns, contents);
    LogCapture quiet;
    EXPECT_EQ(UpdateDDNSConfDNSPod(), 0);
    EXPECT_EQ(ErrorAndInfoTexts(quiet), Lines{});
    if (*contents != '\0') {
      EXPECT_EQ(ReadFile(kDdns), contents);
    }
  }
}

// The step encrypts passwd in every section whose name is a provider's. A value too long once
// encrypted, or a section name that belongs to no provider, is skipped, and sections without
// passwd are left alone.
TEST(DDNSConfPasswd, EncryptsEachProvidersPassword) {
  HMX_RUN_IN_SANDBOX();
  fs::create_directories("/usr/zova/etc");  // the cipher's key file is made there
  const std::string longPass(140, 'p');
  const std::string before =
      "[Zovatech]\n\tprovider=Zovatech\n\tpasswd=dd-secret\n"
      "[NoIP]\n\tpasswd=n0ip\n"
      "[NoPassword]\n\tprovider=x\n"
      "[LongPassword]\n\tpasswd=" +
      longPass +
      "\n"
      "[AProviderNameTooLong]\n\tpasswd=stays\n"
      "[Zovatech]\n\tpasswd=second\n";
  Reset(kDdns, before);
  LogCapture log;
  EXPECT_EQ(UpdateDDNSConfPasswd(), 0);
  EXPECT_EQ(ErrorAndInfoTexts(log), Lines{});
  EXPECT_EQ(Decrypt(Value(kDdns, "Zovatech", "passwd")), "dd-secret");
  EXPECT_EQ(Decrypt(Value(kDdns, "NoIP", "passwd")), "n0ip");
  EXPECT_EQ(Value(kDdns, "NoPassword", "passwd"), "<absent>");
  // Too long once encrypted, a name that is no provider's: stored as they were.
  EXPECT_EQ(Value(kDdns, "LongPassword", "passwd"), longPass);
  EXPECT_EQ(Value(kDdns, "AProviderNameTooLong", "passwd"), "stays");
  // A repeated section is encrypted once: every copy gets the first one's keys.
  const std::string text = ReadFile(kDdns);
  EXPECT_EQ(text.find("second"), std::string::npos) << text;
  const std::string zovatech = Value(kDdns, "Zovatech", "passwd");
  // Finding the encrypted value again after its first place shows that both [Zovatech] copies
  // carry it.
  EXPECT_NE(text.find(zovatech, text.find(zovatech) + 1), std::string::npos) << text;

  // Each run encrypts again (the stored form gives no sign of an earlier run).
  EXPECT_EQ(UpdateDDNSConfPasswd(), 0);
  // Decrypting twice yields the plain text, so the second run encrypted the already encrypted
  // value once more.
  EXPECT_EQ(Decrypt(Decrypt(Value(kDdns, "NoIP", "passwd"))), "n0ip");

  // Without the file the step returns 0 and creates none.
  fs::remove(kDdns);
  EXPECT_EQ(UpdateDDNSConfPasswd(), 0);
  EXPECT_FALSE(fs::exists(kDdns));
}

}  // namespace
