#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connection.h"
#include "event_loop.h"
#include "router.h"

namespace http {

// Answers waiting for a peer that does not read stop further parsing at this
// size, so pipelining without reading cannot make the server buffer without bound.
inline constexpr size_t kMaxPendingOutput = 64 * 1024;
// The loop's shared output buffer gives its memory back once an answer that
// made it grow past this size has been sent or moved to a connection's backlog.
inline constexpr size_t kSharedOutputKeep = 256 * 1024;
// The lingering close: once every answer has reached the peer, the peer's
// input is read and dropped until it has been silent this long...
inline constexpr std::chrono::seconds kLingerSilence{2};
// ... or this long after our side was shut, whichever comes first.
inline constexpr std::chrono::seconds kLingerCap{30};
// While answer bytes are unacknowledged, how often the lingering close looks again.
inline constexpr std::chrono::milliseconds kLingerAckRecheck{250};

// What the connections of one loop share; they run one at a time.
struct LoopShared {
  const Router* router = nullptr;
  std::string output;  // answers to one read, sent with one write
  std::unique_ptr<char[]> readBuffer;
  size_t readSize = 0;  // a shorter read has drained the socket
  size_t outputLimit = kMaxPendingOutput;
};

// What only a connection that is behind, or lingering, needs. An idle
// connection has none.
struct Backlog {
  std::string output;     // answers the peer has not taken yet
  size_t outputSent = 0;  // bytes of `output` already written
  std::string input;      // input held back while they wait
  // The lingering close.
  EventLoop::TimerId timer;  // pending, or none
  std::chrono::steady_clock::time_point shutdownAt{};
  std::chrono::steady_clock::time_point lastInputAt{};
};

// The socket under a ConnectionDriver: the server's is a non-blocking TCP
// socket in an epoll loop; the fuzzer's and the unit test's are fakes.
class ConnectionIo {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr ssize_t kWouldBlock = -1;
  static constexpr ssize_t kFailed = -2;

  explicit ConnectionIo(LoopShared& shared) : shared(shared) {}

  // Reads up to `size` bytes: their count, 0 at the end of the peer's input,
  // kWouldBlock, or kFailed (reset).
  virtual ssize_t read(char* buf, size_t size) = 0;
  // Writes up to `size` bytes: their count, kWouldBlock, or kFailed (the peer has gone).
  virtual ssize_t write(const char* data, size_t size) = 0;
  virtual void shutdownWrite() = 0;
  // Bytes written that the peer has not acknowledged yet, unsent ones included.
  virtual size_t unacknowledgedBytes() = 0;
  virtual Clock::time_point now() = 0;
  // Runs the driver's onTimer once `delay` has passed. A driver has at most
  // one timer pending, and cancels it before it goes.
  virtual EventLoop::TimerId startTimer(Clock::duration delay) = 0;
  virtual void cancelTimer(EventLoop::TimerId id) = 0;
  // Where the connection keeps its backlog while it has one.
  virtual Backlog* backlog() = 0;
  virtual Backlog& createBacklog() = 0;
  virtual void dropBacklog() = 0;

  LoopShared& shared;

 protected:
  ~ConnectionIo() = default;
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
  Close,           // the driver is done (its timer cancelled, backlog gone): close the socket
};

// The socket side of one connection: moves bytes between an I/O seam and its
// Connection, holds answers a slow peer has not taken yet, and closes
// lingeringly when the peer may still be sending. It keeps one state byte
// beside the protocol state; everything else lives in the backlog.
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
  Next start(ConnectionIo& io);
  Next onEvents(ConnectionIo& io, Readiness ready);
  Next onTimer(ConnectionIo& io);
  // Ends the connection for a reason of the owner's (its socket failed):
  // cancels the timer and drops the backlog, as Next::Close has.
  void abandon(ConnectionIo& io);

  State state() const { return state_; }
  const Connection& http() const { return http_; }

 private:
  Next pump(ConnectionIo& io, Readiness ready);
  void answer(ConnectionIo& io, std::string_view input, bool socketMayHoldMore);
  bool sendBacklog(ConnectionIo& io);
  void startLinger(ConnectionIo& io);
  void armTimer(ConnectionIo& io, Backlog& backlog, ConnectionIo::Clock::duration delay);
  Next finish(ConnectionIo& io);

  // Tail padding of the connection holds the state byte.
  [[no_unique_address]] Connection http_;
  State state_ = State::Reading;
};

}  // namespace http
