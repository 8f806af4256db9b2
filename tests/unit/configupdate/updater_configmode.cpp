// updater-configmode -c EVENT -p FILE: the configuration mode of the updater as a program of its
// own, for the scenario tests and the benchmark. It reads the two options as the updater does
// (the event name kept to 63 characters, the path to 127; without -p the path is empty) and
// exits with the mode's status, 0 or -1.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "configupdate/configupdate.h"

int main(int argc, char **argv) {
  std::string event;
  std::string versionFile;
  for (int c; (c = getopt(argc, argv, "c:p:")) != -1;) {
    switch (c) {
      case 'c':
        event = std::string(optarg).substr(0, 63);
        break;
      case 'p':
        versionFile = std::string(optarg).substr(0, 127);
        break;
      default:
        std::fprintf(stderr, "usage: updater-configmode -c EVENT -p VERSION_FILE\n");
        return -1;
    }
  }
  return RunConfigurationMode(event.c_str(), versionFile.c_str());
}
