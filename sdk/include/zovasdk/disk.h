/* Disk identifiers: what a disk name of the system (as the administration pages store it, e.g.
 * in the S.M.A.R.T. test list) says about the disk.
 *
 *   "sda", "sdb", ... "sdz", "sdaa", ...   internal disk 1, 2, ... 26, 27, ...
 *   "UNIT-sdX"                               disk X (numbered as above) of the expansion unit
 *                                            whose identifier UNIT is a key of
 *                                            "/usr/zova/etc/expansion_units.conf" (key="name")
 *   "esata", "esata-sdX"                     the eSATA disk
 *
 * Results: 0 success, -1 failure with the error state of the core library set. */
#ifndef ZOVASDK_DISK_H
#define ZOVASDK_DISK_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZOVA_EXPANSION_UNITS_CONF "/usr/zova/etc/expansion_units.conf"

typedef enum ZOVA_DISK_KIND {
  ZOVA_DISK_INTERNAL = 1,  /* a disk of the appliance itself */
  ZOVA_DISK_EXPANSION = 2, /* a disk of an expansion unit */
  ZOVA_DISK_ESATA = 3      /* the eSATA disk */
} ZOVA_DISK_KIND;

typedef struct ZOVADISKID {
  int kind;            /* ZOVA_DISK_KIND */
  int number;          /* disk number from 1 (0 for the eSATA disk without "-sdX") */
  char szUnitName[64]; /* the expansion unit's name, else empty */
} ZOVADISKID;

/* Parses a disk identifier: 0, or -1 with ERR_INVALID_ARGUMENT when the text is not one (an
 * expansion unit that is not listed included), ERR_BUFFER_TOO_SMALL for a unit name longer than
 * 63 bytes, or the reader's error when the unit list cannot be read. */
int ZOVADiskIdParse(const char *szId, ZOVADISKID *pId);

#ifdef __cplusplus
}
#endif

#endif
