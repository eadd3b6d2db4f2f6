#pragma once
// The one fake socket under http::ConnectionDriver, shared by its unit test
// and the connection fuzzer: a socket in an edge-triggered epoll loop whose
// peer the caller moves (sends, reads what was written, half-closes, resets),
// with a clock that moves only when told and one timer slot. It checks the
// promises the driver makes to the socket layer on every call; a broken one
// goes to `Violation::report(what)`, which the unit test turns into a test
// failure and the fuzzer into an abort that keeps the input.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection_driver.h"

namespace test_support {

template <class Violation>
class FakeSocket {
 public:
  using Next = http::Next;
  using Clock = std::chrono::steady_clock;

  FakeSocket(http::LoopShared& shared, size_t sendBufferSize = SIZE_MAX)
      : sendBuffer(sendBufferSize), shared_(shared) {}

  // ---- The I/O seam (http::ConnectionIo). ----
  ssize_t read(char* buf, size_t size) {
    check(!closed, "read after the close");
    check(!slowPeer_ || slowPeer_->outputSent == slowPeer_->output.size(),
          "read from a peer whose answers wait");
    ++reads;
    if (reset) {
      peerGone = true;
      return http::kIoFailed;
    }
    if (inbox.empty()) {
      if (!peerShut) return http::kIoWouldBlock;
      peerGone = true;
      return 0;
    }
    const size_t n = std::min(size, inbox.size());
    inbox.copy(buf, n);
    inbox.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* data, size_t size) {
    check(!closed && !shut, "written once closing");
    ++writes;
    const size_t space = sendBuffer - std::min(sendBuffer, inFlight.size());
    if (space == 0) {
      writeBlocked_ = true;
      return http::kIoWouldBlock;
    }
    const size_t n = std::min(space, size);
    inFlight.append(data, n);
    return static_cast<ssize_t>(n);
  }
  void shutdownWrite() {
    check(!shut && !closed, "shut twice, or after the close");
    shut = true;
    shutAt = clock;
  }
  size_t unacknowledgedBytes() { return inFlight.size(); }
  Clock::time_point now() { return clock; }
  http::EventLoop::TimerId startTimer(Clock::duration delay) {
    check(!timer && !closed, "a second timer while one is pending, or one after the close");
    check(delay > Clock::duration::zero(), "a timer that is already due");
    timer = {clock + delay, ++timerSequence_};
    return timer;
  }
  void cancelTimer(http::EventLoop::TimerId id) {
    check(timer && id == timer, "cancelled a timer that is not the pending one");
    timer = {};
    ++cancels;
  }
  http::SlowPeerState* slowPeer() { return slowPeer_ ? &*slowPeer_ : nullptr; }
  http::SlowPeerState& createSlowPeer() {
    if (!slowPeer_) slowPeer_.emplace();
    return *slowPeer_;
  }
  void dropSlowPeer() { slowPeer_.reset(); }
  bool watchWritable() {
    check(!closed, "asked for writability after the close");
    ++watches;
    return true;
  }
  http::LoopShared& shared() { return shared_; }

  // ---- The peer. ----
  void send(std::string_view piece) {
    if (closed) return;
    check(!peerShut, "the peer sent after ending its side");
    inbox.append(piece);
    lastSentAt = clock;
    edge_ = true;
  }
  void halfClose() {
    peerShut = true;
    edge_ = true;
  }
  // Reads everything written so far.
  void peerReads() {
    wire += inFlight;
    inFlight.clear();
    if (writeBlocked_) edge_ = true;
    writeBlocked_ = false;
  }
  // Answers the peer has read, by their status lines.
  size_t answers() const {
    size_t n = 0;
    for (size_t at = 0; (at = wire.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // ---- The loop. ----
  Next start() { return act(driver.start(*this)); }
  // Reports the whole current readiness once, as epoll does on a change.
  Next events() {
    edge_ = false;
    return act(driver.onEvents(*this, {.readable = !inbox.empty() || peerShut || reset,
                                       .writable = inFlight.size() < sendBuffer,
                                       .peerShut = peerShut || reset}));
  }
  // Reports events until there is nothing new to report.
  void settle() {
    for (int guard = 0; edge_ && !closed; ++guard) {
      if (guard == 1000000) return check(false, "the driver keeps asking to be called again");
      events();
    }
  }
  bool timerPending() const { return static_cast<bool>(timer); }
  // Moves the clock to the pending timer's deadline and runs it.
  void fireTimer() {
    if (!timer) return check(false, "no timer to fire");
    clock = std::max(clock, timer.deadline);
    timer = {};
    act(driver.onTimer(*this));
    settle();
  }
  // Moves the clock to `at` and runs the timer if it is due by then.
  Next advanceTo(Clock::time_point at) {
    clock = at;
    if (!timer || timer.deadline > at) return Next::Wait;
    timer = {};
    return act(driver.onTimer(*this));
  }

  http::ConnectionDriver driver;
  // The peer's side.
  std::string inbox;     // sent, not yet read by the driver
  bool peerShut = false;
  bool reset = false;
  size_t sendBuffer;
  std::string inFlight;  // written, not yet read by the peer
  std::string wire;      // what the peer has read
  Clock::time_point lastSentAt{};
  // What the driver did.
  bool shut = false;
  Clock::time_point shutAt{};
  bool closed = false;
  bool peerGone = false;  // the driver read the end of input, or a reset
  int reads = 0, writes = 0, cancels = 0, watches = 0;
  Clock::time_point clock{};
  http::EventLoop::TimerId timer;

 private:
  void check(bool ok, const char* what) {
    if (!ok) Violation::report(what);
  }
  Next act(Next next) {
    check(!closed, "called after the close");
    if (next == Next::ReadAgainLater) edge_ = true;  // epoll reports it again
    if (next != Next::Close) return next;
    closed = true;
    check(driver.state() == http::ConnectionDriver::State::Closed, "closed in another state");
    check(!slowPeer_ && !timer, "a timer or a buffer outlives the connection");
    // A lingering close ends only once the peer has every answer, or has
    // ended (or reset) its side.
    if (shut) check(inFlight.empty() || peerGone, "lingering close ended before the peer had its answers");
    return next;
  }

  bool writeBlocked_ = false;
  bool edge_ = false;
  uint64_t timerSequence_ = 0;
  std::optional<http::SlowPeerState> slowPeer_;
  http::LoopShared& shared_;
};

}  // namespace test_support
