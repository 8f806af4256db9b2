// The promise of every file writer of the project, checked from outside with strace's fault
// injection: when a step of writing the new content fails (write, fsync, fchown, fchmod, close,
// rename or link of the temporary file; the write or fsync of an append; the write of the
// progress record), the writer fails with its documented code, the target is byte-identical (or
// still absent) and no temporary file is left in its folder.
//
// One row per writer of the core library, the system library and the updater. The writers of
// fixed system files run on an appliance (the whole test does).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc/error.h"
#include "sandbox.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

constexpr const char kStrace[] = "/usr/bin/strace";
constexpr const char kTraced[] = "openat,write,pwrite64,fsync,fchown,fchmod,close,rename,link";
constexpr int kWrite = ERR_WRITE_FAILED;
constexpr int kRename = ERR_RENAME_FAILED;

// How a writer changes its file, and so which of its calls are disturbed.
enum class Kind {
  kReplace,  // temporary file, then rename over the target
  kCreate,   // temporary file, then link to the (missing) target
  kAppend,   // write and fsync at the end of the target
  kRecord,   // write over the start of the target (the progress record)
};

struct Fault {
  const char *syscall;
  const char *error;
};

std::vector<Fault> FaultsOf(Kind kind) {
  switch (kind) {
    case Kind::kReplace:
      return {{"write", "ENOSPC"}, {"fsync", "EIO"}, {"fchown", "EPERM"},
              {"fchmod", "EPERM"}, {"close", "EIO"}, {"rename", "EXDEV"}};
    case Kind::kCreate:
      return {{"write", "ENOSPC"}, {"fsync", "EIO"}, {"fchown", "EPERM"},
              {"fchmod", "EPERM"}, {"close", "EIO"}, {"link", "EXDEV"}};
    case Kind::kAppend:
      return {{"pwrite64", "ENOSPC"}, {"fsync", "EIO"}};
    case Kind::kRecord:
      return {{"pwrite64", "ENOSPC"}};
  }
  return {};
}

struct Writer {
  const char *name;    // the row
  const char *mode;    // writer_driver's WRITER
  const char *target;  // a fixed system file, or null: "target" in a scratch folder
  const char *before;  // the target's content before each run; null: absent
  Kind kind;
  // The documented codes, in the order of FaultsOf(kind); empty: ERR_WRITE_FAILED for every
  // step but the rename or link, ERR_RENAME_FAILED for that.
  std::vector<int> codes = {};
  const char *temp = nullptr;  // a fixed temporary name (else "<target>.XXXXXX")
  std::function<void(const std::string &target)> prepare = nullptr;  // other files of the run
  bool writesNothing = false;  // the new content is empty: there is no write to disturb
};

void Put(const std::string &path, const std::string &content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, content);
}

void Settings(const std::string &content) { Put("/etc/zovainfo.conf", content); }

