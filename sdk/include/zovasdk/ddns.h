/* The dynamic-DNS provider file "/etc/ddns.conf": one [section] per provider account. */
#ifndef ZOVASDK_DDNS_H
#define ZOVASDK_DDNS_H

#include "qlibc/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZOVA_DDNS_CONF "/etc/ddns.conf"
/* Longest provider (section) name, in bytes. */
#define ZOVA_DDNS_NAME_MAX 15

/* Pushes the provider names of "/etc/ddns.conf" onto the caller's list, in file order, each
 * name once. Names longer than ZOVA_DDNS_NAME_MAX bytes are left out: cut to that length they
 * would name another section. The list's count afterwards, or -1 with the error state set
 * (the file cannot be read, ...). */
int ZOVADDNSEnumSection(SzList **ppList);

#ifdef __cplusplus
}
#endif

#endif
