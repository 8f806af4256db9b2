// Running one command line of the system through the shell.
#pragma once

// Runs `cmd` through "/bin/sh -c" (the core library's shell runner, as system(3)) and waits for
// it. 0 when the shell ran the command and its exit status is 0; -1 otherwise (a null command, a
// shell that could not be started, a non-zero exit status, or a command ended by a signal),
// after logging the command.
int UPDTExecute(const char *cmd);
