/* The task scheduler library (libzovasched): scheduled-task records, their storage behind the
 * task backends, next trigger times, and the calendar date record.
 *
 * A task is one fixed-size record, ZOVA_SCHED_TASK, with all text inline; its fields are those of
 * the field table (task_fields.h) and are read and written through the generated accessors of
 * zovaschedsetter.h and zovaschedgetter.h (included here). Tasks live in backends: the ordinary
 * tasks of ZOVA_SCHED_BACKEND_SCHEDULE in the task file "/usr/zova/etc/scheduled_tasks" (read
 * from its working copy "/tmp/scheduled_tasks") and the system crontab, the power-on and
 * power-off times of ZOVA_SCHED_BACKEND_AUTOPOWER in "/etc/power_sched.conf" and the hardware's
 * wake-up timer. The operations below dispatch to the task's backend.
 *
 * Conventions:
 *   - Results: 0 on success and -1 on failure unless said otherwise; finders return 1 found,
 *     0 not found, -1 error; predicates 1 or 0. On failure the error state of the core library
 *     (qlibc/error.h) is set and a message goes to the system log.
 *   - Ownership: records and lists belong to the caller that allocated them: free a record with
 *     ZOVASchedTaskFree, a list (records linked through pNext) with ZOVASchedTaskListFree.
 *     Operations that may change a list's head take the head by address.
 *   - A new task has the id -1 until its first save assigns one.
 *   - Single-threaded: the backend registry is process-wide state without locking. */
#ifndef ZOVASCHED_ZOVASCHED_H
#define ZOVASCHED_ZOVASCHED_H

#include <stdint.h>

#include "zovasched/task_fields.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Backend identifiers (the record's "backend"). */
#define ZOVA_SCHED_BACKEND_NONE -1
#define ZOVA_SCHED_BACKEND_SCHEDULE -2  /* "zovaschedule": ordinary tasks */
#define ZOVA_SCHED_BACKEND_AUTOPOWER -3 /* "zovaautopower": power-on and power-off times */

/* Status codes of ZOVASchedTaskRun. */
#define ZOVA_SCHED_RUN_FINISHED 3     /* ended with exit status 0, or nothing to run */
#define ZOVA_SCHED_RUN_START_FAILED 4 /* could not be started */
#define ZOVA_SCHED_RUN_SIGNALED 6     /* ended by a signal (the comment holds its number) */
#define ZOVA_SCHED_RUN_EXIT_FAILED 7  /* ended with a non-zero exit status (the comment: it) */

/* The enumeration values: ZOVA_SCHED_TYPE_ONCE ... ZOVA_SCHED_TYPE_YEARLY,
 * ZOVA_SCHED_STATE_DISABLED, ZOVA_SCHED_STATE_ENABLED, ZOVA_SCHED_STATE_NOT_EXISTED. */
#define ZOVA_SCHED_TYPE_CONSTANT(ID, Word, name, value) ZOVA_SCHED_TYPE_##ID = (value),
#define ZOVA_SCHED_STATE_CONSTANT(ID, name, value) ZOVA_SCHED_STATE_##ID = (value),
enum { ZOVA_SCHED_TYPES(ZOVA_SCHED_TYPE_CONSTANT) };
enum { ZOVA_SCHED_STATES(ZOVA_SCHED_STATE_CONSTANT) };
#undef ZOVA_SCHED_TYPE_CONSTANT
#undef ZOVA_SCHED_STATE_CONSTANT

/* The record: the fields of the table in their order, then the link of a task list. */
#define ZOVA_SCHED_MEMBER_SINT(member, size) int32_t member;
#define ZOVA_SCHED_MEMBER_UINT(member, size) uint32_t member;
#define ZOVA_SCHED_MEMBER_FLAG(member, size) int32_t member;
#define ZOVA_SCHED_MEMBER_STATE(member, size) int32_t member;
#define ZOVA_SCHED_MEMBER_TYPE(member, size) int32_t member;
#define ZOVA_SCHED_MEMBER_TEXT(member, size) char member[size];
#define ZOVA_SCHED_MEMBER_CTEXT(member, size) char member[size];
#define ZOVA_SCHED_MEMBER(kind, member, Name, key, size, stored, required, def, plugin) \
  ZOVA_SCHED_MEMBER_##kind(member, size)

