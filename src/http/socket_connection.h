#pragma once

#include <cstdint>

#include "block_pool.h"
#include "connection_driver.h"
#include "event_loop.h"

namespace http {

struct Worker;

// One accepted socket in an epoll loop: a ConnectionDriver over the real
// socket. It costs an idle connection one fixed-size block from its loop's
// pool, this object; the block finds its loop's Worker through the pool.
class SocketConnection final : public EventLoop::Handler {
 public:
  // Takes `fd`, a non-blocking accepted socket, into `worker`'s loop, on the
  // loop's thread. `mustRead`: read it at once, whatever the loop's last
  // reads at once found (Worker::readsAtOnce).
  static void open(Worker& worker, int fd, bool mustRead = false);

  void onEvents(uint32_t events) override;

  // What closing this connection would give back (see ConnectionDriver::cost).
  size_t cost() const;
  // The second it was accepted or last seen between requests: how long it
  // has made no progress.
  uint32_t lastProgress() const { return lastProgress_; }
  // Ends the connection now, from outside its own events (to make room at a
  // ceiling).
  void close();

 private:
  class Socket;
  class NewSocket;

  SocketConnection(int fd, uint32_t now) : fd_(fd), lastProgress_(now) {}
  Worker& worker() const;
  void onTimer();
  // The one place that acts on what the driver says; false once the
  // connection is gone.
  bool act(Next next, bool registered = true);

  [[no_unique_address]] ConnectionDriver driver_;
  const int fd_;  // in the driver's tail padding
  uint32_t lastProgress_;
};

}  // namespace http
