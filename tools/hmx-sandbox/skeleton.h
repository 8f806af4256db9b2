// The default contents of a fresh appliance: settings and version files of a plausible model
// and release, and the partition-query stand-in.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace hmx::sandbox {

// "/etc.defaults/zovainfo.conf": model identity and capabilities.
std::string DefaultModelSettings();
// "/etc/zovainfo.conf": the live settings of a configured machine.
std::string DefaultLiveSettings();
// "/etc.defaults/VERSION": the installed release.
std::string DefaultVersion();

// The line the partition query prints for one partition: device, start, end, sectors, type
// (hex) and the type's name, e.g. "/dev/hda1  63  530144  530082  83  Linux".
std::string PartitionLine(const PartitionOption &part);

// "/sbin/sfdisk": a shell script that answers "-l -uS -N<n> /dev/<disk>" from the table.
std::string SfdiskScript(const std::vector<PartitionOption> &parts);

}  // namespace hmx::sandbox
