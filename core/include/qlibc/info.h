/* The system settings file "/etc/zovainfo.conf" and its factory defaults
 * "/etc.defaults/zovainfo.conf": setting a key under the settings lock, snapshots of one value
 * under "/tmp", and the model's capabilities.
 *
 * Conventions: 0 or -1 with the error state set for the settings operations; the capability
 * questions answer 0 (or false) when they cannot tell. */
#ifndef QLIBC_INFO_H
#define QLIBC_INFO_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QLIBC_INFO_FILE "/etc/zovainfo.conf"
#define QLIBC_INFO_DEFAULTS_FILE "/etc.defaults/zovainfo.conf"

/* Sets key="value" in the settings file under the settings lock (waiting up to 5 s): 0 or -1. */
int QLIBCINFOSetKeyValue(const char *key, const char *value);
/* Copies the key's current value into "/tmp/<key>" (through "/tmp/<key>.tmp"): 0 or -1. */
int QLIBCINFOCopyKeyValueToTmp(const char *key);
/* The first line of "/tmp/<key>" into the buffer: 0 when the snapshot exists, else -1. */
int QLIBCINFOGetKeyValueFromTmp(const char *key, char *buf, int cbBuf);
/* "maxdisks" of the defaults file, 0 on failure. */
int QLIBCConfMaxDisksGet(void);
/* True when the key's value in the defaults file is "yes" ignoring case. */
bool QLIBCConfIsDefaultYes(const char *key);
/* 1 when the model supports RAID (RAID groups), else 0; asked once per process. */
int QLIBCConfSupportRaid(void);
int QLIBCConfSupportRaidGroup(void);

#ifdef __cplusplus
}
#endif

#endif
