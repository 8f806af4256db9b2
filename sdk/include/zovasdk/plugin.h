/* The plug-in runner: packages hook into changes that the system library makes through
 * executable scripts in "/usr/libexec/<event>" and then "/usr/local/libexec/<event>". Scripts
 * whose first answer line to "--sdk-mod-ver" is a compatible interface version MAJOR.MINOR (the
 * module's major, a minor not above the module's) are run with "--pre" before and "--post"
 * after the change. A script sees only "PATH" and the context's variables, none of the caller's
 * named locks, and has 2 seconds for its answer and for each run (then it and its process group
 * are stopped); its exit status does not fail the action.
 *
 * Calling order: QLIBCPluginInit, QLIBCPluginSetArg..., QLIBCPluginAction(PRE), the change,
 * further QLIBCPluginSetArg (such as a result), QLIBCPluginAction(POST), QLIBCPluginExit.
 * Results: 0 or -1 (error state set). A successful call leaves the caller's error state as it
 * was. The context is the caller's; QLIBCPluginExit frees what init allocated in it (a failed
 * init leaves nothing to free). An event is one folder name ("/", "." and ".." are refused);
 * a variable name is not empty and holds no "=". */
#ifndef ZOVASDK_PLUGIN_H
#define ZOVASDK_PLUGIN_H

#include "qlibc/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QLIBC_PLUGIN_PRE 4  /* scripts run with "--pre" */
#define QLIBC_PLUGIN_POST 5 /* scripts run with "--post" */

typedef struct QLIBCPluginContext {
  int fInit;        /* 1 after a successful QLIBCPluginInit */
  SzList *pScripts; /* paths of the scripts to run, in the order found */
  SzHash *pVars;    /* environment variables for the scripts: name -> value */
} QLIBCPluginContext;

int QLIBCPluginInit(QLIBCPluginContext *pCtx, const char *szModule, const char *szEvent);
int QLIBCPluginSetArg(QLIBCPluginContext *pCtx, const char *szName, const char *szValue);
int QLIBCPluginSetArgInt(QLIBCPluginContext *pCtx, const char *szName, int value);
int QLIBCPluginAction(int phase, QLIBCPluginContext *pCtx);
int QLIBCPluginExit(QLIBCPluginContext *pCtx);

#ifdef __cplusplus
}
#endif

#endif
