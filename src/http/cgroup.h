#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A cgroup's directory, and whether it is cgroup v2 or v1.
struct CgroupDir {
  std::string path;
  bool v2 = false;
  bool operator==(const CgroupDir&) const = default;
};

// The cgroups of `controller` ("memory", "cpu") that hold this process, its
// own first and then each parent up to the top of the mounted hierarchy, from
// the text of /proc/self/cgroup and /proc/self/mountinfo. A mounted v1
// hierarchy of the controller comes before the v2 one (where a v1 controller
// is mounted, v2 has none).
std::vector<CgroupDir> cgroupDirs(std::string_view procSelfCgroup, std::string_view mountinfo,
                                  std::string_view controller);
// The same, read from this process's own /proc files.
std::vector<CgroupDir> cgroupDirsOfThisProcess(std::string_view controller);

// A cgroup memory file's value in bytes; "max" is UINT64_MAX. Nothing when
// it is not a number.
std::optional<uint64_t> parseCgroupBytes(std::string_view text);

// The value of `name` in the text of a memory.stat file ("name value" lines).
std::optional<uint64_t> memoryStatField(std::string_view text, std::string_view name);

// The CPUs a CPU quota allows, rounded up: v2's cpu.max ("QUOTA PERIOD" or
// "max PERIOD") or v1's cpu.cfs_quota_us and cpu.cfs_period_us (-1: none),
// the lowest over the given cgroups. Nothing when none sets a quota.
std::optional<unsigned> cpuQuotaCpus(const std::vector<CgroupDir>& dirs);

// One memory reading of a cgroup.
struct MemoryReading {
  uint64_t usage = 0;
  uint64_t limit = 0;
  // Page cache in the usage that the kernel reclaims before it OOM-kills:
  // file pages, active and inactive.
  uint64_t reclaimable = 0;
};

// The files of the memory cgroup with the lowest limit over this process,
// kept open and re-read with pread: opening needs a descriptor, and
// descriptors may be what has run out.
class CgroupMemoryFiles {
 public:
  CgroupMemoryFiles() = default;
  CgroupMemoryFiles(const CgroupMemoryFiles&) = delete;
  CgroupMemoryFiles& operator=(const CgroupMemoryFiles&) = delete;
  ~CgroupMemoryFiles() { close(); }

  // Opens the files of the lowest limit among `dirs`; false (nothing open)
  // when none sets a limit that can be read.
  bool open(const std::vector<CgroupDir>& dirs);
  bool isOpen() const { return usageFd_ >= 0; }
  // Nothing when a file cannot be read (the cgroup was removed, say).
  std::optional<MemoryReading> read() const;

 private:
  void close();

  int usageFd_ = -1;
  int limitFd_ = -1;
  int statFd_ = -1;
  bool v2_ = false;
};

}  // namespace http
