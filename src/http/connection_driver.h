#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connection.h"
#include "event_loop.h"
#include "listener.h"
#include "memory_budget.h"
#include "router.h"

namespace http {

// Answers waiting for a peer that does not read stop further parsing at this
// size, so pipelining without reading cannot make the server buffer without bound.
inline constexpr size_t kMaxPendingOutput = 64 * 1024;
// The loop's shared output buffer gives its memory back once an answer that
// made it grow past this size has been sent or moved to a connection's slow-peer state.
inline constexpr size_t kSharedOutputKeep = 256 * 1024;
// The lingering close: once every answer has reached the peer, the peer's
// input is read and dropped until it has been silent this long...
inline constexpr std::chrono::seconds kLingerSilence{2};
// ... or this long after our side was shut, whichever comes first.
inline constexpr std::chrono::seconds kLingerCap{30};
// While answer bytes are unacknowledged, the lingering close looks again after
// this long, doubling each time up to a minute: a crowd of peers that never
// read costs few wake-ups (10,000 of them, one every 6 ms). A peer that does
// read its answers late is closed at most that much later.
inline constexpr std::chrono::milliseconds kLingerAckRecheck{250};
inline constexpr std::chrono::milliseconds kLingerAckRecheckMax{60'000};
// Within a memory limit, a request line of up to this many bytes is held
// without asking the budget (it is the connection's own allowance); only what
// lies beyond it is counted. A probe's request, however it is cut into
// reads, is then never refused.
inline constexpr size_t kLineAllowance = 1024;

// What the connections of one loop share; they run one at a time.
struct LoopShared {
  const Router* router = nullptr;
  std::string output;  // answers to one read, sent with one write
  std::unique_ptr<char[]> readBuffer;
  size_t readSize = 0;  // a shorter read has drained the socket
  size_t outputLimit = kMaxPendingOutput;
  // The process's memory budget; a connection whose held memory grows asks it
  // first. None: no limit to keep to.
  MemoryBudget* memory = nullptr;
};

// What only a connection that is behind, or lingering, needs. An idle
// connection has none.
struct SlowPeerState {
  std::string output;     // answers the peer has not taken yet
  size_t outputSent = 0;  // bytes of `output` already written
  std::string input;      // input held back while they wait
  // The lingering close.
  EventLoop::TimerId timer;  // pending, or none
  std::chrono::steady_clock::time_point shutdownAt{};
  std::chrono::steady_clock::time_point lastInputAt{};
  std::chrono::milliseconds ackRecheck = kLingerAckRecheck;  // the next wait for acknowledgement
  // Taken from the memory budget for what is held here, given back with it:
  // written at once (answers, input), and the kernel's socket buffers.
  uint64_t charged = 0;
  uint64_t chargedLater = 0;
};

// What I/O calls return besides a byte count.
inline constexpr ssize_t kIoWouldBlock = -1;
inline constexpr ssize_t kIoFailed = -2;  // reset, or the peer has gone

// The socket under a ConnectionDriver: the server's is a non-blocking TCP
// socket in an epoll loop; the fuzzer's and the unit test's are fakes. A
// compile-time seam, so that the server's calls cost what direct system
// calls cost.
template <class T>
concept ConnectionIo = requires(T io, char* buf, const char* data, size_t size,
                                std::chrono::steady_clock::duration delay, EventLoop::TimerId id) {
  // Reads up to `size` bytes: their count, 0 at the end of the peer's input,
  // kIoWouldBlock or kIoFailed.
  { io.read(buf, size) } -> std::same_as<ssize_t>;
  // Writes up to `size` bytes: their count, kIoWouldBlock or kIoFailed.
  { io.write(data, size) } -> std::same_as<ssize_t>;
  io.shutdownWrite();
  // Bytes written that the peer has not acknowledged yet, unsent ones included.
  { io.unacknowledgedBytes() } -> std::same_as<size_t>;
  { io.now() } -> std::same_as<std::chrono::steady_clock::time_point>;
  // Runs the driver's onTimer once `delay` has passed. A driver has at most
  // one timer pending, and cancels it before it goes.
  { io.startTimer(delay) } -> std::same_as<EventLoop::TimerId>;
  io.cancelTimer(id);
  // Where the connection keeps its slow-peer state while it has one.
  { io.slowPeer() } -> std::same_as<SlowPeerState*>;
  { io.createSlowPeer() } -> std::same_as<SlowPeerState&>;
  io.dropSlowPeer();
  // The driver has answers waiting for room in the socket: from now on the
  // socket must report when it is writable, not only when it has input.
  // False when that cannot be arranged (the connection is then closed).
  { io.watchWritable() } -> std::same_as<bool>;
  { io.shared() } -> std::same_as<LoopShared&>;
};

// What the socket reported, as far as the driver cares.
struct Readiness {
  bool readable = false;
  bool writable = false;
  bool peerShut = false;  // the peer has shut its side (or the socket failed)
};

// What the socket's owner must do after a call.
enum class Next : uint8_t {
  Wait,            // until the socket reports again
  ReadAgainLater,  // input is still waiting, but others have waited long enough
  Close,           // the driver is done (its timer cancelled, slow-peer state gone): close the socket
};

// The socket side of one connection: moves bytes between an I/O seam and its
// Connection, holds answers a slow peer has not taken yet, and closes
// lingeringly when the peer may still be sending. It keeps one state byte
// beside the protocol state; everything else lives in the slow-peer state.
class ConnectionDriver {
 public:
  enum class State : uint8_t {
    Reading,             // every answer sent: reads whenever the socket has input
    Behind,              // answers wait for the peer to read; its input is held meanwhile
    InputHeld,           // every answer sent, but input held back: answered before reading on
    LastAnswers,         // the connection ends once the answers waiting are sent
    LastAnswersThenLinger,  // ... and then lingers
    Lingering,           // our side shut: the peer's input is read and dropped until it
                         // has every answer and has fallen silent
    Closed,
  };

  // Reads at once: the request has usually arrived with the connection.
  template <ConnectionIo Io>
  Next start(Io& io) {
    return onEvents(io, {.readable = true, .writable = true, .peerShut = false});
  }
  // Does all that can be done now. Forced inline, with answer(), into the
  // socket's event handler: the compiler's own choice leaves two calls per
  // keep-alive request, which bench/counts.sh counts past the instruction
  // budget (bench/results-2026-12.md).
  template <ConnectionIo Io>
  [[gnu::always_inline]] inline Next onEvents(Io& io, Readiness ready);
  template <ConnectionIo Io>
  Next onTimer(Io& io);
  // Ends the connection for a reason of the owner's (its socket failed):
  // cancels the timer and drops the slow-peer state, as Next::Close has.
  template <ConnectionIo Io>
  void abandon(Io& io) {
    state_ = State::Closed;
    finish(io);
  }

  State state() const { return state_; }
  const Connection& http() const { return http_; }
  // What this connection makes the process hold beyond its idle self: its
  // request line, answers and input held in `slowPeer` (its own, or none),
  // and, while it is not read from, the kernel's full socket buffers. What
  // closing it would give back.
  size_t cost(const SlowPeerState* slowPeer) const {
    const size_t inlineRoom = std::string().capacity();
    size_t bytes = http_.heldBytes() > inlineRoom ? http_.heldBytes() : 0;
    if (slowPeer) bytes += slowPeer->output.size() - slowPeer->outputSent + slowPeer->input.size();
    if (state_ != State::Reading && state_ != State::Closed) bytes += kSocketBuffersMax;
    return bytes;
  }

 private:
  template <ConnectionIo Io>
  [[gnu::always_inline]] inline void answer(Io& io, std::string_view input, bool socketMayHoldMore);
  template <ConnectionIo Io>
  size_t parseWithin(Io& io, MemoryBudget& budget, std::string_view input);
  size_t chargedLine() const { return http_.lineBytes() > kLineAllowance ? http_.lineBytes() - kLineAllowance : 0; }
  static size_t chargedInput(size_t held) { return held > kLineAllowance ? held : 0; }
  template <ConnectionIo Io>
  static void releaseSlowPeer(Io& io);
  template <ConnectionIo Io>
  static bool writeFrom(Io& io, std::string_view data, size_t& sent);
  template <ConnectionIo Io>
  bool sendHeldOutput(Io& io);
  template <ConnectionIo Io>
  void startLinger(Io& io);
  template <ConnectionIo Io>
  void armTimer(Io& io, SlowPeerState& slowPeer, std::chrono::steady_clock::duration delay);
  template <ConnectionIo Io>
  Next finish(Io& io);

  // Tail padding of the connection holds the state byte.
  [[no_unique_address]] Connection http_;
  State state_ = State::Reading;
};

// ---- Implementation: templates, so that it lives here. ----

// Reads one connection may make per wake-up before the other connections of
// its loop get their turn: a peer that keeps its socket full must not starve
// them.
inline constexpr int kReadsPerTurn = 4;

// Every path ends in the state it leaves the connection in, and only
// finish() ends it.
template <ConnectionIo Io>
Next ConnectionDriver::onEvents(Io& io, Readiness ready) {
  LoopShared& shared = io.shared();
  int reads = 0;
  for (;;) {
    switch (state_) {
      case State::Reading: {
        if (!ready.readable) return Next::Wait;
        if (reads++ == kReadsPerTurn) return Next::ReadAgainLater;
        const ssize_t n = io.read(shared.readBuffer.get(), shared.readSize);
        if (n > 0) {
          // A shorter read has drained the socket, unless the peer has shut
          // its side: then the end of input still waits behind the data, and
          // no further edge will announce it.
          if (static_cast<size_t>(n) < shared.readSize && !ready.peerShut) ready.readable = false;
          answer(io, std::string_view(shared.readBuffer.get(), static_cast<size_t>(n)),
                 ready.readable);
          if (state_ == State::Reading && !ready.readable) return Next::Wait;  // the usual end
        } else if (n == kIoWouldBlock) {
          return Next::Wait;
        } else {
          state_ = State::Closed;  // every request it sent is answered, or it reset
        }
        break;
      }
      case State::Behind:
      case State::LastAnswers:
      case State::LastAnswersThenLinger: {
        if (!ready.writable) return Next::Wait;
        if (!sendHeldOutput(io)) {
          state_ = State::Closed;
          break;
        }
        SlowPeerState& slowPeer = *io.slowPeer();
        if (slowPeer.outputSent < slowPeer.output.size()) return Next::Wait;  // the peer is not reading
        // Input that came while the answers waited raised no edge we acted on.
        ready.readable = ready.peerShut = true;
        if (state_ == State::LastAnswers) {
          state_ = State::Closed;
        } else if (state_ == State::LastAnswersThenLinger) {
          startLinger(io);
        } else if (!slowPeer.input.empty()) {
          state_ = State::InputHeld;
        } else {
          state_ = State::Reading;
          releaseSlowPeer(io);  // an idle connection holds no buffer
        }
        break;
      }
      case State::InputHeld: {
        const std::string input = std::move(io.slowPeer()->input);
        releaseSlowPeer(io);
        answer(io, input, true);
        break;
      }
      case State::Lingering: {
        if (!ready.readable) return Next::Wait;
        if (reads++ == kReadsPerTurn) return Next::ReadAgainLater;
        const ssize_t n = io.read(shared.readBuffer.get(), shared.readSize);
        if (n > 0) {
          io.slowPeer()->lastInputAt = io.now();
        } else if (n == kIoWouldBlock) {
          return Next::Wait;
        } else {
          state_ = State::Closed;  // the peer finished (or reset): nothing can be lost now
        }
        break;
      }
      case State::Closed:
        return finish(io);
    }
  }
}

// Feeds input to the protocol and sends the answers it produced, all in one
// write. Only called once earlier answers are all sent, so the answers can be
// built in the loop's shared buffer. `socketMayHoldMore`: input may be waiting
// that has not been read.
template <ConnectionIo Io>
void ConnectionDriver::answer(Io& io, std::string_view input, bool socketMayHoldMore) {
  LoopShared& shared = io.shared();
  std::string& out = shared.output;
  out.clear();
  const size_t used = shared.memory ? parseWithin(io, *shared.memory, input)
                                    : http_.onData(*shared.router, input, out, shared.outputLimit);
  const bool unreadInput = used < input.size() && http_.closing();  // never to be read
  const bool inputHeld = used < input.size() && !http_.closing();
  if (inputHeld) {
    SlowPeerState& slowPeer = io.createSlowPeer();
    slowPeer.input.assign(input.substr(used));  // answered once the output drains
    if (shared.memory) slowPeer.charged += chargedInput(slowPeer.input.size());  // parseWithin took it
  }

  size_t sent = 0;
  bool failed = !writeFrom(io, out, sent);
  if (!failed && sent < out.size() && !io.watchWritable()) failed = true;
  // A peer that is behind holds its unsent answers, and the kernel may fill
  // both its socket buffers meanwhile: asked for before it is held.
  const size_t unsent = failed ? 0 : out.size() - sent;
  if (unsent > 0 && shared.memory) {
    if (!shared.memory->take(unsent)) {
      failed = true;  // no room to hold what the peer has not taken: it is closed
    } else if (!shared.memory->take(kSocketBuffersMax, MemoryBudget::Fill::Later)) {
      shared.memory->give(unsent);
      failed = true;
    }
  }
  const bool behind = unsent > 0 && !failed;
  if (behind) {
    SlowPeerState& slowPeer = io.createSlowPeer();
    slowPeer.output.assign(out, sent);  // a held peer costs its own unsent answer, no more
    slowPeer.outputSent = 0;
    if (shared.memory) {
      slowPeer.charged += unsent;
      slowPeer.chargedLater += kSocketBuffersMax;
    }
  }
  // One long answer must not leave every later one a buffer its size.
  if (out.capacity() > kSharedOutputKeep) std::string().swap(out);

  if (failed) {
    state_ = State::Closed;
  } else if (!http_.closing()) {
    state_ = behind ? State::Behind : inputHeld ? State::InputHeld : State::Reading;
  } else {
    // The last answer is out (or waiting). A peer that may still be sending
    // gets its input drained for a while after our side is shut, so that the
    // answers are not lost to a reset; otherwise the socket closes at once.
    const bool peerMaySend = http_.peerMaySend() || unreadInput || socketMayHoldMore;
    if (behind) {
      state_ = peerMaySend ? State::LastAnswersThenLinger : State::LastAnswers;
    } else if (peerMaySend) {
      startLinger(io);
    } else {
      state_ = State::Closed;
    }
  }
}

// Parses within the memory budget: what the connection comes to hold (a
// longer request line, input held back while answers wait) is taken from
// the budget, beyond the connection's allowance; a read longer than the
// allowance is asked for before it is parsed. Without room, the request is refused (503) and the connection
// closes. Bytes written are counted, not capacity: pages of a large buffer
// cost nothing until written, and the cgroup's readings show only those.
template <ConnectionIo Io>
size_t ConnectionDriver::parseWithin(Io& io, MemoryBudget& budget, std::string_view input) {
  LoopShared& shared = io.shared();
  const size_t lineBefore = chargedLine();
  const size_t asked = input.size() > kLineAllowance ? input.size() : 0;
  if (asked > 0 && !budget.take(asked)) {
    http_.refuse(shared.output, input);
    budget.give(lineBefore);
    return 0;
  }
  const size_t used = http_.onData(*shared.router, input, shared.output, shared.outputLimit, &budget);
  const size_t lineAfter = chargedLine();
  const size_t held = http_.closing() ? 0 : chargedInput(input.size() - used);
  const size_t needed = (lineAfter > lineBefore ? lineAfter - lineBefore : 0) + held;
  if (needed > asked && !budget.take(needed - asked)) {
    http_.refuse(shared.output, input.substr(used));  // the line goes, and nothing is held
    budget.give(lineBefore + asked);
    return used;
  }
  if (needed < asked) budget.give(asked - needed);
  if (lineAfter < lineBefore) budget.give(lineBefore - lineAfter);  // an answered request's line went back
  return used;
}

// Drops the slowPeer, and gives back what it was charged.
template <ConnectionIo Io>
void ConnectionDriver::releaseSlowPeer(Io& io) {
  SlowPeerState* slowPeer = io.slowPeer();
  if (slowPeer && io.shared().memory) {
    io.shared().memory->give(slowPeer->charged);
    io.shared().memory->give(slowPeer->chargedLater, MemoryBudget::Fill::Later);
  }
  io.dropSlowPeer();
}

// Writes `data` from `sent` on, advancing `sent`, until it is all written or
// the socket is full; false when the peer has gone.
template <ConnectionIo Io>
bool ConnectionDriver::writeFrom(Io& io, std::string_view data, size_t& sent) {
  while (sent < data.size()) {
    const ssize_t n = io.write(data.data() + sent, data.size() - sent);
    if (n <= 0) return n == kIoWouldBlock;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Sends what the slow-peer state holds; false when the peer has gone.
template <ConnectionIo Io>
bool ConnectionDriver::sendHeldOutput(Io& io) {
  SlowPeerState& slowPeer = *io.slowPeer();
  if (!writeFrom(io, slowPeer.output, slowPeer.outputSent)) return false;
  if (slowPeer.outputSent < slowPeer.output.size()) return true;  // the socket is full
  std::string().swap(slowPeer.output);
  slowPeer.outputSent = 0;
  return true;
}

// Every answer has been handed to the socket: shut our side and read on
// until the peer has them all and falls silent (RFC 9112 §9.6), so that
// what it still sends does not draw a reset that destroys them.
template <ConnectionIo Io>
void ConnectionDriver::startLinger(Io& io) {
  io.shutdownWrite();
  SlowPeerState& slowPeer = io.createSlowPeer();
  slowPeer.shutdownAt = slowPeer.lastInputAt = io.now();
  armTimer(io, slowPeer, kLingerSilence);
  state_ = State::Lingering;
}

template <ConnectionIo Io>
Next ConnectionDriver::onTimer(Io& io) {
  SlowPeerState* slowPeer = io.slowPeer();
  if (state_ != State::Lingering || !slowPeer) return Next::Wait;
  slowPeer->timer = {};  // it has run
  if (io.unacknowledgedBytes() > 0) {
    // The peer does not have every answer yet: no time limit, as for any
    // peer that does not read; it costs only its own connection.
    armTimer(io, *slowPeer, slowPeer->ackRecheck);
    slowPeer->ackRecheck = std::min(2 * slowPeer->ackRecheck, kLingerAckRecheckMax);
    return Next::Wait;
  }
  const auto closeAt = std::min(slowPeer->lastInputAt + kLingerSilence, slowPeer->shutdownAt + kLingerCap);
  const auto now = io.now();
  if (now < closeAt) {
    armTimer(io, *slowPeer, closeAt - now);
    return Next::Wait;
  }
  state_ = State::Closed;
  return finish(io);
}

template <ConnectionIo Io>
void ConnectionDriver::armTimer(Io& io, SlowPeerState& slowPeer, std::chrono::steady_clock::duration delay) {
  if (slowPeer.timer) io.cancelTimer(slowPeer.timer);
  slowPeer.timer = io.startTimer(delay);
}

template <ConnectionIo Io>
Next ConnectionDriver::finish(Io& io) {
  if (SlowPeerState* slowPeer = io.slowPeer()) {
    if (slowPeer->timer) io.cancelTimer(slowPeer->timer);
    releaseSlowPeer(io);
  }
  if (io.shared().memory) io.shared().memory->give(chargedLine());
  return Next::Close;
}

}  // namespace http
