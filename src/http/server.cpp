#include "server.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connection.h"
#include "event_loop.h"
#include "listener.h"
#include "logger.h"
#include "signals.h"

namespace http {
namespace {

// One read takes up to this much; a shorter read has drained the socket.
constexpr size_t kReadSize = 64 * 1024;
// Answers waiting for a peer that does not read stop further parsing at this
// size, so pipelining without reading cannot make the server buffer without bound.
constexpr size_t kMaxPendingOutput = 64 * 1024;
// Reads one connection may make per wake-up before the other connections of
// its loop get their turn: a peer that keeps its socket full must not starve
// them.
constexpr int kReadsPerTurn = 4;
constexpr uint32_t kEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// How long a closing connection keeps reading what the peer still sends, so
// the kernel does not answer unread data with a reset that destroys our answer.
constexpr std::chrono::seconds kLingerTime{2};

// State shared by the connections of one loop (and so one thread).
struct Worker {
  EventLoop loop;
  const Router* router = nullptr;
  std::unique_ptr<char[]> readBuffer{new char[kReadSize]};
  std::string output;  // answers to one read, sent with one write
};

// One accepted socket: moves bytes between the kernel and its Connection.
class SocketConnection final : public EventLoop::Handler {
 public:
  SocketConnection(Worker& worker, int fd) : worker_(worker), fd_(fd), http_(*worker.router) {}

  // Tries the first read at once: the request has usually arrived with the
  // connection, and a probe that closes can then be served without epoll.
  void start() {
    if (!pump()) return;
    registered_ = true;
    if (worker_.loop.add(fd_, kEvents, this) != 0) destroy();
  }

  void onEvents(uint32_t events) override {
    readsThisTurn_ = 0;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    // Once the peer has shut its side, a short read no longer means the
    // socket is drained: the end of input still waits behind the data, and
    // no further edge will announce it.
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerShutdown_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    pump();
  }

 private:
  // What only a connection that is behind needs: answers the peer has not
  // taken yet, input held back meanwhile, and a lingering close's timer.
  struct Backlog {
    std::string output;
    std::string input;
    EventLoop::TimerId lingerTimer;
  };

  // Does all that can be done now. Returns false when the connection is gone.
  bool pump() {
    for (;;) {
      if (hasPendingOutput()) {
        if (!writable_) return true;
        if (!sendPending()) return destroy();
        if (hasPendingOutput()) return true;  // the peer is not reading
      }
      if (lingering_) return drain();
      if (http_.closing()) return close();
      if (backlog_ && !backlog_->input.empty()) {
        const std::string input = std::move(backlog_->input);
        backlog_->input.clear();
        if (!process(input)) return destroy();
        trimBacklog();
        continue;
      }
      if (peerClosed_) return destroy();  // every request it sent is answered
      if (!readable_) return true;
      if (!takeReadTurn()) return yieldTurn();

      const ssize_t n = ::read(fd_, worker_.readBuffer.get(), kReadSize);
      if (n > 0) {
        if (static_cast<size_t>(n) < kReadSize && !peerShutdown_) readable_ = false;
        if (!process(std::string_view(worker_.readBuffer.get(), static_cast<size_t>(n)))) {
          return destroy();
        }
      } else if (n == 0) {
        peerClosed_ = true;
        readable_ = false;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        readable_ = false;
      } else if (errno != EINTR) {
        return destroy();  // reset by the peer
      }
    }
  }

  // Feeds input to the protocol and sends the answers it produced, all in one
  // write. Only called once earlier answers are all sent, so the answers can
  // be built in the loop's shared buffer. Returns false when the peer has gone.
  bool process(std::string_view input) {
    std::string& out = worker_.output;
    out.clear();
    const size_t used = http_.onData(input, out, kMaxPendingOutput);
    if (used < input.size()) {
      if (http_.closing()) {
        unreadInput_ = true;
      } else {
        backlog().input.assign(input.substr(used));  // resumed once the output drains
      }
    }
    return out.empty() || sendFrom(out);
  }

  // Sends from the worker's buffer; keeps what the socket did not take.
  bool sendFrom(const std::string& out) {
    size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        writable_ = false;
        backlog().output.assign(out, sent, std::string::npos);
        return true;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }

  bool sendPending() {
    const std::string out = std::move(backlog_->output);
    backlog_->output.clear();
    if (!sendFrom(out)) return false;
    trimBacklog();
    return true;
  }

  bool hasPendingOutput() const { return backlog_ && !backlog_->output.empty(); }

  Backlog& backlog() {
    if (!backlog_) backlog_ = std::make_unique<Backlog>();
    return *backlog_;
  }

  // An idle connection holds no buffer.
  void trimBacklog() {
    if (backlog_ && backlog_->output.empty() && backlog_->input.empty() &&
        !backlog_->lingerTimer) {
      backlog_.reset();
    }
  }

  // The last answer is out. A peer that may still be sending gets its input
  // drained for a while after our side is shut, so that the answer is not
  // lost to a reset; otherwise the socket closes at once.
  bool close() {
    const bool mayHaveMore = http_.peerMaySend() || unreadInput_ || readable_;
    if (!mayHaveMore || peerClosed_) return destroy();
    ::shutdown(fd_, SHUT_WR);
    lingering_ = true;
    backlog().lingerTimer = worker_.loop.runAfter(kLingerTime, [this] {
      backlog_->lingerTimer = {};
      destroy();
    });
    return drain();
  }

  bool drain() {
    for (;;) {
      if (!takeReadTurn()) return yieldTurn();
      const ssize_t n = ::read(fd_, worker_.readBuffer.get(), kReadSize);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        readable_ = false;
        return true;
      }
      return destroy();  // the peer finished (or reset)
    }
  }

  bool takeReadTurn() { return readsThisTurn_++ < kReadsPerTurn; }

  // Input is still waiting but others have waited long enough: ask epoll to
  // report this socket again (an unregistered one is reported once added).
  bool yieldTurn() {
    if (registered_ && worker_.loop.rearm(fd_, kEvents, this) != 0) return destroy();
    return true;
  }

  bool destroy() {
    if (backlog_ && backlog_->lingerTimer) worker_.loop.cancel(backlog_->lingerTimer);
    ::close(fd_);  // also leaves the epoll set
    delete this;
    return false;
  }

  Worker& worker_;
  const int fd_;
  Connection http_;
  std::unique_ptr<Backlog> backlog_;
  int readsThisTurn_ = 0;
  bool registered_ = false;
  bool readable_ = true;
  bool writable_ = true;
  bool peerShutdown_ = false;  // told by epoll
  bool peerClosed_ = false;    // seen by read
  bool unreadInput_ = false;
  bool lingering_ = false;
};

size_t loopCount() {
  size_t n = std::max(1u, std::thread::hardware_concurrency());
  // A process pinned to fewer cores gets fewer loops.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    n = std::min<size_t>(n, std::max(1, CPU_COUNT(&cpus)));
  }
  return n;
}

// The first error that stops serving, handed from whichever thread hit it.
class FatalError {
 public:
  void set(Error error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!error_) error_ = std::move(error);
    cv_.notify_all();
  }
  Error wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return static_cast<bool>(error_); });
    return error_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Error error_;
};

}  // namespace

Error listenAndServe(std::string_view address, const Router& router) {
  ignoreBrokenPipes();
  installTerminationHandlers();
  loadLocalTimeZone();

  // Everything below lives for the rest of the process: the loops' threads
  // keep using it while the caller reports the error and exits.
  auto* listener = new Listener;
  if (Error e = listener->listen(address)) return e;

  auto* fatal = new FatalError;
  auto* workers = new std::vector<std::unique_ptr<Worker>>;
  std::vector<EventLoop*> loops;
  for (size_t i = 0; i < loopCount(); ++i) {
    auto worker = std::make_unique<Worker>();
    if (Error e = worker->loop.open()) return e;
    worker->router = &router;
    loops.push_back(&worker->loop);
    workers->push_back(std::move(worker));
  }
  auto* acceptor = new AcceptLoop(
      *listener, loops,
      [workers](size_t index, int fd) {
        Worker& worker = *(*workers)[index];
        (new SocketConnection(worker, fd))->start();
      },
      [fatal](Error e) { fatal->set(std::move(e)); });
  if (Error e = acceptor->start()) return e;

  for (auto& worker : *workers) {
    std::thread([w = worker.get(), fatal] { fatal->set(w->loop.run()); }).detach();
  }
  return fatal->wait();
}

}  // namespace http