typedef struct ZOVA_SCHED_TASK {
  ZOVA_SCHED_TASK_FIELDS(ZOVA_SCHED_MEMBER)
  struct ZOVA_SCHED_TASK *pNext; /* next record of a task list, or null */
} ZOVA_SCHED_TASK;
#undef ZOVA_SCHED_MEMBER
#undef ZOVA_SCHED_MEMBER_SINT
#undef ZOVA_SCHED_MEMBER_UINT
#undef ZOVA_SCHED_MEMBER_FLAG
#undef ZOVA_SCHED_MEMBER_STATE
#undef ZOVA_SCHED_MEMBER_TYPE
#undef ZOVA_SCHED_MEMBER_TEXT
#undef ZOVA_SCHED_MEMBER_CTEXT

/* A calendar date and time of day. */
typedef struct ZOVA_SCHED_DATE {
  uint32_t year;    /* full year */
  uint32_t month;   /* 1 to 12 */
  uint32_t day;     /* day of the month */
  uint32_t weekday; /* 0 Sunday to 6 Saturday */
  uint32_t hour;
  uint32_t minute;
} ZOVA_SCHED_DATE;

/* An enumeration table: (value, name) pairs ended by the value -1 with a null name. */
typedef struct ZOVA_SCHED_ENUM {
  int value;
  const char *szName;
} ZOVA_SCHED_ENUM;

extern const ZOVA_SCHED_ENUM ZOVASchedTaskTypeTable[]; /* "once" 0 ... "yearly" 4 */
extern const ZOVA_SCHED_ENUM
    ZOVASchedTaskStateTable[]; /* "disabled" 0, "enabled" 1, "NotExisted" 2 */

/* ---- Records and storage ---- */

/* A new record of the ordinary backend filled with its defaults (id -1); null on failure. */
ZOVA_SCHED_TASK *ZOVASchedTaskAlloc(void);
/* Frees one record (not the records linked after it): 0, or -1 for a null task. */
int ZOVASchedTaskFree(ZOVA_SCHED_TASK *pTask);
/* id -1: the defaults of the task's backend; otherwise the stored task of that id. */
int ZOVASchedTaskLoad(int32_t id, ZOVA_SCHED_TASK *pTask);
/* A new task (id -1) is created (and gets its id), any other is stored under its id. */
int ZOVASchedTaskSave(ZOVA_SCHED_TASK *pTask);
/* Fills the record with the defaults of the backend named by its "backend" field. */
int ZOVASchedTaskGetDefault(ZOVA_SCHED_TASK *pTask);
/* Reads the task of that id from the first backend that holds it: 0, or -1 (ERR_NOT_FOUND when
 * no backend holds it). */
int ZOVASchedTaskGetById(int32_t id, ZOVA_SCHED_TASK *pTask);
/* The task's backend creates it and assigns its id. */
int ZOVASchedTaskCreate(ZOVA_SCHED_TASK *pTask);
/* The task's backend stores the changed task under its id; the "task_scheduler" plug-ins of the
 * event "task_edit" run before and after. */
int ZOVASchedTaskEdit(ZOVA_SCHED_TASK *pTask);

/* Accepts (1) or rejects (0) a task for a listing; pCtx is the caller's. */
typedef int (*ZOVA_SCHED_TASK_FILTER)(const ZOVA_SCHED_TASK *pTask, void *pCtx);
/* Appends the tasks of one backend (ZOVA_SCHED_BACKEND_NONE: of every backend, in registry
 * order) that the filter accepts (null: all) to the end of the list: the number appended, or
 * -1 (the list is then as it was). */
int ZOVASchedTaskListGet(ZOVA_SCHED_TASK **ppList, int32_t backend,
                         ZOVA_SCHED_TASK_FILTER pfnFilter, void *pCtx);
