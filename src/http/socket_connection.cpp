#include "socket_connection.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "response_writer.h"
#include "worker.h"

namespace http {
namespace {

// What a connection is registered for: input alone while it has nothing
// to send (a writable socket would report an edge at once, and a wake-up
// for nothing); writability too once its answers wait for room.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kEvents = kReadEvents | EPOLLOUT;

}  // namespace

// An idle connection costs this object alone: keep it small.
static_assert(sizeof(SocketConnection) <= 144, "an idle connection costs more than 144 bytes");

Worker& SocketConnection::worker() const { return *static_cast<Worker*>(BlockPool::ownerOf(this)); }

// The driver's I/O seam over the real socket; made for each call, it costs
// the connection nothing while idle. Reads and writes go through syscall(),
// which is not a cancellation point: glibc's read() and send() switch
// asynchronous cancellation on and off around the call in a process with
// threads, some 30 instructions a call, and no thread here is ever cancelled.
class SocketConnection::Socket {
 public:
  Socket(Worker& worker, SocketConnection& conn) : worker_(worker), conn_(conn) {}

  ssize_t read(char* buf, size_t size) {
    for (;;) {
      const ssize_t n = ::syscall(SYS_read, conn_.fd_, buf, size);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? kIoWouldBlock : kIoFailed;
    }
  }
  ssize_t write(const char* data, size_t size) {
    for (;;) {
      const ssize_t n = ::syscall(SYS_sendto, conn_.fd_, data, size, MSG_NOSIGNAL, nullptr, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? kIoWouldBlock : kIoFailed;
    }
  }
  void shutdownWrite() { ::shutdown(conn_.fd_, SHUT_WR); }
  size_t unacknowledgedBytes() {
    int n = 0;
    return ::ioctl(conn_.fd_, SIOCOUTQ, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
  }
  std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  EventLoop::TimerId startTimer(std::chrono::steady_clock::duration delay) {
    SocketConnection* conn = &conn_;
    return worker_.loop.runAfter(std::chrono::ceil<std::chrono::milliseconds>(delay),
                                 [conn] { conn->onTimer(); });
  }
  void cancelTimer(EventLoop::TimerId id) { worker_.loop.cancel(id); }
  SlowPeerState* slowPeer() {
    const auto it = worker_.slowPeers.find(conn_.fd_);
    return it == worker_.slowPeers.end() ? nullptr : &it->second;
  }
  SlowPeerState& createSlowPeer() { return worker_.slowPeers[conn_.fd_]; }
  void dropSlowPeer() {
    auto& slowPeers = worker_.slowPeers;
    slowPeers.erase(conn_.fd_);
    // The table's buckets stay at their peak count otherwise: after a crowd
    // of slow peers has gone, give them back.
    if (slowPeers.empty() && slowPeers.bucket_count() > 64) slowPeers.rehash(0);
  }
  bool watchWritable() { return !worker_.loop.rearm(conn_.fd_, kEvents, &conn_); }
  LoopShared& shared() { return worker_.shared; }

 private:
  Worker& worker_;
  SocketConnection& conn_;
};

// The seam for a new connection's reads at once, before it is registered: it
// notes whether a read found the socket empty, and leaves what to register
// for to the registration that follows.
class SocketConnection::NewSocket : public Socket {
 public:
  using Socket::Socket;
  ssize_t read(char* buf, size_t size) {
    const ssize_t n = Socket::read(buf, size);
    if (n == kIoWouldBlock) foundEmpty = true;
    return n;
  }
  bool watchWritable() { return writable = true; }

  bool foundEmpty = false;  // a read found nothing waiting
  bool writable = false;    // answers wait for room
};

void SocketConnection::open(Worker& worker, int fd, bool mustRead) {
  void* block = worker.connections.take();
  if (!block) {
    ::close(fd);  // no memory for it: the peer sees its connection closed
    return;
  }
  auto* conn = new (block) SocketConnection(fd, coarseSecondNow());
  worker.opened();
  uint32_t events = kReadEvents;
  const bool readNow = worker.readsAtOnce(mustRead);
  if (readNow) {
    NewSocket io(worker, *conn);
    const Next next = conn->driver_.start(io);
    // (A read that drained a first one of the whole buffer's size counts as
    // empty too: rare, and it only defers the next reads at once.)
    worker.readAtOnceFound(!io.foundEmpty);
    if (!conn->act(next, false)) return;
    if (io.writable) events = kEvents;
  }
  // Registered only now: epoll then reports whatever is already waiting.
  if (worker.loop.add(fd, events, conn)) [[unlikely]] {
    // Not registered (near a cgroup's memory limit epoll_ctl can fail for
    // want of kernel memory): what has arrived is answered before the
    // connection closes, so that a probe left for epoll is not closed
    // unanswered.
    if (!readNow) {
      NewSocket io(worker, *conn);
      if (!conn->act(conn->driver_.start(io), false)) return;
    }
    conn->act(Next::Close);
  }
}

size_t SocketConnection::cost() const {
  const auto& slowPeers = worker().slowPeers;
  const auto it = driver_.state() == ConnectionDriver::State::Reading ? slowPeers.end() : slowPeers.find(fd_);
  return driver_.cost(it == slowPeers.end() ? nullptr : &it->second);
}

void SocketConnection::onEvents(uint32_t events) {
  Worker& worker_ = worker();
  Socket io(worker_, *this);
  const Next next =
      driver_.onEvents(io, {.readable = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0,
                            .writable = (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0,
                            .peerShut = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0});
  if (next != Next::Wait) {
    act(next);
    return;
  }
  // No clock call: an answer has just built its Date with the time.
  if (driver_.http().betweenRequests()) lastProgress_ = std::max(lastProgress_, lastDateSecond());
}

void SocketConnection::close() {
  worker().loop.forget(this);  // events already waiting for it must not reach it
  act(Next::Close);
}

void SocketConnection::onTimer() {
  Socket io(worker(), *this);
  act(driver_.onTimer(io));
}

bool SocketConnection::act(Next next, bool registered) {
  Worker& worker_ = worker();
  switch (next) {
    case Next::Wait:
      return true;
    case Next::ReadAgainLater:
      // Ask epoll to report this socket again; one not yet registered is
      // reported once added.
      if (!registered) return true;
      if (!worker_.loop.rearm(fd_, driver_.state() == ConnectionDriver::State::Reading ? kReadEvents : kEvents,
                              this)) {
        return true;
      }
      break;
    case Next::Close:
      break;
  }
  if (driver_.state() != ConnectionDriver::State::Closed) {
    Socket io(worker_, *this);
    driver_.abandon(io);  // epoll failed us: the driver still holds its timer and slow-peer state
  }
  ::close(fd_);  // also leaves the epoll set
  Worker& worker = worker_;
  this->~SocketConnection();
  worker.connections.give(this);
  worker.closed();
  return false;
}

}  // namespace http
