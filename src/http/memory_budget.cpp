#include "memory_budget.h"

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
  // What was held before the files are read is what the reading shows.
  const int64_t held = held_.load(std::memory_order_relaxed);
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
  setReading(r->usage - r->reclaimable, r->limit);
  heldAtReading_.store(held, std::memory_order_relaxed);
  return true;
}

void MemoryBudget::setReading(uint64_t usage, uint64_t limit) {
  reading_.store(usage, std::memory_order_relaxed);
  heldAtReading_.store(held_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  limit_.store(limit, std::memory_order_relaxed);
}

uint64_t MemoryBudget::usage() const {
  const int64_t since = held_.load(std::memory_order_relaxed) - heldAtReading_.load(std::memory_order_relaxed);
  const uint64_t reading = reading_.load(std::memory_order_relaxed);
  if (since < 0) return reading > static_cast<uint64_t>(-since) ? reading - static_cast<uint64_t>(-since) : 0;
  return reading + static_cast<uint64_t>(since);
}

bool MemoryBudget::needsRoom() const {
  const uint64_t limit = limit_.load(std::memory_order_relaxed);
  return limit != 0 && usage() >= percentOf(limit, kRoomPercent);
}

bool MemoryBudget::take(uint64_t bytes) {
  const uint64_t limit = limit_.load(std::memory_order_relaxed);
  if (limit == 0) return true;
  const uint64_t mark = percentOf(limit, kRefusePercent);
  // Two loops asking at once may both see room for their share: each share
  // is bounded (one read, one answer), and the refusal mark leaves a tenth
  // of the limit for it.
  const uint64_t now = usage();
  if (now >= mark || bytes > mark - now) return false;
  held_.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  return true;
}

}  // namespace http
