// The BIOS upgrade: the vendor's flash utility of the patch flashes "bios.ROM" when the image's
// ROM identifier is higher than the installed BIOS's.
#pragma once

inline constexpr char kBiosImage[] = "bios.ROM";
inline constexpr char kBiosModuleLink[] = "amifldrv_mod.o";
inline constexpr char kBiosMemDevice[] = "/dev/mem";
inline constexpr char kBiosSystemModuleDir[] = "/lib/modules";

// Runs in the patch directory. 1 when the BIOS was flashed, 0 when no flash was needed, -1 on
// failure (logged).
int UPDTBiosUpgrade(void);

namespace updt {

// UPDTBiosUpgrade after "/dev/mem" is made, for a system whose machine name and kernel release
// are given: chooses the utility and the module, reads both ROM identifiers and flashes.
int BiosUpgradeFor(const char *machine, const char *release);

// The number that follows "1AAAA" in a line: true with *id set, false when the prefix is absent.
bool BiosRomIdParse(const char *line, int *id);

}  // namespace updt
