/* libconfigupdate: the configuration migration driver and its two tables.
 *
 * A migration table is an ordered list of steps; each entry names the newest previous build
 * that still needs its step (0: every build), the step routine and the start-up event at which
 * it runs. The configuration mode of the updater (`updater -c EVENT -p FILE`) runs the main and
 * the check table for one event; the end of an upgrade runs the main table for "all".
 *
 * Conventions: the results each operation lists (0 or -1 unless said otherwise); failures are
 * logged with the source names "libconfigupdate" and "updater_lib", and the error state of the
 * core library tells why when a library call failed. The tables are static data of the library;
 * records are the caller's. */
#ifndef CONFIGUPDATE_CONFIGUPDATE_H
#define CONFIGUPDATE_CONFIGUPDATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up events, with their command-line names. */
typedef enum MigrationEvent {
  MIGRATION_EVENT_BEFORE_NETWORK_START = 1,  /* "before_network_start" */
  MIGRATION_EVENT_BEFORE_SPACE_ASSEMBLE = 2, /* "before_space_assemble" */
  MIGRATION_EVENT_BEFORE_SCEMD_START = 3,    /* "before_scemd_start" */
  MIGRATION_EVENT_BEFORE_SERVICE_START = 4,  /* "before_service_start" */
  MIGRATION_EVENT_ALL = 5                    /* "all": selects the entries of every event */
} MigrationEvent;

/* A step: no arguments; 0 on success or nothing to do, negative on failure. */
typedef int (*MigrationRoutine)(void);

/* One table entry. A null routine ends the table. */
typedef struct MigrationEntry {
  uint32_t build;           /* 0, or the newest previous build that still needs the step */
  MigrationRoutine routine; /* the step */
  uint32_t event;           /* the MigrationEvent at which the step runs */
} MigrationEntry;

/* What is known about the installation before the upgrade. */
typedef struct PreUpgradeInfo {
  int32_t hmxversion;     /* "buildnumber" of the version file, non-zero */
  int32_t smallfixnumber; /* "smallfixnumber" of the version file, -1 when absent or empty */
  MigrationEvent event;
} PreUpgradeInfo;

/* The tables, each ended by {0, NULL, MIGRATION_EVENT_ALL}. */
extern const MigrationEntry g_MainMigrationTable[];
extern const MigrationEntry g_CheckMigrationTable[];

/* Reads "buildnumber" and "smallfixnumber" of the key="value" version file and maps the event
 * name (exact, case-sensitive). 0, or -1 after logging why. */
int ReadPreUpgradeInfo(const char *versionFile, const char *eventName, PreUpgradeInfo *info);

/* Runs the entries of the table that apply to the previous build and the event, in table
 * order. 0 when every step that ran succeeded (or none ran), -1 when at least one failed. */
int RunMigrationTable(int prevBuild, MigrationEvent event, const MigrationEntry *table);

/* The step that does nothing. */
int MigrateNoop(void);

/* The configuration mode of the updater: the pre-upgrade information from the version file,
 * then the main and the check table for the event. 0, or -1 when the version file or the event
 * is bad or a step failed. The option parser keeps the event name to 63 and the path to 127
 * characters before calling this. */
int RunConfigurationMode(const char *eventName, const char *versionFile);

/* Helpers for tools that show the tables. */
/* 1 when RunMigrationTable would run the entry for this previous build and event, else 0. */
int MigrationEntryApplies(const MigrationEntry *entry, int prevBuild, MigrationEvent event);
/* The event's command-line name, or NULL for a value outside 1..5. */
const char *MigrationEventName(uint32_t event);
/* The event of a command-line name (exact, case-sensitive), or -1. */
int MigrationEventFromName(const char *name);
/* The name of a routine of the two tables, or NULL. */
const char *MigrationRoutineName(MigrationRoutine routine);

#ifdef __cplusplus
}
#endif

#endif
