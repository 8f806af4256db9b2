// A stop request to an upgrade run: SIGINT, SIGTERM or SIGHUP, caught while an UpdaterStopCatcher
// lives. The driver looks at it between its steps, the staging while it decompresses.
#pragma once

#include <csignal>
#include <iterator>

// The stop signal (SIGINT, SIGTERM or SIGHUP) that the last upgrade run received, 0 when none.
// While an upgrade runs these signals are caught: the run stops before its next step (a
// decompression in progress is ended), puts the old boot images back when it had replaced them,
// and ends with code 14 in the stage where it stopped; the program then ends by that signal.
int UpdaterStopSignal(void);

// Catches the stop signals for as long as it lives (the request starts at none); the actions
// before it are put back after. A signal that is ignored stays ignored.
class UpdaterStopCatcher {
 public:
  UpdaterStopCatcher();
  ~UpdaterStopCatcher();
  UpdaterStopCatcher(const UpdaterStopCatcher &) = delete;
  UpdaterStopCatcher &operator=(const UpdaterStopCatcher &) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[std::size(kSignals)] = {};
};
