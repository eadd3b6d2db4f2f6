#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "cgroup.h"

namespace http {

// The one budget for every byte a peer can make the agent hold, within the
// memory limit of its cgroup. Whatever a peer can make grow asks first
// (take) and gives its share back when it goes (give): a request line and
// input held, the building of a long answer, answers a peer has not taken,
// and the kernel's socket buffers of a connection that is not read from
// while it is behind. What cannot ask (the kernel's objects of an accepted
// connection) is taken anyway.
//
// The agent's own count is corrected by the cgroup's reading every
// kPollPeriodMs: the reading sees other processes and the kernel's objects,
// and what was taken or given since is added to it. A reading that fails
// means the cgroup has gone (the process was moved): it is found again.
// Page cache, which the kernel reclaims before it OOM-kills, is not counted.
//
// Marks: from kRoomPercent of the limit each accepted connection makes room
// by closing costlier ones (the worker's policy); past kRefusePercent a take
// is refused, and what asked is answered 503 or closed.
// Without a memory limit over the process it does nothing, and costs nothing.
class MemoryBudget {
 public:
  static constexpr unsigned kRoomPercent = 80;
  static constexpr unsigned kRefusePercent = 90;
  static constexpr unsigned kPollPeriodMs = 100;
  // What the kernel charges for an idle accepted connection (socket, file,
  // epoll item): about 4 KiB on cgroup v1, 1.7 KB on v2.
  static constexpr uint64_t kConnectionBytes = 4096;

  MemoryBudget() = default;
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Finds this process's memory cgroups and opens the files of the one with
  // the lowest limit, before serving. Nothing is opened when none sets one.
  void openForThisProcess();
  // The same, over the given directories (the tests' fake ones).
  void open(const std::vector<CgroupDir>& dirs);

  bool limited() const { return limit_.load(std::memory_order_relaxed) != 0; }
  // Reads the cgroup again; when that fails, finds the cgroup again (from
  // /proc/self) and reads that. False when there is no reading.
  bool poll();

  // When what is taken is written: at once (a line's bytes, a copy), so a
  // later reading shows it; or later, or only for a while (an answer being
  // built, the kernel's socket buffers of a peer that is behind), so it is
  // counted in full on top of every reading until it is given back: a
  // reading made before it is written would otherwise hide it for good.
  enum class Fill : uint8_t { Now, Later };

  // The one seam. take: false, and nothing taken, when `bytes` more would go
  // past the refusal mark. give: `bytes` taken earlier, as they were taken,
  // are given back.
  bool take(uint64_t bytes, Fill fill = Fill::Now);
  void give(uint64_t bytes, Fill fill = Fill::Now) {
    held_.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
    if (fill == Fill::Later) later_.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  }
  // Taken whether or not there is room: what the kernel takes without asking.
  void takeAnyway(uint64_t bytes) { held_.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed); }

  // From the room mark up, new connections make room.
  bool needsRoom() const;
  // From the refusal mark up, takes are refused.
  bool pastRefusalMark() const;
  // The last reading plus what was taken and given since.
  uint64_t usage() const;
  uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }

  // Sets a reading directly, as poll() would (for tests). A limit of 0 is none.
  void setReading(uint64_t usage, uint64_t limit);

 private:
  uint64_t usageWith(int64_t held) const;

  CgroupMemoryFiles files_;
  std::vector<CgroupDir> dirs_;  // where files_ were found; empty: this process's own
  std::atomic<int64_t> held_{0};   // taken minus given, ever
  std::atomic<int64_t> later_{0};  // ... of it, to be written later
  // What the last reading does not show of held_: what was to be written
  // later at the time, less all that was held.
  std::atomic<int64_t> unseenAtReading_{0};
  std::atomic<uint64_t> reading_{0};
  std::atomic<uint64_t> limit_{0};
};

}  // namespace http
