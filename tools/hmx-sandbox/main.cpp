// hmx-sandbox: runs one command on a disposable simulated appliance (see --help and
// appliance.h).
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/signalfd.h>
#include <unistd.h>

#include "appliance.h"
#include "options.h"

int main(int argc, char **argv) {
  int exit_code = 0;
  auto opts = hmx::sandbox::ParseOptions(argc, argv, &exit_code);
  if (!opts) return exit_code;
  if (geteuid() != 0) {
    std::fprintf(stderr, "hmx-sandbox: must run as root (it mounts file systems)\n");
    return 125;
  }
  // Signals are taken through a signalfd, so that a stop request during the build is handled
  // once the pieces to tear down are known.
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&mask, sig);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sfd < 0) {
    std::fprintf(stderr, "hmx-sandbox: signalfd: %s\n", std::strerror(errno));
    return 125;
  }
  int sig = 0;
  int status;
  {
    hmx::sandbox::Appliance appliance(std::move(*opts), sfd);
    status = appliance.Run(&sig);
  }
  close(sfd);
  if (sig != 0) {
    // Stopped from outside: end the same way, after cleaning up.
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
  }
  return status;
}
