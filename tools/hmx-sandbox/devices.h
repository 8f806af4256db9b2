// Partition images and the loop devices that carry them, and the helper processes that make
// the file systems.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "fsutil.h"

namespace hmx::sandbox {

// Starts a program as a child that is killed when hmx-sandbox dies; its output goes to
// log_path. Throws SetupError when it cannot be started.
pid_t SpawnHelper(const std::vector<std::string> &argv, const std::string &log_path);

// A file system image being made by mke2fs in the background.
class ImageJob {
 public:
  // Creates a sparse image of `bytes` and starts mke2fs -t fstype on it, filled from dir.
  // Without fstype the image stays all zeros (no file system) and nothing runs.
  ImageJob(std::string image, std::uint64_t bytes, const char *fstype,
           const std::optional<std::string> &dir, std::string what);
  ~ImageJob();
  ImageJob(const ImageJob &) = delete;
  ImageJob &operator=(const ImageJob &) = delete;

  // Waits for mke2fs; throws SetupError with its messages when it failed.
  void Finish();
  const std::string &image() const { return image_; }

 private:
  std::string image_;
  std::string log_;
  std::string what_;
  pid_t pid_ = -1;
};

// A loop device bound to an image with autoclear: the kernel unbinds it when the last user
// (this process or a mount) goes away, so even a killed sandbox leaves no bound device.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string &image);
  ~LoopDevice();
  LoopDevice(const LoopDevice &) = delete;
  LoopDevice &operator=(const LoopDevice &) = delete;

  dev_t rdev() const { return rdev_; }
  const std::string &path() const { return path_; }

 private:
  Fd fd_;
  dev_t rdev_ = 0;
  std::string path_;
  int index_ = -1;
  bool created_ = false;  // the device did not exist before: removed again at the end
};

}  // namespace hmx::sandbox
