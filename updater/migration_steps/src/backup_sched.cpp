// Backup schedules: the crontab lines that older releases kept for each backup task become
// scheduled tasks of the task scheduler, linked to their task section by "schedule_id"; and the
// scheduled tasks of backup sections get the current command and run flags.
//
// A task's command runs through the shell. Its format quotes the section name in double quotes,
// which is safe for any name without a double quote, backslash, dollar sign, backquote or line
// break; a name with one of these is quoted in single quotes instead, so that it stays one word
// whatever it holds. The crontab lines of older releases are still found by the command as the
// format writes it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backup_kinds.h"
#include "hmx/boundary.h"
#include "hmx/log.h"
#include "hmx/process.h"
#include "hmx/szowner.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/error.h"
#include "qlibc/file_section.h"
#include "qlibc/file_util.h"
#include "steps_internal.h"
#include "task_record.h"
#include "zovasched/zovasched.h"
#include "zovasdk/lunbkp.h"
#include "zovasdk/schedule.h"

namespace {

using hmx::migration_steps::BackupKind;
using hmx::migration_steps::ErrFile;
using hmx::migration_steps::kBackupKinds;
using hmx::migration_steps::kLunBkpConf;
using hmx::migration_steps::kTaskEntryFormat;
using hmx::migration_steps::TaskPtr;
using hmx::migration_steps::WeekText;

constexpr const char kSrc[] = "updater_lib";
constexpr char kScheduleId[] = "schedule_id";
constexpr char kDestType[] = "dest_type";
constexpr size_t kCommandSize = 1024;

// The command as the format writes it (how older releases wrote it into the crontab).
std::string FormatCommand(const char *format, const char *program, const char *name) {
  char command[kCommandSize];
  std::snprintf(command, sizeof(command), format, program, name);
  return command;
}

bool SafeInDoubleQuotes(std::string_view name) {
  return name.find_first_of("\"\\$`\n\r") == std::string_view::npos;
}

// The command a task runs: the format's, or with the name in single quotes when double quotes
// would not keep it one word.
std::string TaskCommand(const char *format, const char *program, const char *name) {
  if (SafeInDoubleQuotes(name)) return FormatCommand(format, program, name);
  const std::string quoted = hmx::ShellQuote(name);
  std::string command = FormatCommand(format, program, quoted.c_str());
  // The format put the quoted name between double quotes: take those away again.
  const std::string wrapped = "\"" + quoted + "\"";
  const size_t at = command.rfind(wrapped);
  if (at != std::string::npos) command.replace(at, wrapped.size(), quoted);
  return command;
}

// A value of a section, or "" when absent.
std::string SectionValue(const char *conf, const char *section, const char *key) {
  char value[64] = {};
  if (QLIBCFileGetSectionValue(conf, section, key, value, sizeof(value)) != 0) return {};
  return value;
}

// A new task from the crontab schedule of a backup section. Logs and returns false on failure.
bool SaveNewTask(const BackupKind &kind, const char *section, const std::string &command,
                 const ZOVASCHEDULE &schedule, int32_t &id) {
  TaskPtr task(ZOVASchedTaskAlloc());
  if (!task) {
    QLIBI_LOG("%s:%d Failed to new task. [0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
              QLIBCErrorLineGet());
    return false;
  }
  ZOVA_SCHED_TASK *t = task.get();
  const std::string cmd = TaskCommand(kind.format, kind.program, section);
  int rc = ZOVASchedTaskSetId(t, -1) | ZOVASchedTaskSetCmd(t, cmd.c_str()) |
           ZOVASchedTaskSetState(t, 1) | ZOVASchedTaskSetName(t, section) |
           ZOVASchedTaskSetAppName(t, "#backup:app_name#") | ZOVASchedTaskSetApp(t, kind.app) |
           ZOVASchedTaskSetAction(t, kind.action) |
           ZOVASchedTaskSetWeek(t, WeekText(schedule.weekdays).c_str()) |
           ZOVASchedTaskSetTypeWeekly(t);
  if (schedule.firstHour > 0) rc |= ZOVASchedTaskSetRunHour(t, schedule.firstHour);
  if (schedule.minute > 0) rc |= ZOVASchedTaskSetRunMin(t, schedule.minute);
  if (schedule.lastHour > 0) rc |= ZOVASchedTaskSetLastWorkHour(t, schedule.lastHour);
  if (schedule.hourStep > 0) rc |= ZOVASchedTaskSetRepeatHour(t, schedule.hourStep);
  rc |= ZOVASchedTaskSetCanRunAppSameTime(t, 1) | ZOVASchedTaskSetCanRunTaskSameTime(t, 1) |
        ZOVASchedTaskSetCanRunFromUi(t, 0) | ZOVASchedTaskSetOwner(t, 0) |
        ZOVASchedTaskSetCanEditName(t, 0) | ZOVASchedTaskSetCanEditOwner(t, 0);
  if (rc != 0 || ZOVASchedTaskSave(t) < 0) {
    QLIBI_LOG("%s:%d Save task failed. [0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
              QLIBCErrorLineGet());
    return false;
  }
  if (ZOVASchedTaskGetId(&id, t) < 0) {
    QLIBI_LOG("%s:%d Get schedule id failed. [0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
              QLIBCErrorLineGet());
    return false;
  }
  // The crontab line goes only now that its task is saved.
  ZOVAScheduleRemove(command.c_str());
  return true;
}

// Converts one backup section: 0, or -1 after logging why.
int ConvertSection(const BackupKind &kind, const char *section) {
  const std::string command = FormatCommand(kind.format, kind.program, section);
  ZOVASCHEDULE schedule{};
  int32_t id = -1;
  if (ZOVAScheduleGet(command.c_str(), &schedule) == 1) {
    if (!SaveNewTask(kind, section, command, schedule, id)) return -1;
  } else {
    // No crontab line: a section linked to its task by an earlier run keeps the link.
    char value[32];
    if (QLIBCFileGetSectionValue(kind.conf, section, kScheduleId, value, sizeof(value)) == 0)
      return 0;
  }
  char idText[16];
  std::snprintf(idText, sizeof(idText), "%ld", static_cast<long>(id));
  if (QLIBCFileSetSectionValue(kind.conf, section, kScheduleId, idText, kTaskEntryFormat) != 0) {
    QLIBI_LOG("%s:%d QLIBCFileSetSectionValue() failed!! task=[%s], zovaerr=[0x%04X]", section,
              QLIBCErrorGet());
    return -1;
  }
  if (kind.kind >= 3) {
    const char *destType = kind.kind == 3 ? "0" : "1";
    if (SectionValue(kind.conf, section, kDestType) != destType &&
        QLIBCFileSetSectionValue(kind.conf, section, kDestType, destType, kTaskEntryFormat) != 0)
      QLIBI_LOG("%s:%d QLIBCFileSetSectionValue() failed!! task=[%s], zovaerr=[0x%04X]", section,
                QLIBCErrorGet());
  }
  return 0;
}

// The sections of a backup configuration file (none when it does not exist): -1 when the list
// cannot be made or read.
int ListSections(const char *conf, hmx::SzListOwner &names) {
  if (!names) return -1;
  if (!QLIBCFileExist(conf)) return 0;
  return QLIBCFileEnumSection(conf, names.addr()) < 0 ? -1 : 0;
}

int MoveSchedules() {
  for (const BackupKind &kind : kBackupKinds) {
    if (kind.kind >= 3) break;
    hmx::SzListOwner names(512);
    if (ListSections(kind.conf, names) < 0) return -1;
    for (int i = 0; i < names.count(); ++i)
      if (ConvertSection(kind, QLIBCSzListGet(names.get(), i)) < 0) return -1;
  }
  // LUN tasks: local (kind 3) or network (kind 4) by their configuration.
  hmx::SzListOwner names(512);
  if (ListSections(kLunBkpConf, names) < 0) return -1;
  for (int i = 0; i < names.count(); ++i) {
    const char *section = QLIBCSzListGet(names.get(), i);
    ZOVALUNBKPTASK config{};
    if (ZOVALunBkpTaskGet(section, &config) < 0) {
      QLIBI_LOG("%s:%d Failed to get task config, task = %s", section);
      continue;
    }
    const bool local = config.szServer[0] == '\0' && config.szIp[0] == '\0';
    if (ConvertSection(kBackupKinds[local ? 3 : 4], section) < 0) return -1;
  }
  return 0;
}

// Whether a stored task already has what UpdateBackupSchedSetting would set.
bool TaskIsCurrent(const ZOVA_SCHED_TASK *task, const std::string &cmd) {
  std::string stored(16384, '\0');
  int32_t appSame = 0, taskSame = 0;
  if (ZOVASchedTaskGetCmd(stored.data(), static_cast<int>(stored.size()), task) < 0 ||
      ZOVASchedTaskGetCanRunAppSameTime(&appSame, task) < 0 ||
      ZOVASchedTaskGetCanRunTaskSameTime(&taskSame, task) < 0)
    return false;
  return stored.c_str() == cmd && appSame == 1 && taskSame == 1;
}

int UpdateSchedSetting(const char *conf, const char *program, const char *format) {
  hmx::SzListOwner names(512);
  if (!names) {
    QLIBI_LOG("%s:%d Out of memory.");
    return -1;
  }
  if (!QLIBCFileExist(conf)) return 0;
  if (QLIBCFileEnumSection(conf, names.addr()) < 0) return -1;
  TaskPtr task;
  for (int i = 0; i < names.count(); ++i) {
    const char *section = QLIBCSzListGet(names.get(), i);
    const std::string idText = SectionValue(conf, section, kScheduleId);
    char *end = nullptr;
    const long id = std::strtol(idText.c_str(), &end, 10);
    if (idText.empty() || *end != '\0' || id <= 0 || id > INT32_MAX) continue;
    if (!task) {
      task.reset(ZOVASchedTaskAlloc());
      if (!task) {
        QLIBI_LOG("%s:%d Failed to malloc task");
        return -1;
      }
    }
    if (ZOVASchedTaskLoad(static_cast<int32_t>(id), task.get()) < 0) {
      QLIBI_LOG("%s:%d Failed to load schedule.");
      return -1;
    }
    const std::string cmd = TaskCommand(format, program, section);
    if (TaskIsCurrent(task.get(), cmd)) continue;  // stored as it would be saved
    if (ZOVASchedTaskSetCmd(task.get(), cmd.c_str()) < 0 ||
        ZOVASchedTaskSetCanRunAppSameTime(task.get(), 1) < 0 ||
        ZOVASchedTaskSetCanRunTaskSameTime(task.get(), 1) < 0 || ZOVASchedTaskSave(task.get()) < 0)
      QLIBI_LOG("%s:%d Save task failed. [0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
                QLIBCErrorLineGet());
  }
  return 0;
}

}  // namespace

