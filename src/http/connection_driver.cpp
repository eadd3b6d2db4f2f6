#include "connection_driver.h"

#include <algorithm>

namespace http {
namespace {

// Reads one connection may make per wake-up before the other connections of
// its loop get their turn: a peer that keeps its socket full must not starve
// them.
constexpr int kReadsPerTurn = 4;

}  // namespace

Next ConnectionDriver::start(ConnectionIo& io) {
  return pump(io, {.readable = true, .writable = true, .peerShut = false});
}

Next ConnectionDriver::onEvents(ConnectionIo& io, Readiness ready) { return pump(io, ready); }

// Does all that can be done now; every path ends in the state it leaves the
// connection in, and only finish() ends it.
Next ConnectionDriver::pump(ConnectionIo& io, Readiness ready) {
  LoopShared& shared = io.shared;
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
        } else if (n == ConnectionIo::kWouldBlock) {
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
        if (!sendBacklog(io)) {
          state_ = State::Closed;
          break;
        }
        Backlog& backlog = *io.backlog();
        if (backlog.outputSent < backlog.output.size()) return Next::Wait;  // the peer is not reading
        // Input that came while the answers waited raised no edge we acted on.
        ready.readable = ready.peerShut = true;
        if (state_ == State::LastAnswers) {
          state_ = State::Closed;
        } else if (state_ == State::LastAnswersThenLinger) {
          startLinger(io);
        } else if (!backlog.input.empty()) {
          state_ = State::InputHeld;
        } else {
          state_ = State::Reading;
          io.dropBacklog();  // an idle connection holds no buffer
        }
        break;
      }
      case State::InputHeld: {
        const std::string input = std::move(io.backlog()->input);
        io.dropBacklog();
        answer(io, input, true);
        break;
      }
      case State::Lingering: {
        if (!ready.readable) return Next::Wait;
        if (reads++ == kReadsPerTurn) return Next::ReadAgainLater;
        const ssize_t n = io.read(shared.readBuffer.get(), shared.readSize);
        if (n > 0) {
          io.backlog()->lastInputAt = io.now();
        } else if (n == ConnectionIo::kWouldBlock) {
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
void ConnectionDriver::answer(ConnectionIo& io, std::string_view input, bool socketMayHoldMore) {
  std::string& out = io.shared.output;
  out.clear();
  const size_t used = http_.onData(*io.shared.router, input, out, io.shared.outputLimit);
  const bool unreadInput = used < input.size() && http_.closing();  // never to be read
  const bool inputHeld = used < input.size() && !http_.closing();
  if (inputHeld) io.createBacklog().input.assign(input.substr(used));  // answered once the output drains

  size_t sent = 0;
  bool failed = false;
  while (sent < out.size()) {
    const ssize_t n = io.write(out.data() + sent, out.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else {
      failed = n != ConnectionIo::kWouldBlock;
      break;
    }
  }
  const bool behind = !failed && sent < out.size();
  if (behind) {
    Backlog& backlog = io.createBacklog();
    backlog.output.assign(out, sent);  // a held peer costs its own unsent answer, no more
    backlog.outputSent = 0;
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

// Sends what the backlog holds; false when the peer has gone.
bool ConnectionDriver::sendBacklog(ConnectionIo& io) {
  Backlog& backlog = *io.backlog();
  while (backlog.outputSent < backlog.output.size()) {
    const ssize_t n = io.write(backlog.output.data() + backlog.outputSent,
                               backlog.output.size() - backlog.outputSent);
    if (n > 0) {
      backlog.outputSent += static_cast<size_t>(n);
    } else {
      return n == ConnectionIo::kWouldBlock;
    }
  }
  std::string().swap(backlog.output);
  backlog.outputSent = 0;
  return true;
}

// Every answer has been handed to the socket: shut our side and read on
// until the peer has them all and falls silent (RFC 9112 §9.6), so that
// what it still sends does not draw a reset that destroys them.
void ConnectionDriver::startLinger(ConnectionIo& io) {
  io.shutdownWrite();
  Backlog& backlog = io.createBacklog();
  backlog.shutdownAt = backlog.lastInputAt = io.now();
  armTimer(io, backlog, kLingerSilence);
  state_ = State::Lingering;
}

Next ConnectionDriver::onTimer(ConnectionIo& io) {
  Backlog* backlog = io.backlog();
  if (state_ != State::Lingering || !backlog) return Next::Wait;
  backlog->timer = {};  // it has run
  if (io.unacknowledgedBytes() > 0) {
    // The peer does not have every answer yet: no time limit, as for any
    // peer that does not read; it costs only its own connection.
    armTimer(io, *backlog, kLingerAckRecheck);
    return Next::Wait;
  }
  const auto closeAt = std::min(backlog->lastInputAt + kLingerSilence, backlog->shutdownAt + kLingerCap);
  const auto now = io.now();
  if (now < closeAt) {
    armTimer(io, *backlog, closeAt - now);
    return Next::Wait;
  }
  state_ = State::Closed;
  return finish(io);
}

void ConnectionDriver::armTimer(ConnectionIo& io, Backlog& backlog, ConnectionIo::Clock::duration delay) {
  if (backlog.timer) io.cancelTimer(backlog.timer);
  backlog.timer = io.startTimer(delay);
}

void ConnectionDriver::abandon(ConnectionIo& io) {
  state_ = State::Closed;
  finish(io);
}

Next ConnectionDriver::finish(ConnectionIo& io) {
  if (Backlog* backlog = io.backlog()) {
    if (backlog->timer) io.cancelTimer(backlog->timer);
    io.dropBacklog();
  }
  return Next::Close;
}

}  // namespace http
