#include "worker.h"

#include <malloc.h>

#include <string>
#include <vector>

#include "logger.h"
#include "response_writer.h"
#include "socket_connection.h"

namespace http {
namespace {

// One read takes up to this much; a shorter read has drained the socket.
constexpr size_t kReadSize = 64 * 1024;

// Making room for descriptors closes as many as it was asked to.
constexpr auto kEvery = [](size_t, size_t, uint32_t) { return true; };

}  // namespace

void Ceilings::noteShed(size_t count, bool forMemory, size_t openBefore) {
  std::lock_guard<std::mutex> lock(logMu_);
  shedSinceLog_ += count;
  const auto now = std::chrono::steady_clock::now();
  if (lastLog_ != std::chrono::steady_clock::time_point{} && now - lastLog_ < std::chrono::seconds(1)) return;
  std::string why;
  if (forMemory) {
    why = "memory: " + std::to_string(memory->usage()) + " bytes in use of the cgroup's limit of " +
          std::to_string(memory->limit());
  } else {
    why = "descriptors: " + std::to_string(openBefore) + " connections open, and the limit leaves room for " +
          std::to_string(descriptors);
  }
  logLine("http: closed " + std::to_string(shedSinceLog_) + (shedSinceLog_ == 1 ? " connection" : " connections") +
          " to make room: " + why);
  shedSinceLog_ = 0;
  lastLog_ = now;
}

Worker::Worker(const Router& router, Ceilings& ceilings)
    : ceilings(ceilings), connections(sizeof(SocketConnection), this) {
  shared.router = &router;
  shared.readBuffer.reset(new char[kReadSize]);
  shared.readSize = kReadSize;
  shared.memory = ceilings.memory;
}

Error Worker::run() { return loop.run(); }

void Worker::admit(int fd, bool waited) {
  MemoryBudget* memory = ceilings.memory;
  const size_t open = ceilings.open.load(std::memory_order_relaxed) + 1;
  const size_t reserve = ceilings.descriptorReserve();
  // Near a ceiling every new connection is read at once, as its request has
  // usually arrived: one left for epoll would sit unread among those room
  // is made from, as young as the answered ones, and could be closed before
  // it is answered.
  bool nearCeiling = false;
  if (ceilings.descriptors != SIZE_MAX && open + reserve / 2 >= ceilings.descriptors) [[unlikely]] {
    nearCeiling = true;
    // Near the descriptor limit: down to twice the reserve free, so that the
    // next accepts find descriptors without a look over every connection.
    const size_t target = ceilings.descriptors > 2 * reserve ? ceilings.descriptors - 2 * reserve : 0;
    const size_t excess = open > target ? open - target : 1;
    if (size_t n = shed(std::min(excess, kMaxShedPerAdmit), kEvery)) ceilings.noteShed(n, false, open);
  }
  if (memory && memory->needsRoom()) [[unlikely]] {
    nearCeiling = true;
    // Near the memory limit: one connection goes for each new one, so that a
    // crowd cannot grow past the limit one new connection at a time (the
    // costliest, else the one idle longest); then those holding anything,
    // costliest first, until there is room again. A limit reached by others
    // in the cgroup closes no more than one for one. Each look costs a pass
    // over the loop's connections, so one look closes those for the next
    // new ones too (a 64th of them, at most kMaxShedPerAdmit): a crowd held
    // at the limit is turned over without a pass for every accept, and a
    // probe waits for fewer.
    //
    // The limit is the process's, but each loop makes room from its own
    // connections. A loop that holds less than half its share of them is
    // not where the memory is: there, below the refusal mark, a connection
    // that holds nothing and has made progress within the last second is
    // spared, for closing it makes no room and it is as likely a probe as
    // the new one (such a loop, its few connections all new, closed each
    // probe for the next). Where the crowd is, it is one for one, however
    // new: a crowd whose closed connections are replaced at once is held
    // at the room mark, not the refusal mark, which leaves the kernel's
    // buffers their margin.
    if (memoryRoomMade_ > 0) {
      --memoryRoomMade_;
    } else {
      const size_t batch = std::clamp<size_t>(open_ / 64, 1, kMaxShedPerAdmit);
      const bool spareRecent = open_ * ceilings.loops * 2 < open && !memory->pastRefusalMark();
      const uint32_t now = coarseSecondNow();
      const size_t n = shed(kMaxShedPerAdmit, [&](size_t closed, size_t cost, uint32_t lastProgress) {
        if (cost == 0 && spareRecent && lastProgress <= now && lastProgress + 1 >= now) return false;
        return closed < batch || (cost > 0 && memory->needsRoom());
      });
      // A look that found nothing to close counts for the batch too: the
      // next new connections would find the same.
      memoryRoomMade_ = (n > 0 ? std::min(n, batch) : batch) - 1;
      if (n > 0) ceilings.noteShed(n, true, open);
    }
  } else {
    memoryRoomMade_ = 0;
  }
  if (memory) memory->takeAnyway(MemoryBudget::kConnectionBytes);
  SocketConnection::open(*this, fd, waited || nearCeiling);
}

void Worker::makeRoomForDescriptors() {
  const size_t open = ceilings.open.load(std::memory_order_relaxed);
  if (size_t n = shed(std::clamp<size_t>(open_ / 16, 1, kMaxShedPerAdmit), kEvery)) {
    ceilings.noteShed(n, false, open);
  }
}

template <class GoOn>
size_t Worker::shed(size_t most, GoOn goOn) {
  struct Candidate {
    size_t cost;
    uint32_t lastProgress;
    SocketConnection* conn;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(open_);
  connections.forEachTaken([&](void* block) {
    auto* conn = static_cast<SocketConnection*>(block);
    candidates.push_back({conn->cost(), conn->lastProgress(), conn});
  });
  // Costliest first; among equals, the one without progress for longest.
  const auto before = [](const Candidate& a, const Candidate& b) {
    if (a.cost != b.cost) return a.cost > b.cost;
    return a.lastProgress < b.lastProgress;
  };
  const size_t n = std::min(most, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end(), before);
  size_t closed = 0;
  for (; closed < n && goOn(closed, candidates[closed].cost, candidates[closed].lastProgress); ++closed) {
    candidates[closed].conn->close();
  }
  return closed;
}

void Worker::closed() {
  --open_;
  const size_t open = ceilings.open.fetch_sub(1, std::memory_order_relaxed) - 1;
  if (ceilings.memory) ceilings.memory->give(MemoryBudget::kConnectionBytes);
  const size_t peak = ceilings.peakOpen.load(std::memory_order_relaxed);
  if (peak < open + kTrimCrowd || open > peak / 2) return;
  if (ceilings.trimPending.exchange(true, std::memory_order_relaxed)) return;  // one trim for every loop: one arena
  loop.runAfter(kTrimDelay, [this] {
    ::malloc_trim(0);
    ceilings.peakOpen.store(ceilings.open.load(std::memory_order_relaxed), std::memory_order_relaxed);
    ceilings.trimPending.store(false, std::memory_order_relaxed);
  });
}

}  // namespace http
