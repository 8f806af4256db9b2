/* Compiled as C: every public header must stay usable from C programs. */
#include <stdio.h>
#include <string.h>

#include "qlibc.h"
#include "zovasdk/ddns.h"
#include "zovasdk/disk.h"
#include "zovasdk/firewall.h"
#include "zovasdk/lunbkp.h"
#include "zovasdk/netif.h"
#include "zovasdk/nsswitch.h"
#include "zovasdk/plugin.h"
#include "zovasdk/share.h"
#include "zovasdk/timezone.h"
#include "zovasdk/win.h"

int main(void) {
  /* Records an error code together with a position, then reads the code and line back. */
  QLIBCErrorSetAt(ERR_NOT_FOUND, "c_api_test", 7);
  if (QLIBCErrorGet() != ERR_NOT_FOUND || QLIBCErrorLineGet() != 7) {
    fprintf(stderr, "error state not kept\n");
    return 1;
  }
  QLIBCErrorSet(ERR_INVALID_ARGUMENT);
  if (QLIBCErrorFileGet() != NULL || QLIBCErrorLineGet() != 0) {
    fprintf(stderr, "QLIBCErrorSet kept a position\n");
    return 1;
  }
  {
    /* Checks from C that the context can be brace-initialised with 0 and two NULLs, and pins the
       hook values 4 and 5. */
    QLIBCPluginContext ctx = {0, NULL, NULL};
    if (ctx.fInit != 0 || QLIBC_PLUGIN_PRE != 4 || QLIBC_PLUGIN_POST != 5) {
      fprintf(stderr, "plug-in context\n");
      return 1;
    }
  }
  puts("c_api_test: ok");
  return 0;
}
