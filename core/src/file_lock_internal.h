// Internal link between the named file locks and process execution: a child process about to
// run another program closes every lock descriptor the parent holds, so that the program does
// not keep the parent's locks alive.
#pragma once

extern "C" void QLIBILockCloseAllInChild(void);

// Copies the descriptors of the named locks this process holds into fds (at most cap of them)
// and returns how many it holds. For a child that shares the caller's memory until it runs its
// program: the caller collects them, the child closes them and leaves the table alone.
extern "C" int QLIBILockHeldFds(int *fds, int cap);
