/* Crontab schedules: lines of the system crontab "/etc/crontab" that run one command at a
 * minute of some hours on some weekdays, read into and written from a small schedule record,
 * and the signal that tells the cron daemon to read the file again.
 *
 * A schedule line has seven tab-separated fields: minute, hour field, "*", "*", weekday field,
 * the user "root" and the command:
 *   - hour field: "8" (one hour) or "8-20/4" (first hour, last hour, step: 8, 12, 16, 20);
 *   - weekday field: "*" for every day, else the day numbers (0 Sunday to 6 Saturday) in
 *     ascending order joined by ",".
 * A line "contains" a text when the text occurs anywhere in it (case-sensitive); lines that
 * begin with "#" or ";" never contain anything.
 *
 * Results: 0 (or 1 for "found") on success, -1 on failure with the error state of the core
 * library set (qlibc/error.h). Every failure leaves "/etc/crontab" as it was: the file is
 * replaced whole through a temporary file and a rename. Signalling the cron daemon is best
 * effort: its failure is logged and never fails an operation. */
#ifndef ZOVASDK_SCHEDULE_H
#define ZOVASDK_SCHEDULE_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZOVA_CRONTAB_FILE "/etc/crontab"
#define ZOVA_CROND_PID_FILE "/var/run/crond.pid"

/* Modes of ZOVAScheduleSet and ZOVAScheduleSetNoHup. */
#define ZOVA_SCHEDULE_REPLACE 0 /* replace the first line containing the command, else append */
#define ZOVA_SCHEDULE_APPEND 1  /* (any value but 0) append the line */

#define ZOVA_SCHEDULE_ALL_DAYS 127  /* weekdays: bit n for day n, 0 Sunday to 6 Saturday */
#define ZOVA_SCHEDULE_CMD_SIZE 1024 /* bytes of the command, with its terminating zero */

typedef struct ZOVASCHEDULE {
  int weekdays;   /* bit n set: runs on day n (bit 0 Sunday ... bit 6 Saturday); 127 every day */
  int firstHour;  /* first hour of the day, 0-23 */
  int hourStep;   /* repeat interval in hours, 0-23; 0: once a day */
  int lastHour;   /* last hour, 0-23, not before firstHour */
  int minute;     /* minute of the hour, 0-59 */
  int runsPerDay; /* set on reading: (lastHour - firstHour) / hourStep + 1, or 1 */
  char command[ZOVA_SCHEDULE_CMD_SIZE]; /* the command; on reading its first word only */
} ZOVASCHEDULE, *PZOVASCHEDULE;

/* Reads the first line containing szCommand: 1 with the record filled, 0 when no line contains
 * it (ERR_NOT_FOUND), -1 on failure (also for a line whose fields cannot be read). An empty
 * text is contained in every line that is not a comment. */
int ZOVAScheduleGet(const char *szCommand, PZOVASCHEDULE pSchedule);

/* Writes the schedule's line (mode ZOVA_SCHEDULE_REPLACE: in place of the first line containing
 * the record's command, or appended when there is none; any other mode: appended), then
 * signals the cron daemon. 0 or -1; an invalid schedule (no weekday, hours or minute out of
 * range, last hour before the first, an empty command or one with a line break) is refused
 * with ERR_INVALID_ARGUMENT before anything is written. */
int ZOVAScheduleSet(const ZOVASCHEDULE *pSchedule, int mode);
/* As ZOVAScheduleSet without signalling the cron daemon. */
int ZOVAScheduleSetNoHup(const ZOVASCHEDULE *pSchedule, int mode);

/* Removes the first line containing szCommand and signals the cron daemon: 0 (also when no line
 * contains it) or -1. */
int ZOVAScheduleRemove(const char *szCommand);
/* As ZOVAScheduleRemove without signalling the cron daemon. */
int ZOVAScheduleRemoveNoHup(const char *szCommand);

/* The editor under the operations above: with szNewLine (no line feed), replaces the first line
 * containing szMatch by it or appends it; without, removes the first line containing szMatch.
 * After a change the file's mode is set to 0644. With fHup 1 the cron daemon is signalled.
 * 0 or -1. */
int CrontabUpdate(const char *szMatch, const char *szNewLine, int fHup);

/* Sends SIGHUP to the cron daemon whose pid "/var/run/crond.pid" holds (a regular file holding a
 * plain positive decimal number and nothing else but blanks): 0 when the signal was sent; -1
 * when the file is missing or holds anything else (ERR_OPEN_FAILED, ERR_BAD_FORMAT) or the
 * process cannot be signalled (ERR_SYSCALL_FAILED). No shell is involved. */
int ZOVACrondHup(void);

#ifdef __cplusplus
}
#endif

#endif
