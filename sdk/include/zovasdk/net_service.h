/* Network-service hooks that the network configuration writers call after a change: the PPPoE
 * connection test, the dynamic-DNS daemon control and the network-service dispatcher.
 *
 * This system runs no PPPoE, dynamic-DNS or network-service daemon of its own: the control and
 * the dispatcher record in the system log what they were asked and report success; the PPPoE
 * test looks for the PPP daemon of the connection.
 *
 * Conventions: the hooks never fail the change that called them: they answer as listed and set
 * no error state. */
#ifndef ZOVASDK_NET_SERVICE_H
#define ZOVASDK_NET_SERVICE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Pid file of the PPP daemon that carries the PPPoE connection (unit ppp0). */
#define ZOVA_PPPOE_PID_FILE "/var/run/ppp0.pid"

/* Dynamic-DNS daemon actions. */
#define ZOVA_DDNS_ACTION_NETWORK_CHANGED 4 /* the resolver or an address changed: update now */

/* Network-service events. */
#define ZOVA_NETSVC_EVENT_DNS 0x40000 /* the resolver file was replaced */

/* 1 when the PPPoE connection is up (the pid file names a live process called "pppd"),
 * else 0. */
int ZOVAPPPoEIsConnected(void);
/* Asks the dynamic-DNS daemon for an action: 0. */
int ZOVADDNSDaemonCtl(int action);
/* Tells the network services of an event with its argument: 0. */
int ZOVANetServiceDispatch(unsigned int event, int arg);

#ifdef __cplusplus
}
#endif

#endif