std::vector<Writer> Writers() {
  const std::vector<int> allOpen(6, ERR_OPEN_FAILED);
  return {
      // The core library.
      {"key-value", "kv", nullptr, "a=1\nb=old\nc=3\n", Kind::kReplace},
      {"key-value (new file)", "kv", nullptr, nullptr, Kind::kCreate},
      {"section", "section", nullptr, "[t]\n\tb=1\n[s]\n\ta=1\n\tb=old\n# note\n", Kind::kReplace},
      {"section (fixed temporary name)",
       "section-tmp",
       nullptr,
       "[t]\n\tb=1\n[s]\n\ta=1\n\tb=old\n# note\n",
       Kind::kReplace,
       {},
       nullptr},
      {"section (added)", "section-add", nullptr, "[s]\n\ta=1\n", Kind::kAppend},
      {"line", "line", nullptr, "a=1\nb=old\nc=3\n", Kind::kReplace},
      {"line (appended)", "line-add", nullptr, "a=1\nb=2", Kind::kAppend},
      {"line (new file)", "line-add", nullptr, nullptr, Kind::kCreate},
      {"pid file", "pid-file", nullptr, "123\n", Kind::kReplace},
      {"error log (append)", "log-append", nullptr, "earlier line\n", Kind::kAppend},
      {"error log (clear)",
       "log-clear",
       nullptr,
       "earlier line\n",
       Kind::kReplace,
       {},
       nullptr,
       nullptr,
       true},
      {"settings snapshot",
       "settings-snapshot",
       "/tmp/hostname",
       "old",
       Kind::kReplace,
       {},
       "/tmp/hostname.tmp",
       [](const std::string &) { Settings("hostname=\"nas\"\n"); }},
      // The system library.
      {"static resolver list",
       "dns-list",
       "/etc/resolv.conf.static",
       nullptr,
       Kind::kReplace,
       {},
       nullptr,
       [](const std::string &) { Settings("dns_mode=\"auto\"\n"); }},
      {"DHCP server files", "dhcp-files", "/etc/dhcpd/dhcpd-eth1-lan.info", "enable=\"no\"\n",
       Kind::kReplace, allOpen},
      {"interface file",
       "interface-file",
       "/etc/sysconfig/network-scripts/ifcfg-eth0",
       "DEVICE=eth0\nTYPE=bridge\n",
       Kind::kReplace,
       {},
       nullptr,
       [](const std::string &target) { Put(target + ".saved", "DEVICE=eth0\nTYPE=bridge\n"); }},
      {"cipher key", "cipher-key", "/usr/zova/etc/.strcrypt.key", nullptr, Kind::kCreate,
       std::vector<int>(6, kWrite)},
      {"crontab", "crontab", "/etc/crontab", "SHELL=/bin/sh\n", Kind::kReplace},
      {"zone file", "zone", "/etc/localtime", "old zone", Kind::kReplace,
       std::vector<int>(6, 0x8000), nullptr,
       [](const std::string &) {
         Put("/usr/share/zoneinfo/Timezone/Tokyo", ReadFile("/usr/share/zoneinfo/Asia/Tokyo"));
         Put("/usr/share/zoneinfo/Timezone/tzlist", "Tokyo=JST-9\n");
         Settings("timezone=\"Taipei\"\n");
       }},
      {"clock file",
       "zone",
       "/etc/sysconfig/clock",
       "ZONE=Timezone/Taipei\nUTC=true\n",
       Kind::kReplace,
       {},
       "/etc/sysconfig/clock.tmp",
       [](const std::string &) {
         Put("/usr/share/zoneinfo/Timezone/Tokyo", ReadFile("/usr/share/zoneinfo/Asia/Tokyo"));
         Put("/usr/share/zoneinfo/Timezone/tzlist", "Tokyo=JST-9\n");
         Settings("timezone=\"Taipei\"\n");
       }},
      // The updater.
      {"progress record", "progress", "/tmp/update.progress", "A:10:      ", Kind::kRecord, {3}},
      {"message file", "message", "/tmp/update.message", "extramsg=\"old\"\n", Kind::kReplace},
      {"checksum list line",
       "checksum-line",
       nullptr,
       "a zImage old\nb rd.gz\n",
       Kind::kReplace,
       {},
       nullptr,
       [](const std::string &target) { WriteFile(target + ".src", "1 2 zImage 3 4\n"); }},
      {"SNMP configuration",
       "snmpd-conf",
       "/usr/zova/etc/snmpd.conf",
       "rocommunity public\n",
       Kind::kReplace,
       {},
       nullptr,
       [](const std::string &) { Settings("runsnmpd=\"no\"\n"); }},
      {"SNMP configuration (agent on)",
       "snmpd-conf",
       "/usr/zova/etc/snmpd.conf",
       "rocommunity public\n",
       Kind::kAppend,
       {},
       nullptr,
       [](const std::string &) { Settings("runsnmpd=\"yes\"\n"); }},
      {"package status",
       "dpkg-status",
       "/var/lib/dpkg/status",
       "Package: x\n",
       Kind::kReplace,
       {},
       nullptr,
       nullptr,
       true},
      {"host name file",
       "hostname",
       "/etc/hostname",
       "old-host\n",
       Kind::kReplace,
       {},
       nullptr,
       [](const std::string &) { Put("/etc/sysconfig/network", "HOSTNAME=nas-7\n"); }},
      {"Samba password file", "smbpasswd", "/usr/zova/etc/private/smbpasswd",
       "nobody:99:X:Y:[U          ]:LCT-00000000:\nadmin:1024:X:Y:[U          ]:LCT-00000000:\n",
       Kind::kReplace},
      // The step logs a failure and goes on (its result is 0 whatever happens).
      {"crontab (migration)", "crond-conf", "/etc/crontab",
       "0 1 * * * root /usr/bin/vacuumdb -a\n0 2 * * * root /bin/true\n", Kind::kReplace,
       std::vector<int>(6, 0)},
  };
}

int CodeFor(const Writer &w, size_t fault) {
  if (!w.codes.empty()) return w.codes[std::min(fault, w.codes.size() - 1)];
  if (w.kind == Kind::kReplace || w.kind == Kind::kCreate) return fault == 5 ? kRename : kWrite;
  return kWrite;
}

// Runs the driver under strace with the given options; returns the driver's exit status.
int RunTraced(const std::vector<std::string> &straceArgs, const char *mode,
              const std::string &target) {
  // Without -f: only the driver is traced and disturbed. strace counts each process's calls
  // apart, and some writers run other programs (mkdir, cp) on the way.
  std::vector<std::string> args = {kStrace, "-qq"};
  args.insert(args.end(), straceArgs.begin(), straceArgs.end());
  args.insert(args.end(), {HMX_WRITER_DRIVER, mode, target});
  return hmx::test::RunUnderTracer(std::move(args));
}

struct Call {
  std::string name;
  std::string args;
  long result;
};

