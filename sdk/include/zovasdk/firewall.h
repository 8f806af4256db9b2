/* Firewall service definitions: the files under "/usr/zova/etc/services.d", each holding
 * [SERVICE] sections whose quoted values describe a service the firewall rules can name:
 *
 *   [TFTP]
 *   title="TFTP"
 *   title_key="firewall:firewall_service_opt_tftp"
 *   desc="TFTP"
 *   desc_key="firewall:firewall_service_desc_tftp"
 *   port_forward="yes"
 *   dst.ports="69/udp"
 *
 * Port notation: the port list, "/", the protocol list. A single port is written "%d", a range
 * as its first and last port joined by ":", list entries are joined by ","; the protocols are
 * "tcp" and "udp", in that order ("137:139,445/tcp,udp"). */
#ifndef ZOVASDK_FIREWALL_H
#define ZOVASDK_FIREWALL_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZOVA_FW_SERVICES_DIR "/usr/zova/etc/services.d"

#define ZOVA_FW_PROTO_TCP 0x1
#define ZOVA_FW_PROTO_UDP 0x2
#define ZOVA_FW_MAX_PORTS 16

/* A port description: ports or port ranges for a set of protocols. */
typedef struct ZOVA_FW_PORTS {
  int protocols; /* ZOVA_FW_PROTO_* bits */
  int count;     /* entries of ranges in use */
  struct {
    int first; /* 1 to 65535 */
    int last;  /* first to 65535; first for a single port */
  } ranges[ZOVA_FW_MAX_PORTS];
} ZOVA_FW_PORTS;

/* A service definition. The texts are written quoted on one line each: no double quote and no
 * line break in them. */
typedef struct ZOVA_FW_SERVICE {
  char szFile[64];        /* file name under ZOVA_FW_SERVICES_DIR */
  char szName[64];        /* the service: its section */
  char szTitle[128];      /* "title" */
  char szTitleKey[128];   /* "title_key": section and key of the translated title, "SECTION:KEY" */
  char szDesc[256];       /* "desc" */
  char szDescKey[128];    /* "desc_key", as the title's */
  int fPortForward;       /* "port_forward": "yes" when non-zero, else "no" */
  ZOVA_FW_PORTS dstPorts; /* "dst.ports" */
} ZOVA_FW_SERVICE;

/* Adds the ports first..last (first == last: one port) for the protocols to the description; an
 * empty description takes the protocols, later entries must name the same. 0, or -1 with
 * ERR_INVALID_ARGUMENT (a port outside 1-65535, first > last, no or unknown protocols, other
 * protocols than the description's, no room left). */
int ZOVAFwPortsAdd(ZOVA_FW_PORTS *pPorts, int protocols, int first, int last);

/* Fills a service definition; the keys of the title and the description are given as their
 * section and key. 0, or -1 with ERR_INVALID_ARGUMENT (a text that does not fit its field or is
 * not allowed in it, a file name that is not a plain name, no ports). */
int ZOVAFwServiceCompose(ZOVA_FW_SERVICE *pSvc, const char *szFile, const char *szName,
                         const char *szTitle, const char *szTitleSection, const char *szTitleKey,
                         const char *szDesc, const char *szDescSection, const char *szDescKey,
                         int fPortForward, const ZOVA_FW_PORTS *pDstPorts);

/* Stores the service as section [NAME] of its file under ZOVA_FW_SERVICES_DIR (the file is
 * created, or the section replaced or appended; other sections stay), unless one of its ports
 * is a destination port of another service defined there for a common protocol. A file that
 * already holds exactly this definition is left alone. 0, or -1 with the error state set and
 * a one-line reason in szErr (cut to cbErr bytes; may be null). */
int ZOVAFwServiceSet(const ZOVA_FW_SERVICE *pSvc, char *szErr, int cbErr);

#ifdef __cplusplus
}
#endif

#endif
