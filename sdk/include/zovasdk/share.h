/* Shared folders: enumeration, the folder of a share, the volume of a share path and the
 * per-share recycle-bin switch.
 *
 * The shares are the sections of the file-sharing configuration "/usr/zova/etc/smb.conf" other
 * than [global], [homes], [printers] and [print$] (letter case ignored); a share's folder is its
 * "path". A share's recycle bin is on when its "vfs objects" list holds the module "recycle".
 *
 * Results: -1 is failure with the error state of the core library set; readers return the
 * length copied + 1 when found and 0 when not found (ERR_NOT_FOUND). Lists are the caller's. */
#ifndef ZOVASDK_SHARE_H
#define ZOVASDK_SHARE_H

#include "qlibc/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pushes the share names, in file order and each once, onto the caller's list: the number of
 * shares pushed, or -1 (ERR_OPEN_FAILED when the configuration cannot be read). */
int ZOVAShareEnum(SzList **pList);

/* The folder ("path") of a share: its length + 1; 0 when there is no such share or it has no
 * folder (ERR_NOT_FOUND); -1 on failure (ERR_BUFFER_TOO_SMALL when it does not fit). */
int ZOVAShareGetPath(const char *szShare, char *szPath, int cbPath);

/* Splits a share path "/VOLUME/SHARE[/...]" into its volume path "/VOLUME" (the first component,
 * whose name starts with "volume") and its share name SHARE: 0, or -1 with ERR_INVALID_ARGUMENT
 * (not such a path: relative, without a share component, or with an empty, "." or ".."
 * component) or ERR_BUFFER_TOO_SMALL. Either output may be null when its size is 0. */
int ZOVAShareNamePathGet(const char *szPath, char *szShare, int cbShare, char *szVolume,
                         int cbVolume);

/* Switches the recycle bin of a share on (fEnable non-zero) or off: 0, or -1 (ERR_NOT_FOUND for
 * an unknown share, ERR_LOCK_FAILED when "/tmp/lock/lock_smb" stays busy for 5 s). A share
 * already in that state is left as it is. */
int ZOVAShareRecycleBinSet(const char *szShare, int fEnable);

/* 1 when the share's recycle bin is on, 0 when it is off, -1 on failure (ERR_NOT_FOUND for an
 * unknown share). */
int ZOVAShareRecycleBinGet(const char *szShare);

#ifdef __cplusplus
}
#endif

#endif
