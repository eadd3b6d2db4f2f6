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
      registrations_(loops_.size()),
      onAccept_(std::move(onAccept)),
      onFull_(std::move(onFull)),
      onFatal_(std::move(onFatal)) {
  for (size_t i = 0; i < registrations_.size(); ++i) {
    registrations_[i].owner = this;
    registrations_[i].index = i;
  }
}

Error AcceptLoop::start() {
  for (size_t i = 0; i < loops_.size(); ++i) {
    if (Error e = loops_[i]->add(listener_.fd(), EPOLLIN | EPOLLEXCLUSIVE, &registrations_[i])) {
      return sysError("listen", "tcp", listener_.boundAddress(), e);
    }
  }
  return {};
}

void AcceptLoop::acceptFrom(size_t index) {
  // A loop woken for the listener alone takes one connection: the listener
  // is level-triggered, so the loop comes straight back while more are
  // waiting, and a lone probe costs no accept that only says "no more". A
  // busy round reports the listener once, and may be long (a crowd's input
  // to read): a connection queued behind others would wait a round for each.
  // So a busy round takes a batch, which doubles (up to kAcceptsPerBusyRound)
  // each time a whole batch was waiting and halves when the queue ran dry.
  Registration& r = registrations_[index];
  const bool busy = loops_[index]->eventsThisRound() > 1;
  const unsigned most = busy ? r.batch : 1;
  for (unsigned accepted = 0; accepted < most;) {
    const uint64_t pausesBefore = pauses_.load(std::memory_order_acquire);
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (failuresInARow_.load(std::memory_order_relaxed) != 0) {
        // A success resets the pause, unless another loop failed (and paused)
        // while this accept was under way: that failure came after it.
        std::lock_guard<std::mutex> lock(mu_);
        if (pauses_.load(std::memory_order_relaxed) == pausesBefore) failuresInARow_ = 0;
      }
      if (loops_.size() > 1 && ++r.acceptedSinceRotation >= kRotateEvery) rotate(index);
      onAccept_(index, fd, accepted > 0);
      if (++accepted == most && busy) r.batch = std::min(2 * r.batch, kAcceptsPerBusyRound);
      continue;
    }
    const int errnum = errno;
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) {
      if (busy) r.batch = std::max(r.batch / 2, 1u);
      return;
    }
    if (isConnectionError(errnum)) continue;
    if (isTemporary(errnum)) {
      pause(index, "accept4: " + std::string(std::strerror(errnum)));
      if (onFull_) onFull_(index);
      return;
    }
    onFatal_(sysError("accept", "tcp", listener_.boundAddress(), "accept4", errnum));
    return;
  }
}

void AcceptLoop::rotate(size_t index) {
  registrations_[index].acceptedSinceRotation = 0;
  // Under the pause's lock: a pause removes every registration and its end
  // adds them all back, so none may come or go meanwhile.
  std::lock_guard<std::mutex> lock(mu_);
  if (paused_) return;
  loops_[index]->remove(listener_.fd());
  if (Error e = loops_[index]->add(listener_.fd(), EPOLLIN | EPOLLEXCLUSIVE, &registrations_[index])) {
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
  for (EventLoop* loop : loops_) loop->remove(listener_.fd());
  loops_[index]->runAfter(delay, [this] { resume(); });
}

void AcceptLoop::resume() {
  std::lock_guard<std::mutex> lock(mu_);
  paused_ = false;
  for (size_t i = 0; i < loops_.size(); ++i) {
    if (Error e = loops_[i]->add(listener_.fd(), EPOLLIN | EPOLLEXCLUSIVE, &registrations_[i])) {
      onFatal_(sysError("accept", "tcp", listener_.boundAddress(), e));
      return;
    }
  }
}

}  // namespace http
