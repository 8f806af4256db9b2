/* Named file locks: advisory flock locks on fixed lock files under "/tmp/lock/", shared by
 * the cooperating processes that change one configuration file.
 *
 * A request ORs the bits of one or more named locks with the flock operation in its low four
 * bits: LOCK_SH (1), LOCK_EX (2), each optionally with LOCK_NB (4). QLIBC_LOCK_ZOVAINFO |
 * LOCK_EX | LOCK_NB (0x806) takes the settings-file lock exclusively without blocking.
 *
 * Conventions: 0 or -1 with the error state set (the codes each operation lists). The locks are
 * the process's: each is counted, and released when its count reaches zero or the process ends;
 * the programs that QLIBCProcExec and QLIBCProcTimedExecWithEnv start never keep them. */
#ifndef QLIBC_FILE_LOCK_H
#define QLIBC_FILE_LOCK_H

#ifdef __cplusplus
extern "C" {
#endif

#define QLIBC_LOCK_DIR "/tmp/lock/"

#define QLIBC_LOCK_OP_MASK 0xFu
#define QLIBC_LOCK_PW (1u << 4)           /* "/tmp/lock/lock_pw" */
#define QLIBC_LOCK_GR (1u << 5)           /* "/tmp/lock/lock_gr" */
#define QLIBC_LOCK_SMB (1u << 6)          /* "/tmp/lock/lock_smb" */
#define QLIBC_LOCK_RC (1u << 7)           /* "/tmp/lock/lock_rc" */
#define QLIBC_LOCK_HOST (1u << 8)         /* "/tmp/lock/lock_host" */
#define QLIBC_LOCK_EXPORTS (1u << 9)      /* "/tmp/lock/lock_exports" */
#define QLIBC_LOCK_NW (1u << 10)          /* "/tmp/lock/lock_nw" */
#define QLIBC_LOCK_ZOVAINFO (1u << 11)    /* "/tmp/lock/lock_zovainfo": the system settings file */
#define QLIBC_LOCK_APPLE (1u << 12)       /* "/tmp/lock/lock_apple" */
#define QLIBC_LOCK_SNMP (1u << 13)        /* "/tmp/lock/lock_snmp" */
#define QLIBC_LOCK_WIN (1u << 14)         /* "/tmp/lock/lock_win" */
#define QLIBC_LOCK_TAPEBKP (1u << 15)     /* "/tmp/lock/lock_tapebkp" */
#define QLIBC_LOCK_CONNECT (1u << 16)     /* "/tmp/lock/lock_connect" */
#define QLIBC_LOCK_USBIDMAP (1u << 17)    /* "/tmp/lock/lock_usbidmap" */
#define QLIBC_LOCK_DUSERUID (1u << 18)    /* "/tmp/lock/lock_duseruid" */
#define QLIBC_LOCK_DUSERGID (1u << 19)    /* "/tmp/lock/lock_dusergid" */
#define QLIBC_LOCK_FSTAB (1u << 20)       /* "/tmp/lock/lock_fstab" */
#define QLIBC_LOCK_HOTSWAP (1u << 21)     /* "/tmp/lock/lock_hotswap" */
#define QLIBC_LOCK_SPACE (1u << 22)       /* "/tmp/lock/lock_space" */
#define QLIBC_LOCK_TTYS1 (1u << 23)       /* "/tmp/lock/lock_ttys1" */
#define QLIBC_LOCK_SRVMGR (1u << 24)      /* "/tmp/lock/lock_srvmgr" */
#define QLIBC_LOCK_ZOVAMOUNT (1u << 25)   /* "/tmp/lock/lock_zovamount" */
#define QLIBC_LOCK_LUNBKPTASK (1u << 26)  /* "/tmp/lock/lock_lunbkptask" */
#define QLIBC_LOCK_LUNBKP_ENV (1u << 27)  /* "/tmp/lock/lock_lunbkp_env" */
#define QLIBC_LOCK_PKG (1u << 28)         /* "/tmp/lock/lock_pkg" */
#define QLIBC_LOCK_FTP_CURRLOG (1u << 29) /* "/tmp/lock/lock_ftp_currlog" */
#define QLIBC_LOCK_SSHD_REFERNCE (1u << 30) /* "/tmp/lock/lock_sshd_refernce" */
#define QLIBC_LOCK_SFTP_CURRLOG (1u << 31)  /* "/tmp/lock/lock_sftp_currlog" */

/* Takes every named lock of the request. timeoutSec: 0 one attempt, -1 retry without end,
 * otherwise retry every 50 ms for that many seconds. A lock this process already holds is only
 * counted up. 0 when all are held; -1 with ERR_LOCK_FAILED (nothing of the request held),
 * ERR_LOCK_DIR_FAILED, ERR_OPEN_FAILED or ERR_INVALID_ARGUMENT. */
int QLIBCFileLock(unsigned int request, int timeoutSec);

/* Counts down each named lock of the bits (the low four bits are ignored) and releases those
 * whose count reaches zero. 0, or -1 when an unlock (ERR_UNLOCK_FAILED) or close failed. */
int QLIBCFileUnlock(unsigned int bits);

#ifdef __cplusplus
}
#endif

#endif
