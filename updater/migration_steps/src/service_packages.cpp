// Migration steps of the services' own files: the web server's intermediate certificate and
// alternative-port sites, the mail server's old configuration, the IPsec programs and the
// OpenVPN client profiles. Every program runs from an argument vector: no shell reads a path.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "hmx/unique.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "qlibc/file_line.h"
#include "qlibc/proc.h"

namespace {

constexpr const char kSrc[] = "updater_lib";

constexpr char kMkdir[] = "/bin/mkdir";
constexpr char kCp[] = "/bin/cp";
constexpr char kRm[] = "/bin/rm";
constexpr char kMv[] = "/bin/mv";
constexpr char kBusybox[] = "/bin/busybox";

constexpr char kServerCaCert[] = "/usr/zova/apache/conf/server-ca.crt";
constexpr char kInterCertDir[] = "/usr/zova/etc/ssl/ssl.intercrt";
constexpr char kInterCert[] = "/usr/zova/etc/ssl/ssl.intercrt/server-ca.crt";

constexpr char kSitesAvailable[] = "/usr/zova/etc/sites-available";
constexpr char kSitesEnabled[] = "/usr/zova/etc/sites-enabled";

constexpr char kMailBackupDir[] = "/usr/zova/etc/packages/MailServer/OldConf";
constexpr char kMailBackupTarget[] = "/usr/zova/etc/packages/MailServer/OldConf/";

constexpr char kVpnClientDir[] = "/usr/zova/etc/zovavpnclient/openvpn";
constexpr char kVpnDownPlugin[] =
    "/lib/openvpn/openvpn-down-root.so /usr/zova/etc.defaults/zovavpnclient/scripts/ip-down";
// Longest profile path the step works on.
constexpr std::size_t kVpnPathMax = 99;

bool Exists(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

bool IsRegularFile(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs a program with up to three arguments and says whether it ended with status 0.
struct Command {
  const char *program;
  const char *args[3];

  bool Run() const { return QLIBCProcExec(program, args[0], args[1], args[2], nullptr) == 0; }
};

// Removes a path that is there (the removal of nothing changes nothing).
void RemoveTree(const char *path) {
  struct stat st {};
  if (lstat(path, &st) == 0 || errno != ENOENT) Command{kRm, {"-rf", path, nullptr}}.Run();
}

// The IPsec folder's place in the maker's tree: the old copy goes once the new one exists, else
// the old one moves there.
void MoveIpsecDir(const char *newDir, const char *oldDir) {
  if (IsDirectory(newDir)) {
    RemoveTree(oldDir);
  } else if (IsDirectory(oldDir)) {
    Command{kMv, {oldDir, newDir, nullptr}}.Run();
  }
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The regular files of a folder (by their directory entry: links and folders are left out).
bool RegularEntries(const char *dir, std::vector<std::string> &names) {
  // Closed also when a name cannot be kept for want of memory.
  hmx::DirPtr d(opendir(dir));
  if (d == nullptr) return false;
  while (dirent *e = readdir(d.get())) {
    if (e->d_type == DT_REG) names.emplace_back(e->d_name);
  }
  return true;
}

}  // namespace

extern "C" {

int UpdateSSLInterCert(void) {
  if (!IsRegularFile(kServerCaCert)) return 0;
  // The messages show each command as a shell would read it.
  struct Step {
    Command command;
    const char *text;
  };
  for (const Step &step : {Step{{kMkdir, {"-p", kInterCertDir, nullptr}},
                                "/bin/mkdir -p /usr/zova/etc/ssl/ssl.intercrt"},
                           Step{{kCp, {kServerCaCert, kInterCert, nullptr}},
                                "/bin/cp /usr/zova/apache/conf/server-ca.crt "
                                "'/usr/zova/etc/ssl/ssl.intercrt/server-ca.crt'"}}) {
    if (!step.command.Run()) {
      const int err = errno;
      QLIBI_LOG("%s:%d %s failed.(errno:%d/%m)", step.text, err);
      return -1;
    }
  }
  Command{kRm, {kServerCaCert, nullptr, nullptr}}.Run();
  return 0;
}

int UpdateApacheAltPortConf(void) {
  if (!Exists(kSitesAvailable) && !Exists(kSitesEnabled)) return 0;
  // sed turns the "\n" of the replacement into a line break.
  static const char *const kArgv[] = {
      kBusybox,
      "find",
      kSitesAvailable,
      kSitesEnabled,
      "-type",
      "f",
      "-name",
      "*.alt_port*",
      "-exec",
      "sed",
      "-i",
      "s/RewriteEngine on/RewriteEngine on\\nRewriteOptions Inherit/g",
      "{}",
      ";",
      nullptr};
  if (QLIBCProcExecv(kBusybox, const_cast<char *const *>(kArgv), 1) != 0)
    QLIBI_LOG("%s:%d Fail to UpdateApacheAltPortConf");
  return 0;
}

int BackupMailServerConf(void) {
  if (!Command{kMkdir, {"-p", kMailBackupDir, nullptr}}.Run())
    QLIBI_LOG("%s:%d backup aliases failed.");
  struct Backup {
    const char *source;
    const char *name;
    const char *failure;
  };
  for (const Backup &b :
       {Backup{"/usr/zova/mailvane/etc/aliases", "aliases", "%s:%d backup aliases failed."},
        Backup{"/usr/zova/mailvane/etc/main.cf", "main.cf", "%s:%d backup main.cf failed."},
        Backup{"/usr/zova/mailvane/etc/master.cf", "master.cf", "%s:%d backup master.cf failed."},
        Backup{"/usr/zova/mailvane/etc/dovecot.conf", "dovecot.conf",
               "%s:%d backup dovecot.conf failed."}}) {
    // Copied under a temporary name and renamed: a copy cut short (a full disk) never takes the
    // backup's name, where the mail server would take it for the old configuration, and never
    // replaces a whole copy of an earlier run.
    char copy[128];
    char temp[sizeof copy + 4];
    std::snprintf(copy, sizeof copy, "%s%s", kMailBackupTarget, b.name);
    std::snprintf(temp, sizeof temp, "%s.tmp", copy);
    unlink(temp);
    if (!Command{kCp, {b.source, temp, nullptr}}.Run() || rename(temp, copy) != 0) {
      unlink(temp);
      QLIBILog(LOG_ERR, b.failure, kSrc, __LINE__);
    }
  }
  return 0;
}

int UpdateIPsecDirs(void) {
  static constexpr char kNewProgram[] = "/usr/sbin/ipsec";
  static constexpr char kOldProgram[] = "/usr/local/sbin/ipsec";
  static constexpr char kIpsecDir[] = "/usr/zova/ipsec";
  if (IsRegularFile(kNewProgram)) {
    RemoveTree(kOldProgram);
  } else if (IsRegularFile(kOldProgram)) {
    Command{kMv, {kOldProgram, kNewProgram, nullptr}}.Run();
  }
  if (!IsDirectory(kIpsecDir)) Command{kMkdir, {"-p", kIpsecDir, nullptr}}.Run();
  MoveIpsecDir("/usr/zova/ipsec/lib", "/usr/local/lib/ipsec");
  MoveIpsecDir("/usr/zova/ipsec/libexec", "/usr/local/libexec/ipsec");
  return 0;
}

int UpdateOpenVPNClientConf(void) {
  return hmx::Boundary(kSrc, __LINE__, [] {
    std::vector<std::string> names;
    if (!RegularEntries(kVpnClientDir, names)) {
      QLIBI_LOG("%s:%d Fail to open folder (%s) (%m)", kVpnClientDir);
      return 0;
    }
    for (const std::string &name : names) {
      const std::string path = std::string(kVpnClientDir) + "/" + name;
      // A path cut to fit would name another file.
      if (path.size() > kVpnPathMax) continue;
      if (StartsWith(name, "ovpn_") && EndsWith(name, ".conf")) {
        if (QLIBCFileSetKeyValue(path.c_str(), "plugin", kVpnDownPlugin, nullptr) < 0)
          QLIBI_LOG("%s:%d Failed to Set key %s to file %s.", "plugin", path.c_str());
      } else if (StartsWith(name, "client_o")) {
        const std::string line = std::string("plugin ") + kVpnDownPlugin;
        if (QLIBCFileSetLine(path.c_str(), "plugin", line.c_str(), 0) < 0)
          QLIBI_LOG("%s:%d Failed to Set line to file %s.", path.c_str());
      }
    }
    return 0;
  });
}

}  // extern "C"