std::vector<Call> ParseTrace(const std::string &path) {
  static const std::regex kLine(R"(^(\w+)\((.*)\)\s+=\s+(-?\d+))");
  std::vector<Call> calls;
  std::ifstream in(path);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, kLine)) calls.push_back({m[1], m[2], std::stol(m[3])});
  }
  return calls;
}

std::string FirstPath(const std::string &args) {
  size_t start = args.find('"');
  if (start == std::string::npos) return {};
  return args.substr(start + 1, args.find('"', start + 1) - start - 1);
}

// The number (from 1, counting only calls of that name, as strace's when= does) of the call
// `name` that works on the file being written: the temporary file of the target (or `temp`),
// or the target itself for appends and the record. 0 when there is none.
int CallNumber(const std::vector<Call> &calls, const std::string &name, const std::string &target,
               const char *temp, Kind kind) {
  const bool onTarget = kind == Kind::kAppend || kind == Kind::kRecord;
  std::string file;  // the file whose calls count
  if (onTarget) file = target;
  std::vector<std::string> fds(4096);  // descriptor -> path, while open
  int number = 0;
  for (const Call &c : calls) {
    if (c.name == "openat" && c.result >= 0 && c.result < 4096) {
      std::string path = FirstPath(c.args);
      if (!onTarget && file.empty() && c.args.find("O_EXCL") != std::string::npos &&
          (temp != nullptr ? path == temp : path.rfind(target + ".", 0) == 0)) {
        file = path;
      }
      fds[static_cast<size_t>(c.result)] = path;
    }
    if (c.name != name) {
      if (c.name == "close") {
        long fd = std::strtol(c.args.c_str(), nullptr, 10);
        if (fd >= 0 && fd < 4096) fds[static_cast<size_t>(fd)].clear();
      }
      continue;
    }
    ++number;
    bool hit;
    if (name == "rename" || name == "link") {
      hit = !file.empty() && FirstPath(c.args) == file;
    } else {
      long fd = std::strtol(c.args.c_str(), nullptr, 10);
      hit = fd >= 0 && fd < 4096 && !file.empty() && fds[static_cast<size_t>(fd)] == file;
    }
    if (hit) return number;
    if (name == "close") {
      long fd = std::strtol(c.args.c_str(), nullptr, 10);
      if (fd >= 0 && fd < 4096) fds[static_cast<size_t>(fd)].clear();
    }
  }
  return 0;
}

std::vector<std::string> Listing(const std::string &dir) { return TempDir::ListOf(dir); }

TEST(WriterFaults, EveryWriterLeavesItsTargetIdenticalAndNoTemporaryFile) {
  HMX_RUN_IN_SANDBOX();
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace not installed";
  TempDir scratch;
  const std::string trace = scratch.Path("trace");
  for (const Writer &w : Writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    const std::string target = w.target != nullptr ? w.target : dir.Path("target");
    const std::string folder = std::filesystem::path(target).parent_path().string();
    auto reset = [&] {
      std::filesystem::create_directories(folder);
      if (w.before != nullptr) {
        WriteFile(target, w.before);
      } else {
        unlink(target.c_str());
      }
      if (w.prepare) w.prepare(target);
    };
    // A plain trace first, to find which call of each kind works on the file being written
    // (the dynamic loader's calls count too). It is the second run: the first one may make
    // what every later run finds made (the lock files).
    for (int run = 0; run < 2; ++run) {
      reset();
      ASSERT_EQ(RunTraced({"-o", trace, "-e", std::string("trace=") + kTraced}, w.mode, target), 0);
    }
    const std::vector<Call> calls = ParseTrace(trace);
    const std::vector<Fault> faults = FaultsOf(w.kind);
    for (size_t i = 0; i < faults.size(); ++i) {
      const Fault &f = faults[i];
      SCOPED_TRACE(std::string("failed ") + f.syscall);
      if (w.writesNothing && std::string(f.syscall) == "write") continue;
      const int number = CallNumber(calls, f.syscall, target, w.temp, w.kind);
      ASSERT_GT(number, 0) << "no " << f.syscall << " on the file being written";
      reset();
      const std::vector<std::string> listed = Listing(folder);
      std::string inject = std::string("inject=") + f.syscall + ":error=" + f.error +
                           ":when=" + std::to_string(number);
      int status =
          RunTraced({"-o", "/dev/null", "-e", std::string("trace=") + f.syscall, "-e", inject},
                    w.mode, target);
      const int code = CodeFor(w, i);
      EXPECT_EQ(status, w.kind == Kind::kRecord ? code : code >> 8);
      if (w.before != nullptr) {
        EXPECT_EQ(ReadFile(target), w.before);
      } else {
        EXPECT_NE(access(target.c_str(), F_OK), 0) << "created";
      }
      EXPECT_EQ(Listing(folder), listed);
    }
  }
}

}  // namespace
