#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "connection_driver.h"
#include "error.h"
#include "event_loop.h"

namespace http {

// Fixed-size blocks, one per connection, carved from slabs of many: an idle
// connection then costs its object and nothing for the allocator's header and
// rounding. Slabs are kept for reuse, as the allocator keeps freed memory.
class BlockPool {
 public:
  explicit BlockPool(size_t blockSize) : blockSize_((blockSize + 7) / 8 * 8) {}
  void* take();
  void give(void* block);

 private:
  static constexpr size_t kBlocksPerSlab = 256;
  struct FreeBlock {
    FreeBlock* next;
  };
  const size_t blockSize_;
  FreeBlock* free_ = nullptr;
  std::vector<std::unique_ptr<char[]>> slabs_;
};

// One event loop and what its connections share. Each runs on a thread of
// its own, and its connections are only ever touched on that thread.
struct Worker {
  explicit Worker(const Router& router);

  // Serves this loop's connections on the calling thread; returns only when
  // waiting fails.
  Error run();

  EventLoop loop;
  LoopShared shared;
  // The backlogs of the connections that are behind or lingering, by socket.
  std::unordered_map<int, Backlog> backlogs;
  BlockPool connections;
};

// One accepted socket in an epoll loop: a ConnectionDriver over the real
// socket. It costs an idle connection one fixed-size allocation, this object.
class SocketConnection final : public EventLoop::Handler {
 public:
  // Takes `fd`, a non-blocking accepted socket, into `worker`'s loop, on the
  // loop's thread.
  static void open(Worker& worker, int fd);

  void onEvents(uint32_t events) override;

 private:
  class Socket;

  explicit SocketConnection(int fd) : fd_(fd) {}
  void onTimer();
  // The one place that acts on what the driver says; false once the
  // connection is gone.
  bool act(Next next, bool registered = true);

  [[no_unique_address]] ConnectionDriver driver_;
  const int fd_;
};

}  // namespace http
