/* LUN backup tasks: the reader of one task's configuration.
 *
 * The tasks are the sections of "/usr/zova/etc/lunbkp/lunbkptask.conf", one per task, the
 * section name being the task name; "bkp_server" and "bkp_ip" name the backup server of a
 * network task and are empty (or absent) for a local one.
 *
 * Results: 0 success, -1 failure with the error state of the core library set. */
#ifndef ZOVASDK_LUNBKP_H
#define ZOVASDK_LUNBKP_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZOVA_LUNBKP_TASK_CONF "/usr/zova/etc/lunbkp/lunbkptask.conf"

/* What ZOVALunBkpTaskGet reports of a task. */
typedef struct ZOVALUNBKPTASK {
  char szServer[256]; /* "bkp_server": host name of the backup server, empty for a local task */
  char szIp[64];      /* "bkp_ip": address of the backup server, empty for a local task */
} ZOVALUNBKPTASK;

/* Reads the task's configuration: 0, or -1 (ERR_OPEN_FAILED without the configuration file,
 * ERR_SECTION_NOT_FOUND for an unknown or empty task, ERR_BUFFER_TOO_SMALL for a value that
 * does not fit). */
int ZOVALunBkpTaskGet(const char *szTask, ZOVALUNBKPTASK *pTask);

#ifdef __cplusplus
}
#endif

#endif
