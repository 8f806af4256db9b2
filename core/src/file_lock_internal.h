// Internal link between the named file locks and process execution: a child process about to
// run another program closes every lock descriptor the parent holds, so that the program does
// not keep the parent's locks alive.
#pragma once

extern "C" void QLIBILockCloseAllInChild(void);
