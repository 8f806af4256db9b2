/* The field table of the scheduled-task record ZOVA_SCHED_TASK: the one place that names its
 * fields. The record (zovasched.h), its setters and getters (zovaschedsetter.h,
 * zovaschedgetter.h), the task file reader and writer, the defaults and the plug-in variables
 * are all generated from it.
 *
 * ZOVA_SCHED_TASK_FIELDS(X) calls X(kind, member, Name, key, size, stored, required, default,
 * plugin) once per field, in record order:
 *   kind      SINT signed 32-bit, UINT unsigned 32-bit, FLAG signed 32-bit 0 or 1, STATE and
 *             TYPE the two enumerations (ZOVA_SCHED_STATES, ZOVA_SCHED_TYPES), TEXT inline text,
 *             CTEXT inline text that the library computes (no setter);
 *   member    the record's member;
 *   Name      the accessor suffix: ZOVASchedTaskSet<Name>, ZOVASchedTaskGet<Name>;
 *   key       the key under which the field is stored in the task file;
 *   size      bytes of an inline text with its terminating zero (4 for the numbers);
 *   stored    1 when the field is written to the task file;
 *   required  1 when a task section without the key cannot be read;
 *   default   the value, as stored text, of a key missing from the task file;
 *   plugin    the name of the field's plug-in variables after "ORG_" (the stored task) and
 *             "NEW_" (the changed task), or "" for a field the plug-ins do not see.
 *
 * Plain C, usable from C programs. */
#ifndef ZOVASCHED_TASK_FIELDS_H
#define ZOVASCHED_TASK_FIELDS_H

/* clang-format off */
#define ZOVA_SCHED_TASK_FIELDS(X)                                                                                      \
  X(SINT,  backend,            Backend,            "backend",                4,     0, 0, "-1",                                "BACKEND") \
  X(SINT,  id,                 Id,                 "id",                     4,     1, 1, "-1",                                "TASK_ID") \
  X(UINT,  owner,              Owner,              "owner",                  4,     1, 0, "0",                                 "OWNER") \
  X(TEXT,  szName,             Name,               "name",                   4096,  1, 1, "",                                  "NAME") \
  X(CTEXT, szNextTriggerTime,  NextTriggerTime,    "next trigger time",      1024,  0, 0, "",                                  "") \
  X(STATE, state,              State,              "state",                  4,     1, 1, "enabled",                           "STATE") \
  X(TYPE,  type,               Type,               "type",                   4,     1, 1, "daily",                             "TYPE") \
  X(TEXT,  szWeek,             Week,               "week",                   8,     1, 0, "1111111",                           "WEEK") \
  X(UINT,  startYear,          StartYear,          "start year",             4,     1, 0, "2012",                              "YEAR") \
  X(UINT,  startMonth,         StartMonth,         "start month",            4,     1, 0, "1",                                 "MONTH") \
  X(UINT,  startDay,           StartDay,           "start day",              4,     1, 0, "1",                                 "DAY") \
  X(UINT,  runHour,            RunHour,            "run hour",               4,     1, 1, "0",                                 "HOUR") \
  X(UINT,  runMin,             RunMin,             "run min",                4,     1, 1, "0",                                 "MIN") \
  X(UINT,  repeatHour,         RepeatHour,         "repeat hour",            4,     1, 0, "0",                                 "REPEAT_HOUR") \
  X(UINT,  lastWorkHour,       LastWorkHour,       "last work hour",         4,     1, 0, "0",                                 "LAST_WORK_HOUR") \
  X(TEXT,  szEditDialog,       EditDialog,         "edit dialog",            1024,  1, 0, "ZOVA.QWD.TaskScheduler.EditDialog", "") \
  X(TEXT,  szEditForm,         EditForm,           "edit form",              1024,  1, 0, "",                                  "") \
  X(FLAG,  simpleEditForm,     SimpleEditForm,     "simple edit form",       4,     1, 0, "0",                                 "") \
  X(FLAG,  listable,           Listable,           "listable",               4,     1, 0, "1",                                 "") \
  X(FLAG,  canEditName,        CanEditName,        "can edit name",          4,     1, 0, "1",                                 "") \
  X(FLAG,  canEditOwner,       CanEditOwner,       "can edit owner",         4,     1, 0, "1",                                 "") \
  X(FLAG,  canRunAppSameTime,  CanRunAppSameTime,  "can run app same time",  4,     1, 0, "1",                                 "") \
  X(FLAG,  canRunTaskSameTime, CanRunTaskSameTime, "can run task same time", 4,     1, 0, "0",                                 "") \
  X(FLAG,  canRunFromUi,       CanRunFromUi,       "can run from ui",        4,     1, 0, "1",                                 "") \
  X(FLAG,  canDeleteFromUi,    CanDeleteFromUi,    "can delete from ui",     4,     1, 0, "1",                                 "") \
  X(FLAG,  canEditFromUi,      CanEditFromUi,      "can edit from ui",       4,     1, 0, "1",                                 "") \
  X(TEXT,  szApp,              App,                "app",                    1024,  1, 1, "",                                  "APP") \
  X(TEXT,  szAppName,          AppName,            "app name",               1024,  1, 1, "",                                  "") \
  X(TEXT,  szAppArgs,          AppArgs,            "app args",               8192,  1, 0, "",                                  "") \
  X(TEXT,  szAction,           Action,             "action",                 1024,  1, 1, "",                                  "") \
  X(TEXT,  szCmd,              Cmd,                "cmd",                    16384, 1, 1, "",                                  "")

/* The enumeration "type": Y(ID, Word, name, value); setters ZOVASchedTaskSetType<Word>, tests
 * ZOVASchedTaskIsType<Word>, constants ZOVA_SCHED_TYPE_<ID>. */
#define ZOVA_SCHED_TYPES(Y)            \
  Y(ONCE,    Once,    "once",    0)    \
  Y(DAILY,   Daily,   "daily",   1)    \
  Y(WEEKLY,  Weekly,  "weekly",  2)    \
  Y(MONTHLY, Monthly, "monthly", 3)    \
  Y(YEARLY,  Yearly,  "yearly",  4)

/* The enumeration "state": Y(ID, name, value); constants ZOVA_SCHED_STATE_<ID>. */
#define ZOVA_SCHED_STATES(Y)               \
  Y(DISABLED,    "disabled",   0)          \
  Y(ENABLED,     "enabled",    1)          \
  Y(NOT_EXISTED, "NotExisted", 2)
/* clang-format on */

#endif
