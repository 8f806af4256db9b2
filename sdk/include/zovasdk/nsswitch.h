/* The name-service switch "/etc/nsswitch.conf": one line per database ("passwd:", "group:",
 * "hosts:" ...) listing the services that answer for it, in order, each service optionally
 * followed by action items such as "[NOTFOUND=return]". */
#ifndef ZOVASDK_NSSWITCH_H
#define ZOVASDK_NSSWITCH_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZOVA_NSSWITCH_CONF "/etc/nsswitch.conf"
#define ZOVA_NSSWITCH_DEFAULTS "/etc.defaults/nsswitch.conf"

/* Edit operations. */
#define ZOVA_NSS_REMOVE 0 /* take the service (and its action items) off the database's line */
#define ZOVA_NSS_APPEND 1 /* add the service at the end of the line unless the line lists it */

typedef struct ZOVA_NSS_EDIT {
  int op;                 /* ZOVA_NSS_REMOVE or ZOVA_NSS_APPEND */
  const char *szDatabase; /* e.g. "passwd" */
  const char *szService;  /* e.g. "ldap" */
} ZOVA_NSS_EDIT;

/* Applies the edits, in order, to every line of their database in "/etc/nsswitch.conf" and
 * replaces the file once, only when its contents change; a missing file is first copied from
 * "/etc.defaults/nsswitch.conf". Edited lines keep their database name, the blanks after its
 * ":" and their comment; their items are separated by one blank. A database without a line
 * gets one, "DATABASE:\tfiles SERVICE", when a service is appended (the C library's own
 * default, "files", stays first). 0, or -1 with the error state set (ERR_INVALID_ARGUMENT for
 * names that are empty or hold blanks, ":", "#", "[" or line breaks; ERR_OPEN_FAILED when
 * neither file can be read; the file is then unchanged). */
int ZOVANsswitchEdit(const ZOVA_NSS_EDIT *pEdits, int cEdits);

#ifdef __cplusplus
}
#endif

#endif
