/* The system's time zone and NTP settings.
 *
 * The time zone lives in four places that must agree: the key "timezone" of the system settings
 * file, the zone file copied to "/etc/localtime", "/etc/TZ" (the short zone text from the zone
 * list) and "/etc/sysconfig/clock" (zone name and hardware-clock mode, read by the start-up
 * scripts as a shell file). The zone operations serialise with every other writer of the
 * settings file through its named lock.
 *
 * A zone name is the name of a zone file under "/usr/share/zoneinfo/Timezone/": path components
 * made of letters, digits and "_+-.", never "." or "..". Nothing outside that folder is ever
 * installed as a zone file. The NTP configuration "/etc/ntp.conf" is edited line by line.
 *
 * Results: -1 is failure with the error state set; see each operation. */
#ifndef ZOVASDK_TIMEZONE_H
#define ZOVASDK_TIMEZONE_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZOVA_ZONE_DIR "/usr/share/zoneinfo/Timezone/"
#define ZOVA_ZONE_LIST "/usr/share/zoneinfo/Timezone/tzlist"
#define ZOVA_LOCALTIME "/etc/localtime"
#define ZOVA_TZ_FILE "/etc/TZ"
#define ZOVA_CLOCK_FILE "/etc/sysconfig/clock"
#define ZOVA_CLOCK_TMP "/etc/sysconfig/clock.tmp"
#define ZOVA_NTP_CONF "/etc/ntp.conf"

/* The configured zone name ("timezone" of the settings file). With a buffer: 0 with the name
 * copied and *pcbLen = its length + 1 (ERR_BUFFER_TOO_SMALL, -1 when cbBuf is smaller). With a
 * null buffer and cbBuf 0: 0 with only *pcbLen set. -1 on failure (ERR_LOCK_FAILED,
 * ERR_INVALID_ARGUMENT, the reader's error, ERR_UNLOCK_FAILED). */
int ZOVAZoneGet(char *szBuf, int cbBuf, int *pcbLen);

/* Sets the zone ("Kwajalein" stands for "Fiji"): installs its zone file as "/etc/localtime",
 * sets "timezone", writes "/etc/TZ" when the zone list has the zone, replaces
 * "/etc/sysconfig/clock" (UTC=true when fHwClockUtc is 1: the hardware clock keeps UTC) and
 * hands the kernel the new offset. 1, or -1. A failure leaves "/etc/sysconfig/clock" as it was
 * (the steps before it keep their effect). */
int ZOVAZoneSet(const char *szZone, int fHwClockUtc);

/* *pFlag = 1 when "UTC" of "/etc/sysconfig/clock" is "true", else 0: 0, or -1 when the flag is
 * null or the value cannot be read. */
int ZOVAZoneIsDayLightSaving(int *pFlag);

/* Edits "/etc/ntp.conf": with szNewLine, replaces the first line containing szPattern, or
 * appends szNewLine when no line does; without it, deletes the first such line (none: nothing
 * changes). 0, or -1. */
int ZOVATimeUpdateConf(const char *szPattern, const char *szNewLine);

#ifdef __cplusplus
}
#endif

#endif
