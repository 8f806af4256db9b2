/* Windows-network membership: the query of the file-sharing configuration, the join (only
 * leaving a domain for a workgroup is available on this system) and the domain-joined flag of
 * the system settings file.
 *
 * Conventions: 0, or -1 with the error state of the core library set; records are the caller's. */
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

#ifdef __cplusplus
}
#endif

#endif
