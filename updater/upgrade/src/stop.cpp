// The stop request of an upgrade run (updater/stop.h).
#include "updater/stop.h"

#include <cstddef>

#include "hmx/stop_signals.h"

namespace {

// Written by the signal handler and read by UpdaterStopSignal. sig_atomic_t keeps each write
// whole.
volatile sig_atomic_t g_stopSignal = 0;

void NoteStopSignal(int sig) { g_stopSignal = sig; }

}  // namespace

int UpdaterStopSignal(void) { return g_stopSignal; }

// The constructor clears any earlier request, saves the current actions, then installs
// NoteStopSignal.
UpdaterStopCatcher::UpdaterStopCatcher() {
  g_stopSignal = 0;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], nullptr, &old_[i]);
  hmx::CatchStopSignals(NoteStopSignal);
}

UpdaterStopCatcher::~UpdaterStopCatcher() {
  // The destructor restores each saved action.
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
}
