#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "block_pool.h"
#include "connection_driver.h"
#include "error.h"
#include "event_loop.h"
#include "memory_budget.h"

namespace http {

// What every loop shares about the process's two ceilings: the memory budget
// and the descriptors it may open.
struct Ceilings {
  // None: no memory limit to keep to.
  MemoryBudget* memory = nullptr;
  // Connections the descriptor limit leaves room for; SIZE_MAX: no limit.
  size_t descriptors = SIZE_MAX;
  // The event loops sharing these ceilings.
  size_t loops = 1;
  // Connections open in every loop, and their peak since the heap was last
  // trimmed (see Worker::opened).
  std::atomic<size_t> open{0};
  std::atomic<size_t> peakOpen{0};
  std::atomic<bool> trimPending{false};

  // From this many free descriptors down, each new connection makes room;
  // room is made up to twice as many.
  size_t descriptorReserve() const { return std::clamp<size_t>(descriptors / 32, 8, 512); }

  // Counts connections closed to make room, and logs them at most once a
  // second, so that a crowd held at a ceiling cannot flood the log.
  void noteShed(size_t count, bool forMemory, size_t openBefore);

 private:
  std::mutex logMu_;
  std::chrono::steady_clock::time_point lastLog_{};
  size_t shedSinceLog_ = 0;
};

// One event loop and what its connections share. Each runs on a thread of
// its own, and its connections are only ever touched on that thread.
struct Worker {
  Worker(const Router& router, Ceilings& ceilings);

  // Serves this loop's connections on the calling thread; returns only when
  // waiting fails.
  Error run();

  // Takes `fd`, a non-blocking accepted socket, into this loop (on its
  // thread), making room first when a ceiling is near. `waited`: it waited
  // in the listener's queue behind another, and is read at once.
  void admit(int fd, bool waited = false);
  // Accepting failed for want of descriptors: closes connections to make room.
  void makeRoomForDescriptors();

  // Whether to read a new connection at once, before epoll reports input.
  // One that waited in the listener's queue behind another has usually sent
  // its request by the time accept4 returns, and reading it at once saves a
  // registration's round trip, and a wait for the rest of a busy round (under
  // a flood, a probe left for epoll waits behind everything the round
  // holds). A loop that was idle accepts as the handshake completes, before
  // the peer has sent anything, and that read fails. So the first connection
  // of a wake-up goes by what the loop's last reads at once found: after one
  // that found nothing the next kFirstSkip connections are left for epoll,
  // doubling with each further empty one up to kMostSkipped, and reads at
  // once start again from the first that finds input. A connection not read
  // at once is registered as any other, and served when epoll reports its
  // input: nothing else about it changes.
  // `mustRead`: it waited in the queue, or a ceiling is near (see admit).
  bool readsAtOnce(bool mustRead) {
    if (skipReads_ == 0 || mustRead) return true;
    --skipReads_;
    return false;
  }
  void readAtOnceFound(bool input) {
    readSkipRun_ = input ? 0 : std::clamp<uint16_t>(static_cast<uint16_t>(2 * readSkipRun_), kFirstSkip, kMostSkipped);
    skipReads_ = readSkipRun_;
  }
  static constexpr uint16_t kFirstSkip = 1;
  static constexpr uint16_t kMostSkipped = 64;

  EventLoop loop;
  LoopShared shared;
  Ceilings& ceilings;
  // The slowPeers of the connections that are behind or lingering, by socket.
  std::unordered_map<int, SlowPeerState> slowPeers;
  BlockPool connections;

  // Counts the loop's open connections, and the process's. Once a crowd has
  // gone (at least kTrimCrowd, and half the process's peak), the heap's free
  // memory is given back to the system a second later: buffers that peers
  // made grow stay in glibc's heap otherwise, as long as anything allocated
  // later sits above them. Counted over every loop, not per loop: spread
  // evenly over many cores, a crowd leaves each loop too few to count.
  void opened() {
    ++open_;
    const size_t open = ceilings.open.fetch_add(1, std::memory_order_relaxed) + 1;
    size_t peak = ceilings.peakOpen.load(std::memory_order_relaxed);
    while (open > peak && !ceilings.peakOpen.compare_exchange_weak(peak, open, std::memory_order_relaxed)) {
    }
  }
  void closed();
  static constexpr size_t kTrimCrowd = 100;
  static constexpr std::chrono::seconds kTrimDelay{1};
  // Most connections closed to make room for one new one.
  static constexpr size_t kMaxShedPerAdmit = 64;

 private:
  // Closes up to `most` of this loop's connections, costliest first, then
  // those that have made no progress for longest, while goOn(closed so far,
  // the next one's cost, the coarse second of its last progress) says so.
  // Returns how many it closed.
  template <class GoOn>
  size_t shed(size_t most, GoOn goOn);

  size_t memoryRoomMade_ = 0;  // new connections the last look at the memory limit closed ones for
  uint16_t skipReads_ = 0;    // new connections left to register unread
  uint16_t readSkipRun_ = 0;  // the last run of them; 0 after a read found input
  size_t open_ = 0;
};

}  // namespace http
