#include "accept_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logger.h"

namespace http {
namespace {

// Accept failures that leave the listener usable: a pause may cure them.
bool isTemporary(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

// Failures of one pending connection, not of the listener; Linux passes
// network errors of the new socket on through accept.
bool isConnectionError(int errnum) {
  switch (errnum) {
    case ECONNABORTED: case EINTR: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
    case EPERM:  // a firewall rule refused it
      return true;
    default:
      return false;
  }
}

}  // namespace

std::chrono::milliseconds acceptRetryDelay(int failuresInARow) {
  std::chrono::milliseconds delay{5};
  for (int i = 1; i < failuresInARow && delay < std::chrono::seconds(1); ++i) delay *= 2;
  return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(1));
}

std::string formatDuration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

AcceptLoop::AcceptLoop(Listener& listener, std::vector<EventLoop*> loops, OnAccept onAccept, OnFull onFull,
                       OnFatal onFatal)
    : listener_(listener),
      loops_(std::move(loops)),
      onAccept_(std::move(onAccept)),
      onFull_(std::move(onFull)),
      onFatal_(std::move(onFatal)) {
  // With a socket per loop, loop k's own is socket k; with one, no loop owns it.
  const size_t sockets = listener_.count();
  const bool ownSockets = sockets == loops_.size() && sockets > 1;
  // In registration order: the own ones first, then loop k on socket k+1,
  // k+2 ..., so that after each socket's own loop the others stand in turn.
  registrations_.reserve(loops_.size() * sockets);
  for (size_t shift = 0; shift < sockets; ++shift) {
    for (size_t loop = 0; loop < loops_.size(); ++loop) {
      Registration& r = registrations_.emplace_back();
      r.owner = this;
      r.loop = loop;
      r.fd = listener_.fd((loop + shift) % sockets);
      r.own = ownSockets && shift == 0;
    }
  }
}

Error AcceptLoop::registerAll() {
  for (Registration& r : registrations_) {
    if (Error e = loops_[r.loop]->add(r.fd, EPOLLIN | EPOLLEXCLUSIVE, &r)) return e;
  }
  return {};
}

void AcceptLoop::removeAll() {
  for (Registration& r : registrations_) loops_[r.loop]->remove(r.fd);
}

Error AcceptLoop::start() {
  if (Error e = registerAll()) return sysError("listen", "tcp", listener_.boundAddress(), e);
  return {};
}

void AcceptLoop::acceptFrom(Registration& r) {
  // One connection per wake-up: the sockets are level-triggered, so the loop
  // comes straight back while more are waiting, and a lone probe costs no
  // accept that only says "no more".
  for (;;) {
    const uint64_t pausesBefore = pauses_.load(std::memory_order_acquire);
    const int fd = ::accept4(r.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (failuresInARow_.load(std::memory_order_relaxed) != 0) {
        // A success resets the pause, unless another loop failed (and paused)
        // while this accept was under way: that failure came after it.
        std::lock_guard<std::mutex> lock(mu_);
        if (pauses_.load(std::memory_order_relaxed) == pausesBefore) failuresInARow_ = 0;
      }
      if (!r.own && loops_.size() > 1 && ++r.acceptedSinceRotation >= kRotateEvery) rotate(r);
      onAccept_(r.loop, fd);
      return;
    }
    const int errnum = errno;
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) return;
    if (isConnectionError(errnum)) continue;
    if (isTemporary(errnum)) {
      pause(r.loop, "accept4: " + std::string(std::strerror(errnum)));
      if (onFull_) onFull_(r.loop);
      return;
    }
    onFatal_(sysError("accept", "tcp", listener_.boundAddress(), "accept4", errnum));
    return;
  }
}

void AcceptLoop::rotate(Registration& r) {
  r.acceptedSinceRotation = 0;
  // Under the pause's lock: a pause removes every registration and its end
  // adds them all back, so none may come or go meanwhile.
  std::lock_guard<std::mutex> lock(mu_);
  if (paused_) return;
  loops_[r.loop]->remove(r.fd);
  if (Error e = loops_[r.loop]->add(r.fd, EPOLLIN | EPOLLEXCLUSIVE, &r)) {
    onFatal_(sysError("accept", "tcp", listener_.boundAddress(), e));
  }
}

void AcceptLoop::pause(size_t index, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (paused_) return;
  paused_ = true;
  pauses_.fetch_add(1, std::memory_order_release);
  const int failures = failuresInARow_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::chrono::milliseconds delay = acceptRetryDelay(failures);
  // Worded as the listener's own call errors are: "accept tcp ADDRESS: REASON".
  const std::string what = std::string("accept tcp ") + listener_.boundAddress() + ": " + reason;
  logLine("http: Accept error: " + what + "; retrying in " + formatDuration(delay));
  removeAll();
  loops_[index]->runAfter(delay, [this] { resume(); });
}

void AcceptLoop::resume() {
  std::lock_guard<std::mutex> lock(mu_);
  paused_ = false;
  if (Error e = registerAll()) onFatal_(sysError("accept", "tcp", listener_.boundAddress(), e));
}

}  // namespace http
