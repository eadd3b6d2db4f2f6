#pragma once

// What the supervision tests share: a service manager's notification socket
// that the agent is pointed at, and one event-loop thread of the agent
// stopped on its own while the others run.

#include <dirent.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {

// The service manager's end: a datagram socket bound to a path or to an
// abstract name, as systemd binds its notification socket.
class NotifySocket {
 public:
  enum Kind { kAbstract, kPath };
  explicit NotifySocket(Kind kind) {
    static int serial = 0;
    const std::string base = "qir-agent-e2e-notify-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    name_ = kind == kAbstract ? "@" + base : "/tmp/" + base;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    if (kind == kAbstract) addr.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() +
                                               (kind == kAbstract ? 0 : 1));
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    if (name_[0] == '/') unlink(name_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return ok_; }
  // As $NOTIFY_SOCKET names it.
  const std::string& name() const { return name_; }
  std::string env() const { return "NOTIFY_SOCKET=" + name_; }
  // The next datagram within `timeout`, if one comes.
  std::optional<std::string> receive(Ms timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool ok_ = false;
};

// The agent's event-loop threads (named "qir-loop-N"), by thread id,
// waiting (bounded) until they all have their names.
inline std::vector<pid_t> loopThreads(pid_t pid, Ms timeout = kStartTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<pid_t> loops;
    size_t threads = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++threads;
        std::ifstream comm(dir + "/" + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("qir-loop-", 0) == 0) loops.push_back(static_cast<pid_t>(std::stol(e->d_name)));
      }
      closedir(d);
    }
    // The main thread and the loops, at least; sanitizers add their own.
    if ((!loops.empty() && threads >= loops.size() + 1) || std::chrono::steady_clock::now() >= deadline) {
      return loops;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// N of the loop thread "qir-loop-N" (empty if it is not one).
inline std::string loopIndex(pid_t pid, pid_t tid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  const std::string prefix = "qir-loop-";
  return name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : "";
}

// Stops one thread of the agent, and only that one: a ptrace stop, which,
// unlike SIGSTOP, holds a single thread while the rest of the process runs.
// Let go of (or reaped, once the agent has ended) before the Agent is waited
// for: the kernel reports the agent's exit only when every thread is gone.
class ThreadStop {
 public:
  explicit ThreadStop(pid_t tid) : tid_(tid) {
    if (ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) {
      error_ = std::string("PTRACE_SEIZE: ") + std::strerror(errno);
      return;
    }
    seized_ = true;
    if (ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0) {
      error_ = std::string("PTRACE_INTERRUPT: ") + std::strerror(errno);
      return;
    }
    int st = 0;
    if (waitpid(tid_, &st, __WALL) != tid_ || !WIFSTOPPED(st)) {
      error_ = "the thread did not stop (wait status " + std::to_string(st) + ")";
      return;
    }
    stopped_ = true;
  }
  ~ThreadStop() { release(); }
  ThreadStop(const ThreadStop&) = delete;
  ThreadStop& operator=(const ThreadStop&) = delete;

  bool stopped() const { return stopped_; }
  const std::string& error() const { return error_; }

  // Lets the thread go, or, if it has ended with its process, reaps it.
  void release() {
    if (!seized_) return;
    seized_ = false;
    if (ptrace(PTRACE_DETACH, tid_, nullptr, nullptr) == 0) return;
    // Gone, or going: the thread's end is the tracer's to collect (bounded).
    for (int i = 0; i < 2000; ++i) {
      int st = 0;
      const pid_t r = waitpid(tid_, &st, __WALL | WNOHANG);
      if (r == tid_ && (WIFEXITED(st) || WIFSIGNALED(st))) return;
      if (r < 0 && errno == ECHILD) return;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  pid_t tid_;
  bool seized_ = false;
  bool stopped_ = false;
  std::string error_;
};

// What follows the stamp of the first line of standard error.
inline std::string fatalRest(const std::string& stderrText) {
  std::string rest;
  std::tm tm{};
  const std::string_view line = std::string_view(stderrText).substr(0, stderrText.find('\n'));
  if (!splitLogStamp(line, &tm, &rest)) return "no stamped line: " + printable(stderrText);
  return rest;
}

}  // namespace e2e
