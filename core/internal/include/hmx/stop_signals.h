// The stop requests a command-line program or a worker child takes: SIGINT, SIGTERM and SIGHUP;
// and ending by a signal once it has been handled.
#pragma once

#include <csignal>

namespace hmx {

// Installs `handler` for SIGINT, SIGTERM and SIGHUP, without SA_RESTART (a long read, copy or wait
// returns early with EINTR so that the caller sees the request soon). A signal that whoever
// started the process ignores (nohup, a service manager) stays ignored.
inline void CatchStopSignals(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

// Ends the process as `sig` does by default: at once, or, inside a handler of `sig` (where it is
// blocked), as soon as the handler returns.
inline void EndBySignal(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace hmx