extern "C" {

int MigrateBackupSchedToTask(void) {
  return hmx::Boundary(kSrc, __LINE__, [] { return MoveSchedules(); });
}

int UpdateBackupSchedSetting(const char *szConfFile, const char *szProgram,
                             const char *szCmdFormat) {
  if (szConfFile == nullptr || szProgram == nullptr || szCmdFormat == nullptr) {
    QLIBI_LOG_INVALID_ARG("NULL != szConfFile && NULL != szProgram && NULL != szCmdFormat", 0);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__,
                       [&] { return UpdateSchedSetting(szConfFile, szProgram, szCmdFormat); });
}

int UpdateBackupSchedules(void) {
  static constexpr const char *kFailures[] = {
      "%s:%d UpdateBackupSchedSetting() failed, local backup.",
      "%s:%d UpdateBackupSchedSetting() failed, network backup.",
      "%s:%d UpdateBackupSchedSetting() failed, s3 backup",
      "%s:%d UpdateBackupSchedSetting() failed, lun backup",
  };
  for (int i = 0; i < 4; ++i) {
    const BackupKind &kind = kBackupKinds[i];
    if (UpdateBackupSchedSetting(kind.conf, kind.program, kind.format) < 0)
      QLIBILog(LOG_ERR, kFailures[i], kSrc, __LINE__);
  }
  return 0;
}

}  // extern "C"
