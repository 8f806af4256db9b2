/* Running other programs and looking at processes.
 *
 * Children started here never inherit the caller's terminal or named locks: their standard
 * input, output and error go to "/dev/null". The programs started by QLIBCProcExec and
 * QLIBCProcTimedExecWithEnv also lose every named lock of the caller and run in a new session
 * with "/" as working directory.
 *
 * Exit codes of the waiting operations: the program's exit status (0 to 255) when it ended
 * normally, -1 when it could not be started or waited for or was ended by a signal. A program
 * that cannot be executed shows as exit status 255.
 *
 * Conventions: the results each operation lists; -1 (or 0 for a time limit) comes with the error
 * state set (ERR_INVALID_ARGUMENT, ERR_EXEC_FAILED, ERR_TIMEOUT, ERR_OPEN_FAILED, ...), the
 * predicates answer 1 or 0 and set nothing. A record from QLIBCProcGetByPid is freed with
 * QLIBCProcInfoFree. */
#ifndef QLIBC_PROC_H
#define QLIBC_PROC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Status of one process, from "/proc/<pid>/status". */
typedef struct QLIBCProcInfo {
  int pid;
  int ppid;
  char szName[16];
  char state;
  int uid;  /* real user id */
  int gid;  /* real group id */
  int euid; /* effective user id */
  int egid; /* effective group id */
} QLIBCProcInfo;

/* Runs szProg (by its path, no search) with up to four arguments (the first null one ends the
 * list) and only PATH in its environment, and waits for it. The exit code, or -1 with
 * ERR_EXEC_FAILED. */
int QLIBCProcExec(const char *szProg, const char *szArg1, const char *szArg2, const char *szArg3,
                  const char *szArg4);

/* Runs szProg with the null-terminated vector argv (argv[0] is the program name). With fWait the
 * exit code or -1; without it, 0 once the program is started (it is not a child of the caller
 * then and needs no reaping), -1 when it could not be started. */
int QLIBCProcExecv(const char *szProg, char *const argv[], int fWait);

/* Runs szfProg with the arguments that follow (ended by a null one, at most 30 are passed) and
 * the caller's environment, for at most ulSecTimeout seconds (> 0). The exit code; 0 with
 * ERR_TIMEOUT recorded when the time limit ended the program (it is killed); -1 on failure. */
int QLIBCProcTimedExecWithEnv(unsigned long ulSecTimeout, const char *szfProg, ...);

/* fork() whose child has its standard descriptors on "/dev/null". */
int QLIBCProcFork(void);

/* Starts a detached background child: -1 on failure, 1 in the caller, 0 in the detached process
 * (adopted by init, standard descriptors on "/dev/null", running one second after the call). */
int QLIBCProcForkNoWaitChild(void);

/* Reads the status of process pid (>= 1) into a new record (free with QLIBCProcInfoFree). */
int QLIBCProcGetByPid(int pid, QLIBCProcInfo **ppInfo);
void QLIBCProcInfoFree(QLIBCProcInfo *pInfo);

/* Finds the processes whose command line matches the extended regular expression szPattern
 * (processes without a command line show as "[name]"), as `pgrep -f` does. Stores up to cPids
 * pids in ascending order and returns how many match (may exceed cPids); -1 on failure. */
int QLIBCPs(const char *szPattern, int *pPids, int cPids);
/* 1 when QLIBCPs finds at least one process, else 0. */
int QLIBCProcIsProcAlive(const char *szPattern);
/* 1 when some process's command line contains szName as plain text, else 0. */
int QLIBCProcIsRunning(const char *szName);
/* 1 when process pid (>= 1) exists (signal 0 succeeds or is refused for lack of permission). */
int QLIBCProcAlive(int pid);

/* Pid files hold one decimal pid and a line feed. */
int QLIBCProcPidFileWrite(const char *szPath);
/* The pid; 0 when the content is not a pid; -1 for a null path or a file that cannot be read. */
int QLIBCProcPidFileRead(const char *szPath);
/* Sends signal sig (>= 0) to the pid of the file: 0, or -1 (ERR_INVALID_ARGUMENT,
 * ERR_OPEN_FAILED when there is no pid, ERR_SYSCALL_FAILED when kill failed). */
int QLIBCProcSignalByPidFile(const char *szPath, int sig);
/* 1 when signal 0 can be sent to the pid of the file, else 0. */
int QLIBCProcIsAliveByPidFile(const char *szPath);

/* 1 when the kernel module is loaded ("/sys/module/<name>" is a directory), 0 when not, -1 on
 * failure (ERR_INVALID_ARGUMENT, ERR_STAT_FAILED, ERR_NOT_A_DIRECTORY). */
int QLIBCProcModuleIsLoad(const char *szModule);

#ifdef __cplusplus
}
#endif

#endif
