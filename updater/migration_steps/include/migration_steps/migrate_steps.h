/* Configuration migration steps. Each step takes no arguments, does its own logging and
 * returns 0 on success or when it finds nothing to do, a negative value on failure. Which
 * steps run at which boot is decided by the migration tables of libconfigupdate. */
#ifndef UPDATER_LIB_MIGRATE_STEPS_H
#define UPDATER_LIB_MIGRATE_STEPS_H

#ifdef __cplusplus
extern "C" {
#endif

/* System settings ("/etc/zovainfo.conf" and the small files next to it). */
int MigrateTruncateDpkgStatus(void);
int MigrateCheckInfoMaxLanPort(void);
int MigrateSetConfigureToNo(void);
int MigrateCheckDomainConf(void);
int MigrateCheckSataDeepSleep(void);
int UpdateUnlinkManUtil(void);
int UpdateUnlinkOldPHPConf(void);
int UpdateEventPassCrypted(void);
int UpdateEventPassEncrypt(void);
int UpdateNtpToNtpd(void);
int UpdateSnmpdConf(void);
int UpdateNtpdToNtpClient(void);
int MigrateDomainDns(void);
int UpdateWarningPercent(void);
int UpdateNfsV4Enable(void);

/* Service configuration (Windows sharing, DDNS, SMS, VPN, IPsec, mail server, host name, web
 * server, firewall services, name-service switch, wireless and guest network). */
int UpdateSSLInterCert(void);
int UpdateApacheAltPortConf(void);
int UpdateSmbPasswd(void);
int UpdateSmsPassEncrypt(void);
int BackupMailServerConf(void);
int UpdateDDNSConfHeartbeat(void);
int MigrateGuestNetConf(void);
int UpdateNsswitchConf(void);
int AddTftpFirewallService(void);
int UpdateSmbMaxProtocol(void);
int UpdateHostname(void);
int UpdateDDNSConfDNSPod(void);
int UpdateSmsProvider(void);
int UpdateIPsecDirs(void);
int UpdateOpenVPNClientConf(void);
int UpdateDDNSConfPasswd(void);
int MigrateCheckWirelessConf(void);
int MigrateCheckWinsInterfaces(void);

/* Schedules, backups and logs. */
int UpdateCrondConf(void);
int UpdateTimeZone(void);
int UpdateBkpShareToFolder(void);
int UpdateRemovePackageRcScripts(void);
int UpdateRecycleBinConf(void);
int UpdateNtpConf(void);
int MigrateSmartTasks(void);
int UpdatePoweroffSchedule(void);
int MigrateBackupSchedToTask(void);
int UpdateBackupSchedules(void);
int ConvertLogFiles(void);
int UpdateAutoUpdateSchedule(void);
int UpdateFolderBackupMeta(void);

/* The parts of UpdateBkpShareToFolder: the share lists of one backup configuration file each
 * ("/etc/zovalocalbkp.conf", "/etc/zovanetbkp.conf", "/etc/zovanetbkps3.conf") become folder
 * lists. 0, or -1 when a section has neither list or its folder list would be too long. */
int UpdateLocalBkpConf(void);
int UpdateNetBkpConf(void);
int UpdateS3BkpConf(void);
/* The part of UpdateBackupSchedules for one backup configuration file: the scheduled task of
 * every section with a "schedule_id" gets the command cmdFormat(program, section name). 0, or -1
 * when the file's sections cannot be listed or a task cannot be read. */
int UpdateBackupSchedSetting(const char *szConfFile, const char *szProgram,
                             const char *szCmdFormat);

#ifdef __cplusplus
}
#endif

#endif