/* Deletes the task of that id from the first backend that claims the id: 1 deleted, 0 not
 * found, -1 error. */
int ZOVASchedTaskDelete(int32_t id);
/* Runs the task's command now and waits for it: 0 with *pStatus one of the ZOVA_SCHED_RUN_*
 * codes and the comment (at least 4 bytes) filled, or -1. */
int ZOVASchedTaskRun(const ZOVA_SCHED_TASK *pTask, int *pStatus, char *szComment, int cbComment);
/* Pushes one backend's store into the system (crontab, wake-up timer). */
int ZOVASchedBackendSync(int32_t backend);

/* The task lines that the crontab rebuild of the ordinary backend writes now (each ending in a
 * line feed; empty when no task is enabled), in a new buffer that the caller frees with free().
 * Nothing is written. */
int ZOVASchedCrontabTaskLines(char **pszLines);

/* Any field as text, by its key (as stored: numbers in decimal, enumerations by name, "cmd"
 * decoded), into the buffer (cut to its size): the text's length + 1, 0 for a key that is not a
 * field (ERR_NOT_FOUND), -1 for invalid arguments. */
int ZOVASchedTaskFieldGet(const ZOVA_SCHED_TASK *pTask, const char *szKey, char *szBuf, int cbBuf);
/* The key of the record's field number i (0 up, in record order), or null past the last. */
const char *ZOVASchedTaskFieldKey(int i);
/* What a field holds, by its key: a number (ZOVA_SCHED_FIELD_NUMBER, flags included), a name of
 * an enumeration (ZOVA_SCHED_FIELD_NAME: "state", "type") or text (ZOVA_SCHED_FIELD_TEXT); 0 for
 * a key that is not a field. */
#define ZOVA_SCHED_FIELD_NUMBER 1
#define ZOVA_SCHED_FIELD_NAME 2
#define ZOVA_SCHED_FIELD_TEXT 3
int ZOVASchedTaskFieldType(const char *szKey);

/* ---- Dates, next trigger times, enumerations, lists ---- */

/* The current local date and time. */
int ZOVASchedDateNow(ZOVA_SCHED_DATE *pDate);
/* Turns year, month, day, hour and minute into a real calendar date (day 32 of a 31-day month
 * becomes the 1st of the next month) and fills in the weekday. */
int ZOVASchedDateNormalize(ZOVA_SCHED_DATE *pDate);
/* -1, 0 or 1 by year, month and day (the time of day is not compared); -1 for a null date. */
int ZOVASchedDateCompare(const ZOVA_SCHED_DATE *pDate1, const ZOVA_SCHED_DATE *pDate2);
/* Fills the task's "next trigger time": "YYYY-MM-DD HH:MM" in local time, or "N/A". */
int ZOVASchedTaskNextTrigger(ZOVA_SCHED_TASK *pTask);
/* The same as of the moment pNow (local time; normalised first, its weekday is not read). */
int ZOVASchedTaskNextTriggerAt(ZOVA_SCHED_TASK *pTask, const ZOVA_SCHED_DATE *pNow);

/* The name of a value, or null (ERR_NOT_FOUND). */
const char *ZOVASchedEnumName(const ZOVA_SCHED_ENUM *pTable, int value);
/* The value of the exactly matching name, or -1 (ERR_NOT_FOUND). */
int ZOVASchedEnumValue(const ZOVA_SCHED_ENUM *pTable, const char *szName);

/* Sorts the list in place by the field of a record key (numbers by value, text by byte order);
 * equal records keep their order. fAscending 1: ascending, any other value: descending. 0, or -1
 * (also for a key that is not a record key). */
int ZOVASchedTaskListSort(ZOVA_SCHED_TASK **ppList, const char *szKey, int fAscending);
/* Frees every record of the list (a null list is empty). */
void ZOVASchedTaskListFree(ZOVA_SCHED_TASK *pList);

#ifdef __cplusplus
}
#endif

#include "zovasched/zovaschedgetter.h"
#include "zovasched/zovaschedsetter.h"

#endif
