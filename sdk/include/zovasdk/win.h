/* Windows-network membership: the query of the file-sharing configuration, the join (only
 * leaving a domain for a workgroup is available on this system), the domain-joined flag of
 * the system settings file, and the advanced settings of the file service. */
#ifndef ZOVASDK_WIN_H
#define ZOVASDK_WIN_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZOVA_SMB_CONF "/usr/zova/etc/smb.conf"

/* What WINIQuery1 reports from section [global] of "/usr/zova/etc/smb.conf". */
typedef struct WINIINFO1 {
  char szWorkgroup[64]; /* "workgroup", empty when absent */
  char szSecurity[32];  /* "security": "user", "domain", "ads" ...; "user" when absent */
} WINIINFO1;

/* Reads the workgroup and the security mode: 0, or -1 with the error state set (file or
 * section [global] missing, ...). */
int WINIQuery1(WINIINFO1 *pInfo);

/* A join request. With an empty user name it joins the workgroup (leaving any domain): [global]
 * "security" becomes "user" and "workgroup" the request's workgroup (at most 15 characters, none
 * of the control characters and "*<>?/\\|\":"). Joining a domain needs a domain controller,
 * which this system does not reach: such a request fails with ERR_NOT_PERMITTED. */
typedef struct WINJOIN1 {
  char szWorkgroup[64];
  char szUser[256];
  char szPassword[256];
  int fJoined; /* out: 1 when the system is a member of a domain after the call, else 0 */
} WINJOIN1;

/* Carries out the join request under the "/tmp/lock/lock_smb" lock: 0, or -1. */
int ZOVAWinJoin1(WINJOIN1 *pJoin);

/* Records domain membership: "domainjoined" = "yes" or "no" in "/etc/zovainfo.conf", under the
 * settings lock (waiting up to 5 s): 0, or -1. */
int ZOVAWinDomainJoinedSet(int fJoined);

/* Advanced settings of the Windows file service: the entries of section [global] of
 * "/usr/zova/etc/smbinfo.conf", one "    key=value" line each (four blanks). The fields hold
 * the values as text, empty when the key is absent. */
#define ZOVA_SMBINFO_CONF "/usr/zova/etc/smbinfo.conf"
#define ZOVA_SMBINFO_CONF_TMP "/usr/zova/etc/smbinfo.conf.tmp"

typedef struct WINADVCONF {
  char szEnableNt4Enum[64];        /* "enable nt4 enum" */
  char szServerSigning[64];        /* "server signing" */
  char szAdvancedDomainOption[64]; /* "advanced_domain_option" */
  char szRegisterNic[1024];        /* "register nic": interface names joined by "," */
  char szWinbindExpandGroups[64];  /* "winbind expand groups" */
} WINADVCONF;

/* ZOVAWinAdvancedSet mode for the domain-related options: "enable nt4 enum", "server signing",
 * "advanced_domain_option", "register nic" and "winbind expand groups". */
#define WIN_ADV_DOMAIN_OPTIONS 0x1

/* Reads the advanced settings: 0, or -1 with the error state set (the file cannot be read, or a
 * value does not fit its field: ERR_BUFFER_TOO_SMALL). A missing file or [global] section
 * reads as all options absent. */
int ZOVAWinAdvancedGet(WINADVCONF *pConf);
/* Writes the options of `mode` into [global] (added when missing), under the
 * "/tmp/lock/lock_smb" lock, through ZOVA_SMBINFO_CONF_TMP and a rename; other keys and
 * sections stay. "register nic" is always written (empty: no interface); another option is
 * written when its field is not empty, else left as it is. 0, or -1 with the error state set
 * (ERR_INVALID_ARGUMENT for a value with a line break or an unknown mode). */
int ZOVAWinAdvancedSet(const WINADVCONF *pConf, int mode);

#ifdef __cplusplus
}
#endif

#endif
