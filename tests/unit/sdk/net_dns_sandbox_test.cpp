// The DNS resolver setter: static lists, the DNS mode and the installation of
// "/etc/resolv.conf", checked through the C library's resolver. Every test runs inside the
// appliance sandbox.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <resolv.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "qlibc/szlist.h"
#include "sandbox.h"
#include "test_util.h"
#include "zovasdk/net.h"
#include "zovasdk/net_service.h"

namespace {

using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::WriteFile;

const char kOldResolv[] = "nameserver 203.0.113.1\n";

// Uses lstat, so the path itself is tested and a symlink counts as present even when its target is
// missing.
bool Exists(const char *path) {
  struct stat st {};
  return lstat(path, &st) == 0;
}

// Reads dns_mode from the settings file into a 32-byte buffer. A result of zero or below gives an
// empty string, so a test can tell "no mode" apart from a stored mode.
std::string DnsMode() {
  char buf[32] = {};
  if (QLIBCFileGetKeyValue("/etc/zovainfo.conf", "dns_mode", buf, sizeof(buf), 0) <= 0) return "";
  return buf;
}

// Substring match over every captured line; it stops at the first hit.
bool LogHas(const LogCapture &log, const std::string &text) {
  for (const auto &l : log.Lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The nameservers that the C library's resolver reads from "/etc/resolv.conf".
std::vector<std::string> ResolverServers() {
  // res_ninit parses "/etc/resolv.conf" the way real lookups do. A failure comes back as one
  // marker element, so the vector comparison in a test fails with a readable value instead of an
  // empty list.
  struct __res_state st {};
  std::vector<std::string> out;
  if (res_ninit(&st) != 0) return {"<res_ninit failed>"};
  for (int i = 0; i < st.nscount; ++i) {
    char text[INET6_ADDRSTRLEN] = {};
    // IPv4 servers sit in nsaddr_list. For IPv6 servers glibc keeps the address in the
    // _u._ext.nsaddrs extension array, so the family picks the source. An entry that gives no text
    // still adds an empty string, which keeps the size equal to nscount.
    if (st.nsaddr_list[i].sin_family == AF_INET) {
      inet_ntop(AF_INET, &st.nsaddr_list[i].sin_addr, text, sizeof(text));
    } else if (st._u._ext.nsaddrs[i] != nullptr) {
      inet_ntop(AF_INET6, &st._u._ext.nsaddrs[i]->sin6_addr, text, sizeof(text));
    }
    out.emplace_back(text);
  }
  // Frees what res_ninit allocated, including the extension addresses.
  res_nclose(&st);
  return out;
}

// Returns all that getent printed on stdout, or an empty string if popen fails. The exit status is
// not checked, so a failed lookup shows only as missing text.
std::string Getent(const std::string &name) {
  std::string out;
  FILE *p = popen(("getent ahosts " + name).c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A child process that lives until the object goes; stands in for a daemon.
class Child {
 public:
  // With argv: runs it; without: stays a copy of this program named `comm`.
  explicit Child(const char *comm, std::vector<std::string> argv = {}) {
    // Only the child enters this branch. The parent keeps just the pid; if fork fails, pid_ stays
    // negative and the destructor does nothing.
    pid_ = fork();
    if (pid_ == 0) {
      // argv is handed to /bin/sh as its argument vector, so argv[0] is what the process shows.
      // With {"/sbin/dhcpcd", "-c", "sleep 60; exit 0"} the shell runs the sleep, while
      // "/proc/<pid>/cmdline" begins with "/sbin/dhcpcd". On this path comm is not applied.
      if (!argv.empty()) {
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execv("/bin/sh", args.data());
        // _exit keeps the child from running the parent's atexit handlers or flushing stdio
        // buffers it copied from the parent.
        _exit(127);
      }
      // Sets the name shown in "/proc/<pid>/comm", e.g. "pppd", so a name check on this pid
      // matches the copy.
      prctl(PR_SET_NAME, comm);
      for (;;) pause();
    }
  }
  ~Child() {
    if (pid_ > 0) {
      // SIGKILL cannot be caught. waitpid then reaps the child, so no zombie is left to pass a
      // later check that the pid is alive.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and reap the same pid twice.
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Seeds the three files the DNS code reads: the old server list, a hosts file whose nas-peer entry
// lets a test prove local names still resolve, and settings with dns_mode "auto".
void Appliance(hmx::test::Sandbox &sb) {
  sb.RootFile("/etc/resolv.conf", kOldResolv);
  sb.RootFile("/etc/hosts", "127.0.0.1\tlocalhost\n192.0.2.10\tnas-peer\n");
  sb.RootFile("/etc/zovainfo.conf", "hostname=\"nas\"\ndns_mode=\"auto\"\n");
}

TEST(NetDnsSet, InstallsOneServerThatTheResolverReads) {
  hmx::test::Sandbox sb;
  Appliance(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  LogCapture log;
  ASSERT_EQ(net_dns_set("192.0.2.53"), 0);
  // One line per server, with a tab between the keyword and the address.
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver\t192.0.2.53\n");
  struct stat st {};
  ASSERT_EQ(stat("/etc/resolv.conf", &st), 0);
  // Masks off the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(DnsMode(), "static");
  // The static list is consumed, the backup removed.
  EXPECT_FALSE(Exists("/etc/resolv.conf.static"));
  EXPECT_FALSE(Exists("/etc/resolv.conf.update"));
  // Only the dns_mode value changes; the hostname line and the key order stay as they were.
  EXPECT_EQ(ReadFile("/etc/zovainfo.conf"), "hostname=\"nas\"\ndns_mode=\"static\"\n");
  // The C library reads the server and still resolves names of "/etc/hosts".
  EXPECT_EQ(ResolverServers(), std::vector<std::string>{"192.0.2.53"});
  EXPECT_NE(Getent("nas-peer").find("192.0.2.10"), std::string::npos);
  // The network services heard of the change.
  EXPECT_TRUE(LogHas(log, "action 4 requested"));
  // The same message format that the NetService test at the end checks on the service stubs
  // directly.
  EXPECT_TRUE(LogHas(log, "event 0x40000 with argument 4"));
}

TEST(NetDnsListSet, WritesEveryServerInOrderIPv4AndIPv6) {
  hmx::test::Sandbox sb;
  Appliance(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  ASSERT_EQ(unlink("/etc/resolv.conf"), 0);  // none before: the list is installed all the same
  SzList *list = QLIBCSzListAlloc(0);
  // Mixes both address families, and the order must survive into the file and into the resolver.
  for (const char *s : {"192.0.2.1", "2001:db8::53", "198.51.100.7"}) QLIBCSzListPush(&list, s);
  ASSERT_EQ(net_dns_list_set(list), 0);
  QLIBCSzListFree(list);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"),
            "nameserver\t192.0.2.1\nnameserver\t2001:db8::53\nnameserver\t198.51.100.7\n");
  // The IPv6 entry is read back through the extension-array branch of ResolverServers.
  EXPECT_EQ(ResolverServers(),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::53", "198.51.100.7"}));
  EXPECT_FALSE(Exists("/etc/resolv.conf.update"));
}

TEST(NetDnsListSet, AnEntryThatIsNoAddressChangesNothing) {
  hmx::test::Sandbox sb;
  Appliance(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // Snapshot of the settings; after all the refused calls the file must be byte-identical.
  const std::string info = ReadFile("/etc/zovainfo.conf");
  // Each string fails as a nameserver address. They include a line break that would add a second
  // nameserver line, shell syntax, a host name, a path, the short and hex dotted forms that
  // inet_aton accepts, and an IPv6 address with a zone suffix.
  const char *const bad[] = {"",
                             "8.8.8.8; reboot",
                             "8.8.8.8\nnameserver 6.6.6.6",
                             "dns.example",
                             "../../etc/passwd",
                             "1.2.3",
                             "0x8.8.8.8",
                             "fe80::1%eth0",
                             "$(reboot)"};
  for (const char *entry : bad) {
    SzList *list = QLIBCSzListAlloc(0);
    // A valid entry goes first, proving that one bad entry rejects the whole list.
    QLIBCSzListPush(&list, "192.0.2.1");
    QLIBCSzListPush(&list, entry);
    // Clears the error, so the check below sees only the code set by this call.
    QLIBCErrorSet(0);
    EXPECT_EQ(net_dns_list_set(list), -1) << entry;
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT) << entry;
    QLIBCSzListFree(list);
    // The single-server call must refuse the same strings.
    EXPECT_EQ(net_dns_set(entry), -1) << entry;
  }
  SzList *empty = QLIBCSzListAlloc(0);
  EXPECT_EQ(net_dns_list_set(empty), -1);
  QLIBCSzListFree(empty);
  EXPECT_EQ(net_dns_list_set(nullptr), -1);
  EXPECT_EQ(net_dns_set(nullptr), -1);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOldResolv);
  EXPECT_EQ(ReadFile("/etc/zovainfo.conf"), info);
  EXPECT_FALSE(Exists("/etc/resolv.conf.static"));
  // Any name in "/etc" beginning "resolv.conf." counts as a left-over work file, including
  // ".update" and any temporary name.
  std::vector<std::string> stray;
  for (const auto &e : std::filesystem::directory_iterator("/etc"))
    if (e.path().filename().string().rfind("resolv.conf.", 0) == 0) stray.push_back(e.path());
  EXPECT_TRUE(stray.empty()) << stray.front();
}

// The static list that net_dns_list_set writes is consumed by the one update it asks for, also
// when the DNS mode cannot be written: left behind, a later update would install it.
TEST(NetDnsListSet, AFailedModeWriteStillConsumesTheList) {
  hmx::test::Sandbox sb;
  Appliance(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // The settings file cannot be rewritten (a folder stands in its place).
  ASSERT_EQ(unlink("/etc/zovainfo.conf"), 0);
  ASSERT_EQ(mkdir("/etc/zovainfo.conf", 0755), 0);
  // Even though the call fails, the list file must be gone and the resolver file unchanged.
  EXPECT_EQ(net_dns_set("192.0.2.53"), -1);
  EXPECT_FALSE(Exists("/etc/resolv.conf.static"));
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOldResolv);
  // A later update with the mode "static" has nothing left to install.
  ASSERT_EQ(rmdir("/etc/zovainfo.conf"), 0);
  WriteFile("/etc/zovainfo.conf", "dns_mode=\"static\"\n");
  // The update succeeds with nothing to install, so the old file remains.
  EXPECT_EQ(net_dns_update(), 0);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOldResolv);
}

TEST(NetDnsModeSet, AcceptsOnlyStaticAndAuto) {
  hmx::test::Sandbox sb;
  Appliance(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  LogCapture log;
  EXPECT_EQ(net_dns_mode_set(nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  // The null call logs exactly one line, which names the failed check.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("Invaild Argument (((void *)0) != szMode)=[0]"), std::string::npos);
  // The match is exact and case-sensitive: "Static" and "auto\n" are refused.
  for (const char *mode : {"", "dhcp", "Static", "auto\n"}) {
    EXPECT_EQ(net_dns_mode_set(mode), -1) << mode;
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  }
  // None of the refused calls changed the stored mode.
  EXPECT_EQ(DnsMode(), "auto");
  // "static" without a list installs nothing.
  EXPECT_EQ(net_dns_mode_set("static"), 0);
  EXPECT_EQ(DnsMode(), "static");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOldResolv);
}

TEST(NetDnsUpdate, EqualFilesAreLeftAlone) {
  hmx::test::Sandbox sb;
  Appliance(sb);
  sb.RootFile("/etc/resolv.conf", "nameserver\t192.0.2.53\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  struct stat before {};
  ASSERT_EQ(stat("/etc/resolv.conf", &before), 0);
  LogCapture log;
  ASSERT_EQ(net_dns_set("192.0.2.53"), 0);
  struct stat after {};
  ASSERT_EQ(stat("/etc/resolv.conf", &after), 0);
  // An unchanged inode shows the file was not replaced; installing a new file would give a new
  // inode.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(Exists("/etc/resolv.conf.static"));
  // No service is notified when nothing changed.
  EXPECT_FALSE(LogHas(log, "action 4"));
}

TEST(NetDnsUpdate, AutoModeTakesTheRunningClientsList) {
  hmx::test::Sandbox sb;
  Appliance(sb);
  sb.RootFile("/etc/dhcpc/resolv.conf", "nameserver 198.51.100.1\n");
  sb.RootFile("/etc/ppp/resolv.conf.pppoe", "nameserver 198.51.100.99\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // No DHCP client and no PPPoE connection: the client's stale list is dropped.
  ASSERT_EQ(net_dns_update(), 0);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOldResolv);
  EXPECT_FALSE(Exists("/etc/dhcpc/resolv.conf"));

  // Recreated because the previous update removed it.
  WriteFile("/etc/dhcpc/resolv.conf", "nameserver 198.51.100.1\n");
  {
    Child dhcpcd("sh", {"/sbin/dhcpcd", "-c", "sleep 60; exit 0"});
    // Polls up to 200 × 5 ms = 1 s until exec has run; before that, the forked copy still shows
    // this test program's command line.
    for (int i = 0;
         i < 200 &&
         ReadFile("/proc/" + std::to_string(dhcpcd.pid()) + "/cmdline").rfind("/sbin/dhcpcd", 0) !=
             0;
         ++i)
      usleep(5000);
    ASSERT_EQ(net_dns_update(), 0);
    // Copied as is, keeping the space separator instead of a tab.
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 198.51.100.1\n");
    EXPECT_EQ(ResolverServers(), std::vector<std::string>{"198.51.100.1"});

    // A PPPoE connection wins over the DHCP client.
    Child pppd("pppd");
    WriteFile(ZOVA_PPPOE_PID_FILE, std::to_string(pppd.pid()) + "\n");
    // The name is set by prctl in the child after fork, so it may not be visible at once; this
    // polls up to 1 s.
    for (int i = 0; i < 200 && ZOVAPPPoEIsConnected() == 0; ++i) usleep(5000);
    ASSERT_EQ(ZOVAPPPoEIsConnected(), 1);
    ASSERT_EQ(net_dns_update(), 0);
    // With both clients running, the PPPoE list is installed.
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 198.51.100.99\n");
  }
  // A pid file naming a process that is no PPP daemon is no connection.
  WriteFile(ZOVA_PPPOE_PID_FILE, std::to_string(getpid()) + "\n");
  EXPECT_EQ(ZOVAPPPoEIsConnected(), 0);
  // With no pid file at all the answer is also 0.
  unlink(ZOVA_PPPOE_PID_FILE);
  EXPECT_EQ(ZOVAPPPoEIsConnected(), 0);
}

TEST(NetDnsUpdate, LockHeldElsewhereFailsWithoutTouchingTheResolver) {
  hmx::test::Sandbox sb;
  Appliance(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  ASSERT_EQ(mkdir("/tmp/lock", 0777), 0);
  // This is the lock file the update takes; the parent opens it so the child inherits the
  // descriptor.
  int fd = open("/tmp/lock/lock_host", O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  int ready[2];
  // The pipe lets the parent wait until the child actually holds the lock.
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    // flock belongs to the open file description shared across fork, so the lock stays when the
    // parent closes its descriptor. A fresh open by net_dns_set then conflicts with it.
    flock(fd, LOCK_EX);
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(fd);
  LogCapture log;
  EXPECT_EQ(net_dns_set("192.0.2.53"), -1);  // after the 5 s of retries
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // Only the prefix of the logged error code is matched.
  EXPECT_TRUE(LogHas(log, "QLIBCFileLock failed.[0x0400"));
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOldResolv);
  EXPECT_FALSE(Exists("/etc/resolv.conf.update"));
  EXPECT_FALSE(Exists("/etc/resolv.conf.static"));
  EXPECT_FALSE(LogHas(log, "action 4"));
}

TEST(NetDnsUpdate, AFailedCopyPutsTheOldFileBack) {
  hmx::test::Sandbox sb;
  Appliance(sb);
  // A fake cp that empties the resolver file and then fails. An unchanged file afterwards proves
  // the old content was restored, not merely left alone.
  sb.RootFile("/usr/bin/cp", "#!/bin/sh\n: > /etc/resolv.conf\nexit 1\n", 0755);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  LogCapture log;
  EXPECT_EQ(net_dns_set("192.0.2.53"), -1);
  // The exact error code the failed copy must set.
  EXPECT_EQ(QLIBCErrorGet(), 0x3B00);
  EXPECT_TRUE(LogHas(log, "copy /etc/resolv.conf form /etc/resolv.conf.static failed"));
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOldResolv);
  EXPECT_FALSE(Exists("/etc/resolv.conf.update"));
  EXPECT_FALSE(Exists("/etc/resolv.conf.static"));
  EXPECT_FALSE(LogHas(log, "action 4"));
  // With no file before, nothing half-copied stays.
  ASSERT_EQ(unlink("/etc/resolv.conf"), 0);
  EXPECT_EQ(net_dns_set("192.0.2.53"), -1);
  EXPECT_FALSE(Exists("/etc/resolv.conf"));
}

// Runs outside the sandbox. Each stub call logs one line, in call order.
TEST(NetService, DaemonControlAndDispatcherRecordWhatTheyWereAsked) {
  LogCapture log;
  EXPECT_EQ(ZOVADDNSDaemonCtl(7), 0);
  EXPECT_EQ(ZOVANetServiceDispatch(0x40000, 4), 0);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_NE(log.Lines()[0].find("net_service:"), std::string::npos);
  EXPECT_NE(log.Lines()[0].find("action 7"), std::string::npos);
  EXPECT_NE(log.Lines()[1].find("event 0x40000 with argument 4"), std::string::npos);
  // Only the first line's priority is checked.
  EXPECT_EQ(log.Priorities()[0], LOG_INFO);
}

}  // namespace
