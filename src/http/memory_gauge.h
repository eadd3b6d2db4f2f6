#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A memory cgroup's directory, and whether it is cgroup v2 (memory.max,
// memory.current) or v1 (memory.limit_in_bytes, memory.usage_in_bytes).
struct CgroupDir {
  std::string path;
  bool v2 = false;
  bool operator==(const CgroupDir&) const = default;
};

// The memory cgroups that hold this process, its own first and then each
// parent up to the top of the mounted hierarchy, from the text of
// /proc/self/cgroup and /proc/self/mountinfo. A mounted v1 memory hierarchy
// comes before the v2 one (where a v1 controller is mounted, v2 has none).
std::vector<CgroupDir> memoryCgroupDirs(std::string_view procSelfCgroup, std::string_view mountinfo);

// A cgroup memory file's value in bytes; "max" is UINT64_MAX. Nothing when
// it is not a number.
std::optional<uint64_t> parseCgroupBytes(std::string_view text);

// The value of `name` in the text of a memory.stat file ("name value" lines).
std::optional<uint64_t> memoryStatField(std::string_view text, std::string_view name);

// Where the agent stands against its memory limit, and what it does about it:
// - at kPausePercent of the limit it stops accepting connections (the accept
//   loop's pause and retry), and goes on accepting once usage is below
//   kResumePercent;
// - past kRefusePercent, a connection whose held request would grow (a long
//   target, input held back) is refused with an error answer and closed.
// Usage is read from the cgroup's files every kPollPeriod, by one loop; in
// between, what the agent itself takes is added to the last reading (each
// accepted connection, at kConnectionEstimate, and each held buffer that
// grows), so that a flood faster than the polling is still seen.
// Usage counts the page cache too, which the kernel reclaims before it
// OOM-kills: in a cgroup shared with processes that read or write files it
// sits near the limit for good. So from the resume mark up, the inactive
// file pages (memory.stat) are taken off the reading, as the kubelet does
// for its working set; below that mark they cannot matter, and memory.stat
// (a larger file than memory.current) is not read.
// Without a memory limit over the process it does nothing, and costs nothing.
class MemoryGauge {
 public:
  static constexpr unsigned kPausePercent = 80;
  static constexpr unsigned kResumePercent = 70;
  static constexpr unsigned kRefusePercent = 90;
  static constexpr unsigned kPollPeriodMs = 100;
  // What the kernel charges for an idle accepted connection (socket, file,
  // epoll item), as measured in a container: about 4 KiB.
  static constexpr uint64_t kConnectionEstimate = 4096;

  MemoryGauge() = default;
  MemoryGauge(const MemoryGauge&) = delete;
  MemoryGauge& operator=(const MemoryGauge&) = delete;
  ~MemoryGauge();

  // Finds this process's memory cgroups and opens the files of the one with
  // the lowest limit, once, before serving (descriptors may run out later).
  // Nothing is opened when no cgroup sets a limit.
  void openForThisProcess();
  // The same, over the given directories (the tests' fake ones).
  void open(const std::vector<CgroupDir>& dirs);

  bool limited() const { return usageFd_ >= 0; }
  // Re-reads usage and limit (pread on the open files); false when they
  // cannot be read (the reading is then kept).
  bool poll();

  uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  uint64_t usage() const { return usage_.load(std::memory_order_relaxed); }

  // The accept loop's view, with the two marks' hysteresis: true from the
  // pause mark until usage is below the resume mark.
  bool acceptPaused();
  // Adds what was taken without asking (an accepted connection).
  void charge(uint64_t bytes) {
    if (limit_.load(std::memory_order_relaxed) != 0) usage_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Asks for `bytes` more: false (and nothing taken) when that would go past
  // the refusal mark.
  bool grant(uint64_t bytes);

  // Sets a reading directly, as poll() would (for tests).
  void setReading(uint64_t usage, uint64_t limit);

 private:
  void closeFiles();

  int usageFd_ = -1;
  int limitFd_ = -1;
  int statFd_ = -1;
  bool v2_ = false;
  std::atomic<uint64_t> usage_{0};
  std::atomic<uint64_t> limit_{0};
  std::atomic<bool> paused_{false};
};

}  // namespace http
