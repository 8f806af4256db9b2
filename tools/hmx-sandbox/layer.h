// The fixture layer: a directory stacked between the run's private upper layer and this
// machine's root file system. Everything the appliance brings (default settings files,
// stand-ins, --root trees) is written here, so the run's own changes stay alone in the upper
// layer. Paths are placed the way the merged appliance would resolve them: "bin/x" lands in
// "usr/bin/x" when the host's /bin is a link to usr/bin.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace hmx::sandbox {

class FixtureLayer {
 public:
  // lower: the fixture layer directory; hostroot: the host's root file system (without its
  // mounts); dev: the directory that becomes the appliance's /dev; kernel: the directory
  // that becomes its /proc/sys/kernel.
  FixtureLayer(std::string lower, std::string hostroot, std::string dev, std::string kernel);

  // Makes rel (e.g. "tmp") a directory of the fixture layer that hides the host's contents.
  void MakeOpaqueDir(const std::string &rel, mode_t mode);
  // Makes sure a directory exists at rel in the appliance (created in the fixture layer when
  // the host lacks it); returns its path with links resolved.
  std::string MakeDir(const std::string &rel);
  void WriteFile(const std::string &rel, std::string_view contents, mode_t mode);
  void CopyFile(const std::string &host_path, const std::string &rel, mode_t mode);
  // The appliance has nothing at rel (a whiteout hides the host's entry).
  void MakeAbsent(const std::string &rel);
  // Copies a fixture tree over the appliance root.
  void CopyTreeIn(const std::string &src);

  // Host path where the appliance path rel is stored; parent directories are created.
  std::string Place(const std::string &rel);

 private:
  // The appliance path of rel with every symbolic link of its directories (and of its last
  // component when follow_last) resolved against the fixture layer, then the host.
  std::string Resolve(const std::string &rel, bool follow_last) const;
  bool LinkTarget(const std::string &rel, std::string *target) const;
  void EnsureDir(const std::string &canonical);

  std::string lower_;
  std::string hostroot_;
  std::string dev_;
  std::string kernel_;
};

}  // namespace hmx::sandbox
