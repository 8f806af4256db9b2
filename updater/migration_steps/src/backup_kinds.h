// The kinds of backup task and what belongs to each: configuration file, program, the command
// format of a task (applied to the program and the task's section name), and the application
// and action texts of the scheduled task that runs it.
#pragma once

namespace hmx::migration_steps {

inline constexpr char kLocalBkpConf[] = "/etc/zovalocalbkp.conf";
inline constexpr char kNetBkpConf[] = "/etc/zovanetbkp.conf";
inline constexpr char kS3BkpConf[] = "/etc/zovanetbkps3.conf";
inline constexpr char kLunBkpConf[] = "/usr/zova/etc/lunbkp/lunbkptask.conf";

// Task sections are written with this format.
inline constexpr char kTaskEntryFormat[] = "\t%s=\"%s\"\n";

struct BackupKind {
  int kind;  // 0 local, 1 network, 2 cloud (S3), 3 local LUN, 4 network LUN
  const char *conf;
  const char *program;
  const char *format;
  const char *app;
  const char *action;
};

inline constexpr BackupKind kBackupKinds[] = {
    {0, kLocalBkpConf, "/usr/zova/bin/zovalocalbkp", "%s -a \"%s\"",
     "ZOVA.QWD.BackupApp.LocalBackup", "#tree:leaf_usbbkp#"},
    {1, kNetBkpConf, "/usr/zova/bin/zovanetbkp", "%s -a \"%s\"", "ZOVA.QWD.BackupApp.NetBackup",
     "#netbackup:netbkp_subject#"},
    {2, kS3BkpConf, "/usr/zova/bin/zovanetbkps3", "%s --s3add \"%s\"",
     "ZOVA.QWD.BackupApp.S3Backup", "#netbackup:netbkp_s3_main_subject#"},
    {3, kLunBkpConf, "/usr/zova/bin/zovalunbkp", "%s --eq \"%s\"", "ZOVA.QWD.BackupApp.LUNBackup",
     "#lunbkp:local_lunbkp#"},
    {4, kLunBkpConf, "/usr/zova/bin/zovalunbkp", "%s --eq \"%s\"", "ZOVA.QWD.BackupApp.LUNBackup",
     "#lunbkp:net_lunbkp#"},
};

}  // namespace hmx::migration_steps
