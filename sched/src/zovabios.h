// The system BIOS device "/dev/zovabios": the one place that opens it and sends it requests, so
// that the power-on logic above it can be tested with a fake device.
//
// Requests (ioctl numbers of the device) and the data they carry:
//   kEnergySaveQuery  no data; the answer is the request's result: 2 the model has no
//                     energy-saving switch, 0 only Wake-on-LAN decides it, other values
//                     Wake-on-LAN and the power-on schedule decide it;
//   kSuperIoRead      SuperIoRegister: the value of register `reg` of super-I/O device `device`;
//   kSuperIoWrite     SuperIoRegister: writes `value` to that register;
//   kSetPowerOn       PowerOnTimer: the wake-up timer's entries.
#pragma once

#include <cstdint>

namespace zovasched::bios {

constexpr char kDevice[] = "/dev/zovabios";
constexpr unsigned long kEnergySaveQuery = 0xc0044bda;
constexpr unsigned long kSuperIoRead = 0xc0034bd8;
constexpr unsigned long kSuperIoWrite = 0xc0034bd9;
constexpr unsigned long kSetPowerOn = 0xc1344b13;

struct SuperIoRegister {
  uint8_t device;
  uint8_t reg;
  uint8_t value;
};
static_assert(sizeof(SuperIoRegister) == 3, "the read and write requests carry 3 bytes");

constexpr int kMaxPowerOnEntries = 100;

// One wake-up time: minute, hour and the weekday mask (bit i for day i, 0 Sunday).
struct PowerOnEntry {
  uint8_t minute;
  uint8_t hour;
  uint8_t weekdays;
};

struct PowerOnTimer {
  uint32_t count;  // entries in use
  PowerOnEntry entries[kMaxPowerOnEntries];
  uint8_t reserved[4];
};
static_assert(sizeof(PowerOnTimer) == 0x134, "the wake-up timer request carries 0x134 bytes");

// The device seam: the real device, or a fake that a test installs.
class Device {
 public:
  virtual ~Device() = default;
  // A descriptor of the device, or -1 with errno set.
  virtual int Open() = 0;
  // The request's result (>= 0), or -1 with errno set.
  virtual int Request(int fd, unsigned long request, void *data) = 0;
  virtual void Close(int fd) = 0;
};

// The device in use: the real one unless a test installed another.
Device &Current();
// Installs a device for tests (null: the real device again).
void SetForTest(Device *device);

}  // namespace zovasched::bios
