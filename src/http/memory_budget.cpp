#include "memory_budget.h"

#include <algorithm>

namespace http {
namespace {

uint64_t percentOf(uint64_t limit, unsigned percent) {
  return limit == UINT64_MAX ? UINT64_MAX : limit / 100 * percent;
}

}  // namespace

void MemoryBudget::openForThisProcess() {
  dirs_.clear();
  if (files_.open(cgroupDirsOfThisProcess("memory"))) poll();
}

void MemoryBudget::open(const std::vector<CgroupDir>& dirs) {
  dirs_ = dirs;
  if (files_.open(dirs_)) poll();
}

bool MemoryBudget::poll() {
  // What was held before the files are read is what the reading shows, but
  // for what was still to be written.
  const int64_t unseen = later_.load(std::memory_order_relaxed) - held_.load(std::memory_order_relaxed);
  std::optional<MemoryReading> r = files_.read();
  if (!r) {
    // The cgroup has gone (the process was moved, and its old cgroup
    // removed): find where the process is now.
    files_.open(dirs_.empty() ? cgroupDirsOfThisProcess("memory") : dirs_);
    r = files_.read();
  }
  if (!r) {
    limit_.store(0, std::memory_order_relaxed);  // no limit that can be read: none to keep to
    return false;
  }
  reading_.store(r->usage - r->reclaimable, std::memory_order_relaxed);
  unseenAtReading_.store(unseen, std::memory_order_relaxed);
  limit_.store(r->limit, std::memory_order_relaxed);
  return true;
}

void MemoryBudget::setReading(uint64_t usage, uint64_t limit) {
  reading_.store(usage, std::memory_order_relaxed);
  unseenAtReading_.store(later_.load(std::memory_order_relaxed) - held_.load(std::memory_order_relaxed),
                         std::memory_order_relaxed);
  limit_.store(limit, std::memory_order_relaxed);
}

uint64_t MemoryBudget::usageWith(int64_t held) const {
  const int64_t beyond = held + unseenAtReading_.load(std::memory_order_relaxed);
  const uint64_t reading = reading_.load(std::memory_order_relaxed);
  if (beyond < 0) return reading - std::min(reading, static_cast<uint64_t>(-beyond));
  return reading + static_cast<uint64_t>(beyond);
}

uint64_t MemoryBudget::usage() const { return usageWith(held_.load(std::memory_order_relaxed)); }

bool MemoryBudget::needsRoom() const {
  const uint64_t limit = limit_.load(std::memory_order_relaxed);
  return limit != 0 && usage() >= percentOf(limit, kRoomPercent);
}

bool MemoryBudget::pastRefusalMark() const {
  const uint64_t limit = limit_.load(std::memory_order_relaxed);
  return limit != 0 && usage() >= percentOf(limit, kRefusePercent);
}

bool MemoryBudget::take(uint64_t bytes, Fill fill) {
  const uint64_t limit = limit_.load(std::memory_order_relaxed);
  if (limit == 0) return true;
  const uint64_t mark = percentOf(limit, kRefusePercent);
  // Checked and taken in one step: loops asking at once must not each see
  // the same room (fifteen 8 MiB answers built at once would be 120 MiB).
  int64_t held = held_.load(std::memory_order_relaxed);
  do {
    const uint64_t now = usageWith(held);
    if (now >= mark || bytes > mark - now) return false;
  } while (!held_.compare_exchange_weak(held, held + static_cast<int64_t>(bytes), std::memory_order_relaxed));
  if (fill == Fill::Later) later_.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  return true;
}

}  // namespace http
