/* Network configuration files: address checks, the interface file writer, the DHCP server file
 * writer and the DNS resolver setter.
 *
 * Interface and DHCP tag names become file names and shell-read values: a name is 1 to 15
 * characters from letters, digits and "_.:@-", and never "." or "..". Anything else is refused
 * before a file is touched.
 *
 * Conventions: the results each operation lists; a failure sets the error state of the core
 * library (ERR_INVALID_ARGUMENT, ERR_BAD_IP_ADDRESS, ERR_OPEN_FAILED, ...) and changes no file.
 * The caller owns the records and lists it passes; nothing is allocated for it. */
#ifndef ZOVASDK_NET_H
#define ZOVASDK_NET_H

#include "qlibc/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZOVA_IFCFG_DIR "/etc/sysconfig/network-scripts"
#define ZOVA_DHCPD_DIR "/etc/dhcpd"
#define ZOVA_RESOLV_CONF "/etc/resolv.conf"
#define ZOVA_RESOLV_CONF_STATIC "/etc/resolv.conf.static"

/* Address request: the address part of an interface file. */
typedef struct NET_IF_ADDR {
  int useStaticAddress; /* non-zero: static address; 0: DHCP client */
  int onBoot;           /* non-zero: start at boot */
  char ipAddress[20];   /* dotted address */
  char netmask[20];     /* dotted netmask */
} NET_IF_ADDR;

/* Bridge roles of NET_BRIDGE_ROLE.kind. */
#define NET_BRIDGE_KIND_PLAIN 1     /* plain interface */
#define NET_BRIDGE_KIND_BRIDGE 2    /* bridge */
#define NET_BRIDGE_KIND_LOCAL_LAN 3 /* bridge on the local LAN */
#define NET_BRIDGE_KIND_MEMBER 4    /* bridge member */

/* Bridge role request: which interface file is written and its bridge role. */
typedef struct NET_BRIDGE_ROLE {
  int kind;
  char device[16]; /* the interface whose file is written */
  char peer[16];   /* the bridge's member (kinds 2 and 3) or the member's bridge (kind 4) */
} NET_BRIDGE_ROLE;

/* DHCP server settings of one interface and range. */
typedef struct NET_DHCP_SERVER {
  int leaseSeconds;        /* lease time in seconds */
  char rangeStart[20];     /* first address handed out */
  char rangeEnd[20];       /* last address handed out */
  char interface[16];      /* interface the server listens on */
  char searchDomain[4096]; /* DNS search domain, may be empty */
  char dns1[20];           /* DNS server */
  char dns2[20];           /* second DNS server, may be empty */
  char netmask[20];        /* netmask of the range */
  char router[20];         /* default gateway */
  char tag[20];            /* name of the DHCP range */
} NET_DHCP_SERVER;

/* Splits dotted text into four numbers (decimal, "0x" hexadecimal, "0" octal): how many were
 * read, 4 on success; fewer with ERR_BAD_IP_ADDRESS. */
int net_sep_ip(const char *szIp, int aNum[4]);
/* 1 for a valid host address (first number 1-223 but not 127, others 0-255), else 0 with
 * ERR_BAD_IP_ADDRESS. */
int net_is_ip_addr(const char *szIp);
/* 1 for a valid netmask, which is then rewritten in place in decimal; else 0 with
 * ERR_BAD_IP_ADDRESS. */
int net_is_ip_mask(char *szMask);
/* Prefix length 1-32 of the four mask numbers, 0 for an invalid mask (ERR_BAD_IP_ADDRESS). */
int net_cal_mask(const int aNum[4]);

/* Writes the bridge role (and, when pAddr is given, the address keys) into
 * "/etc/sysconfig/network-scripts/ifcfg-<device>", keeping a ".saved" copy of the old file:
 * 0, or -1. */
int net_set_bridge_config(const NET_IF_ADDR *pAddr, const NET_BRIDGE_ROLE *pRole);
/* Writes "/etc/dhcpd/dhcpd-<interface>-<tag>.info" and, when enabled, the matching ".conf" for
 * dnsmasq: 1 success, 0 failure. */
int net_set_dhcp_server_config_files(const NET_DHCP_SERVER *pServer, int fEnable);

/* One IPv4 or IPv6 server as the static resolver list (see net_dns_list_set): 0, or -1. */
int net_dns_set(const char *szServer);
/* Writes the servers to "/etc/resolv.conf.static" and switches the DNS mode to "static":
 * 0, or -1 (ERR_INVALID_ARGUMENT when an entry is not an IPv4 or IPv6 address). */
int net_dns_list_set(const SzList *pServers);
/* Sets "dns_mode" ("static" or "auto") in the settings file and installs the matching resolver
 * file: 0, or -1. */
int net_dns_mode_set(const char *szMode);
/* Installs the resolver file of the current DNS mode as "/etc/resolv.conf" under
 * "/tmp/lock/lock_host", restoring the old file on failure: 0, or -1. */
int net_dns_update(void);

#ifdef __cplusplus
}
#endif

#endif
