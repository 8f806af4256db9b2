/* Network interfaces of the running system, as the kernel lists them (the same names as
 * "/sys/class/net" of the system's network namespace). */
#ifndef ZOVASDK_NETIF_H
#define ZOVASDK_NETIF_H

#include "qlibc/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps in the list only the names of network interfaces that exist now, in their order (an
 * unsorted list; a sorted one stays sorted). The number of names left, or -1 with the error
 * state set (ERR_INVALID_ARGUMENT, or ERR_SYSCALL_FAILED when the kernel's list cannot be
 * had: the list is then unchanged). */
int ZOVANetIfKeepExisting(SzList *pList);

#ifdef __cplusplus
}
#endif

#endif
