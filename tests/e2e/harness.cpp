/*
 * Runs the agent as a child process and plays its clients, so that tests can compare what it sends
 * byte for byte. Starting it picks a port, forks with a controlled environment, and waits until
 * the child itself listens there; a reader thread then gathers stdout and stderr under a mutex
 * until both pipes close or it is told to stop. Client connections are non-blocking sockets with a
 * buffer that outlives each read, so pipelined answers are taken from it one at a time. Other
 * helpers ask the kernel about ports, children and sockets, and build the exact answer texts that
 * tests expect.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "support/http_answers.h"
#include "support/json_string.h"

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// One answer from the front of buf, read strictly; see parseResponse. `ended`:
// the peer has closed, so an answer without framing ends with buf.
long readAnswer(std::string_view buf, bool headRequest, bool ended, test_support::Answer* out,
                std::string* error) {
  // The outcome is folded into one number for the callers: 0 asks for more bytes, -1 is a
  // malformed answer with `*error` set, and a positive value is how many bytes of `buf` the answer
  // took.
  const test_support::ReadOutcome r = test_support::readAnswer(buf, headRequest, ended, *out);
  switch (r.status) {
    case test_support::ReadStatus::NeedMore:
      return 0;
    case test_support::ReadStatus::Malformed:
      *error = r.error;
      return -1;
    case test_support::ReadStatus::Complete:
      break;
  }
  return static_cast<long>(r.used);
}

// Clamped at 0 because poll takes a negative timeout as "wait forever". Less than a whole
// millisecond left also counts as 0.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// execve does not search PATH, so the search is done here, before the fork. An empty PATH element
// means the current directory, as in a shell. A name found nowhere is returned unchanged and left
// to execve.
std::string resolveInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return name;
}

// The connection is closed again on return, so the agent sees a peer that connects and leaves
// without sending anything.
bool tryConnectOnce(uint16_t port, Ms timeout) {
  std::string err;
  Conn c = Conn::connect(Family::kV4, port, &err, timeout);
  return c.ok();
}

}  // namespace

// ---------------------------------------------------------------- agent ----

std::string agentBinary() { return QIR_AGENT_BIN; }
std::string oddVersionBinary() { return QIR_AGENT_ODD_BIN; }

// Returns null when a pipe or the fork fails. A failed exec is not reported here: the child then
// exits with status 127, which shows through running() and waitExit().
std::unique_ptr<Agent> Agent::spawn(AgentOptions opts) {
  if (opts.binary.empty()) opts.binary = agentBinary();

  // Everything the child needs is prepared before fork: only
  // async-signal-safe calls happen between fork and exec.
  std::vector<std::string> argvStrings;
  // The command line is the wrapper's words, then the binary, then its arguments. The first word
  // is the program to execute, so it alone is looked up in PATH.
  for (size_t i = 0; i < opts.wrapper.size(); ++i)
    argvStrings.push_back(i == 0 ? resolveInPath(opts.wrapper[i]) : opts.wrapper[i]);
  argvStrings.push_back(opts.binary);
  for (auto& a : opts.args) argvStrings.push_back(a);
  const std::string exe = argvStrings.front();

  std::vector<std::string> envStrings;
  // A service manager's variables inherited by the test run never reach an
  // agent that a test did not give them to.
  std::set<std::string> overridden = {"PORT", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID",
                                      "JOURNAL_STREAM"};
  // A variable given by the test replaces the inherited one instead of appearing twice. PORT is in
  // the set from the start, so the agent has one only through `portEnv` or `extraEnv`.
  for (auto& e : opts.extraEnv) overridden.insert(e.substr(0, e.find('=')));
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!overridden.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
  }
  if (opts.portEnv == PortEnv::kSet) envStrings.push_back("PORT=" + opts.port);
  if (opts.portEnv == PortEnv::kEmpty) envStrings.push_back("PORT=");
  for (auto& e : opts.extraEnv) envStrings.push_back(e);

  // These arrays point into the strings above, so neither string vector may change from here until
  // execve.
  std::vector<char*> argv, envp;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps these ends out of other programs the test process starts. The copies dup2
  // makes in the child do not carry the flag, so the agent keeps its output.
  if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return nullptr;
  }
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct rlimit rl {};
  // `nofile` alone sets both limits; `nofileHard` then replaces the hard one. With 64 and 1024 the
  // agent starts at 64 and may raise itself to 1024.
  if (opts.nofile) rl.rlim_cur = rl.rlim_max = *opts.nofile;
  if (opts.nofile && opts.nofileHard) rl.rlim_max = *opts.nofileHard;
  const bool setNofile = opts.nofile.has_value();
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    // Dies with the test process so no agent outlives a crashed test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, and then no death signal would come. The
    // child has a new parent in that case, so its parent pid no longer matches the one taken
    // before the fork.
    if (getppid() != parent) _exit(126);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
#ifdef SYS_close_range
    // Closes everything from 3 up, so the agent starts with its three standard descriptors alone.
    // This has to follow the dup2 calls, whose sources are closed here.
    syscall(SYS_close_range, 3u, ~0u, 0u);
#else
    for (int fd = 3; fd < 4096; ++fd) close(fd);
#endif
    // Each step that can fail before the agent runs has an exit status of its own: 126 for a lost
    // parent, 125 for the descriptor limit, 124 for the processor, 127 for the exec.
    if (setNofile && setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(125);
    if (opts.cpu) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(*opts.cpu, &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(124);
    }
    // A normal start: no signal ignored or blocked from the test runner.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals and the signal mask both survive execve, so they are reset by hand. SIGKILL
    // and SIGSTOP cannot be changed and are skipped.
    for (int s = 1; s < 32; ++s)
      if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(exe.c_str(), argv.data(), envp.data());
    static const char msg[] = "e2e harness: execve failed\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }
  // The parent must drop its write ends, or the reader would never see end of file after the agent
  // exits.
  close(out[1]);
  close(err[1]);
  if (devnull >= 0) close(devnull);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return nullptr;
  }
  std::unique_ptr<Agent> a(new Agent());
  a->pid_ = pid;
  a->outFd_ = out[0];
  a->errFd_ = err[0];
  if (opts.portEnv == PortEnv::kSet) {
    char* end = nullptr;
    // The port is recorded when the whole text is a decimal number from 1 to 65535. Texts such as
    // "0" or "80x" still reach the agent, but leave port_ as it was.
    long p = std::strtol(opts.port.c_str(), &end, 10);
    if (!opts.port.empty() && end && *end == '\0' && p > 0 && p < 65536)
      a->port_ = static_cast<uint16_t>(p);
  }
  // Started last, because the loop reads the descriptors set above. The raw pointer stays valid:
  // the object does not move when its unique_ptr does, and the destructor joins the thread.
  a->reader_ = std::thread([raw = a.get()] { raw->readerLoop(); });
  return a;
}

// Another process can take the port between the pick and the agent's own bind. An exit that
// mentions "in use" on stderr is therefore tried again with a new port, up to five attempts in
// all; any other early exit, or a timeout, ends the search. An agent that is given up is killed by
// its destructor. `*error` gets the last reason.
std::unique_ptr<Agent> Agent::startOnFreePort(AgentOptions opts, std::string* error) {
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t port = pickFreePort();
    if (port == 0) {
      last = "no free port found";
      continue;
    }
    opts.portEnv = PortEnv::kSet;
    opts.port = std::to_string(port);
    auto agent = spawn(opts);
    if (!agent) {
      last = "spawn failed";
      continue;
    }
    agent->port_ = port;
    const auto deadline = Clock::now() + kStartTimeout;
    bool bindRace = false;
    while (Clock::now() < deadline) {
      if (!agent->running()) {
        // The process is already gone; this waits for the reader to collect its last output, which
        // the search for "in use" depends on.
        agent->waitExit(kIoTimeout);
        bindRace = agent->stderrText().find("in use") != std::string::npos;
        last = "agent exited early; stdout=" + printable(agent->stdoutText()) +
               " stderr=" + printable(agent->stderrText());
        break;
      }
      // The listener must be the agent's own (or, under a wrapper, its child's).
      std::vector<pid_t> owners = {agent->pid()};
      for (pid_t c : childrenOf(agent->pid())) owners.push_back(c);
      bool listening = false;
      // Connecting alone would not tell the agent from another process that took the port first,
      // so ownership is checked before the connection is tried.
      for (pid_t o : owners)
        for (uint16_t p : listeningPortsOf(o)) listening = listening || p == port;
      if (listening && tryConnectOnce(port, 500ms)) return agent;
      std::this_thread::sleep_for(10ms);
    }
    if (bindRace) continue;
    // After an early exit `last` already holds the reason, so the timeout text is written only for
    // an agent that still runs.
    if (agent->running()) {
      last = "agent did not accept on port " + std::to_string(port) + " within " +
             std::to_string(kStartTimeout.count()) + " ms; stdout=" + printable(agent->stdoutText()) +
             " stderr=" + printable(agent->stderrText());
    }
    break;
  }
  if (error) *error = last;
  return nullptr;
}

Agent::~Agent() {
  // A set status means the process has been reaped and its pid may belong to another by now, so
  // nothing is killed then. The children are listed first because they can no longer be found
  // through the pid once it has ended.
  if (pid_ > 0 && !status_) {
    // A wrapper (unshare) may leave its child behind; end it first.
    for (pid_t c : childrenOf(pid_)) kill(c, SIGKILL);
    kill(pid_, SIGKILL);
    int st = 0;
    if (waitpid(pid_, &st, 0) == pid_) status_ = st;
  }
  // The thread must have ended before the descriptors are closed, or it could read from a number
  // that has been reused.
  stopReader_ = true;
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Agent::readerLoop() {
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    // poll skips an entry whose descriptor is -1, so a finished stream stays in its slot without
    // waking the loop.
    pollfd fds[2] = {{outOpen ? outFd_ : -1, POLLIN, 0}, {errOpen ? errFd_ : -1, POLLIN, 0}};
    // The 50 ms bound is how long a stop request can go unnoticed while the pipes are silent.
    int n = poll(fds, 2, 50);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) {
      // Looked at when nothing was ready to read, so output already in the pipes is collected
      // before the loop stops.
      if (stopReader_) break;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lk(mu_);
      if (r <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else if (i == 0) {
        out_.append(buf, static_cast<size_t>(r));
        // Keeps what each read returned as a piece of its own. Writes that arrive before the same
        // read share one piece.
        outChunks_.emplace_back(buf, static_cast<size_t>(r));
      } else {
        err_.append(buf, static_cast<size_t>(r));
      }
      cv_.notify_all();
    }
  }
  // The flag also tells waitExit() that the output is complete. It is set under the mutex so that
  // a waiter cannot miss it between its check and its sleep.
  std::lock_guard<std::mutex> lk(mu_);
  stopReader_ = true;
  cv_.notify_all();
}

std::string Agent::stdoutText() {
  std::lock_guard<std::mutex> lk(mu_);
  return out_;
}

std::string Agent::stderrText() {
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

std::vector<std::string> Agent::stdoutChunks() {
  std::lock_guard<std::mutex> lk(mu_);
  return outChunks_;
}

// `pred` gets all of stderr so far, once at the start and again after each wake-up. It runs with
// mu_ held, so it must not call the accessors that lock it, such as stderrText().
bool Agent::waitForStderr(const std::function<bool(const std::string&)>& pred, Ms timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(err_); });
}

// Asking also reaps: the kernel hands out an exit status once, so it is kept in status_ for later
// calls. status_ is not guarded by mu_.
bool Agent::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

// An empty result means the process was still running at the deadline. The wait for the reader has
// its own limit of 2 seconds, since a surviving child may hold a pipe open.
std::optional<int> Agent::waitExit(Ms timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  // Let the reader collect the last bytes the process wrote (bounded).
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, 2s, [&] { return stopReader_.load(); });
  return status_;
}

// An agent that ignores `sig` is killed after `timeout`, and the status returned then shows
// SIGKILL. The call can thus take about twice `timeout`.
std::optional<int> Agent::stop(int sig, Ms timeout) {
  if (!running()) return status_;
  kill(pid_, sig);
  auto st = waitExit(timeout);
  if (!st) {
    kill(pid_, SIGKILL);
    st = waitExit(timeout);
  }
  return st;
}

// Binding to port 0 lets the kernel choose. That socket is closed before the check, which would
// otherwise collide with it. The port is not reserved afterwards, so a caller must expect to lose
// it; 0 means none was found.
uint16_t pickFreePort() {
  for (int i = 0; i < 50; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    if (port != 0 && portIsFree(port)) return port;
  }
  return 0;
}

// Clearing IPV6_V6ONLY makes the one socket cover IPv4 as well. It is bound but not listening, and
// the caller must close it; -1 means the port could not be had.
int bindDualStackWildcard(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool portIsFree(uint16_t port) {
  // A dual-stack wildcard bind conflicts with anything on 127.0.0.1 or ::1.
  int fd = bindDualStackWildcard(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Gives up early when `agent` is passed and has exited. It does not look at who is listening, as
// startOnFreePort() does.
bool waitUntilAccepting(uint16_t port, Ms timeout, Agent* agent) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (agent && !agent->running()) return false;
    if (tryConnectOnce(port, 500ms)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Joins two views of /proc: the descriptor links give the inodes of the process's sockets, and the
// TCP tables give the state and port of each inode.
std::vector<uint16_t> listeningPortsOf(pid_t pid) {
  std::set<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[256];
      std::string link = dir + "/" + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      std::string t(target);
      // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, so 5 are taken
      // from position 8.
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  std::vector<uint16_t> ports;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::vector<std::string> f;
      std::string w;
      while (ls >> w) f.push_back(w);
      if (f.size() < 10 || f[3] != "0A" || !inodes.count(f[9])) continue;  // 0A = LISTEN
      auto colon = f[1].rfind(':');
      // The local address is hex with the port after the colon: 0100007F:1F90 gives port 8080.
      ports.push_back(static_cast<uint16_t>(std::stoul(f[1].substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Lists direct children of the process's main thread, not grandchildren. The result is empty when
// the process is gone.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  long c;
  while (in >> c) out.push_back(static_cast<pid_t>(c));
  return out;
}

// -------------------------------------------------------------- clients ----

const char* familyName(Family f) { return f == Family::kV4 ? "127.0.0.1" : "::1"; }

// The source gives up its descriptor, so its destructor does not close the one that moved.
Conn::Conn(Conn&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    o.fd_ = -1;
  }
  return *this;
}

Conn::~Conn() { close(); }

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// On failure the result holds no descriptor and `*error` says why. `timeout` bounds the handshake,
// which a non-blocking connect leaves running.
Conn Conn::connect(Family family, uint16_t port, std::string* error, Ms timeout) {
  int domain = family == Family::kV4 ? AF_INET : AF_INET6;
  int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + strerror(errno);
    return Conn();
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (family == Family::kV4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      if (error) *error = std::string("connect: ") + strerror(errno);
      ::close(fd);
      return Conn();
    }
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, static_cast<int>(timeout.count()));
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    // Becoming writable says only that the attempt has ended; SO_ERROR says whether it succeeded.
    if (n <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0) {
      if (error) *error = n <= 0 ? "connect: timed out" : std::string("connect: ") + strerror(soerr);
      ::close(fd);
      return Conn();
    }
  }
  return Conn(fd);
}

// On failure part of `data` may already have been sent. The deadline is looked at when the
// socket's buffer is full, and MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE
// that would end the test run.
bool Conn::sendAll(std::string_view data, Ms timeout, int* err) {
  const auto deadline = Clock::now() + timeout;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      int left = remainingMs(deadline);
      if (left == 0 || poll(&p, 1, left) <= 0) {
        if (err) *err = ETIMEDOUT;
        return false;
      }
      continue;
    }
    if (err) *err = errno;
    return false;
  }
  return true;
}

// Appends what one recv gives to buf_ and returns its size; 0 is a close by the peer, -1 the
// deadline, -2 an error put in `*err`. Reading comes before the deadline check, so data already
// waiting is taken even when time is up.
int Conn::fill(Clock::time_point deadline, int* err) {
  for (;;) {
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      buf_.append(buf, static_cast<size_t>(n));
      return static_cast<int>(n);
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (err) *err = errno;
      return -2;
    }
    pollfd p{fd_, POLLIN, 0};
    int left = remainingMs(deadline);
    if (left == 0) return -1;
    int r = poll(&p, 1, left);
    if (r == 0) return -1;
    if (r < 0 && errno != EINTR) {
      if (err) *err = errno;
      return -2;
    }
  }
}

ReadResult Conn::readUntilClose(Ms timeout) {
  ReadResult r = readFor(timeout);
  // readFor() reports just the new bytes; this swaps in the whole buffer, with anything left
  // unread by an earlier call in front.
  r.data = std::move(buf_);
  buf_.clear();
  return r;
}

ReadResult Conn::readFor(Ms window) {
  ReadResult r;
  const auto deadline = Clock::now() + window;
  const size_t before = buf_.size();
  for (;;) {
    int err = 0;
    int n = fill(deadline, &err);
    if (n > 0) continue;
    if (n == 0) r.eof = true;
    if (n == -1) r.timedOut = true;
    if (n == -2) {
      r.reset = err == ECONNRESET;
      r.error = err;
    }
    break;
  }
  r.data = buf_.substr(before);
  return r;
}

// Running out of time is the good outcome. Bytes that were buffered before the call do not count
// against it.
bool Conn::staysOpenFor(Ms window) {
  ReadResult r = readFor(window);
  return r.data.empty() && !r.eof && !r.reset && r.error == 0;
}

std::optional<test_support::Answer> Conn::readResponse(bool headRequest, std::string* error, Ms timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    test_support::Answer resp;
    std::string perr;
    // Parsing comes before reading, so a pipelined answer that is already buffered is returned
    // without touching the socket. Only its own bytes are erased, and the next answer stays in
    // front.
    long used = parseResponse(buf_, headRequest, &resp, &perr);
    if (used > 0) {
      buf_.erase(0, static_cast<size_t>(used));
      return resp;
    }
    if (used < 0) {
      if (error) *error = "malformed answer (" + perr + "): " + printable(buf_);
      return std::nullopt;
    }
    int err = 0;
    int n = fill(deadline, &err);
    if (n > 0) continue;
    if (n == 0) {
      // Closed: an answer without framing ends here.
      used = readAnswer(buf_, headRequest, true, &resp, &perr);
      if (used > 0) {
        buf_.erase(0, static_cast<size_t>(used));
        return resp;
      }
    }
    if (error) {
      std::string why = n == 0    ? "connection closed"
                        : n == -1 ? "timed out"
                                  : std::string("read error: ") + strerror(err);
      *error = why + " with " + std::to_string(buf_.size()) +
               " unparsed bytes: " + printable(buf_);
    }
    return std::nullopt;
  }
}

uint16_t Conn::localPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

// Lists the kernel's TCP sockets and picks by both ports. On loopback both ends are listed, with
// the ports swapped, so the order of the arguments chooses the end. IPv6 is asked first, which
// also covers IPv4 connections accepted by a dual-stack listener.
std::optional<SocketInfo> findTcpSocket(uint16_t localPort, uint16_t peerPort) {
  std::optional<SocketInfo> found;
  for (int family : {AF_INET6, AF_INET}) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return found;
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = static_cast<uint8_t>(family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    // Extensions are asked for by bit, numbered from one below their attribute value. Without this
    // bit the answer carries no memory figures.
    query.request.idiag_ext = 1 << (INET_DIAG_SKMEMINFO - 1);
    // A request that could not be sent whole skips the reading and goes on to the close.
    bool done = send(fd, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query);
    alignas(nlmsghdr) char buf[64 * 1024];
    // A dump of every TCP socket ends with NLMSG_DONE; bounded all the same.
    for (int replies = 0; !done && replies < 100000; ++replies) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(msg->id.idiag_sport) != localPort || ntohs(msg->id.idiag_dport) != peerPort)
          continue;
        SocketInfo info;
        info.state = msg->idiag_state;
        info.timer = msg->idiag_timer;
        // What remains of the message after its fixed part is the attribute list, which RTA_NEXT
        // counts down.
        int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
        for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(msg) + 1); RTA_OK(a, left);
             a = RTA_NEXT(a, left)) {
          if (a->rta_type != INET_DIAG_SKMEMINFO) continue;
          const auto* mem = static_cast<const uint32_t*>(RTA_DATA(a));
          info.sendQueued = mem[SK_MEMINFO_WMEM_QUEUED];
          info.sendBuffer = mem[SK_MEMINFO_SNDBUF];
          info.receiveQueued = mem[SK_MEMINFO_RMEM_ALLOC];
        }
        found = info;
      }
    }
    close(fd);
    if (found) break;
  }
  return found;
}

// The peer sees end of file while answers can still be read here.
void Conn::shutdownWrite() { shutdown(fd_, SHUT_WR); }

void Conn::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes the close send a reset in place of an orderly end.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

NetworkNamespace::NetworkNamespace() : original_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {}

// setns moves the calling thread alone, so the object must be destroyed on the thread that called
// enter().
NetworkNamespace::~NetworkNamespace() {
  if (entered_ && setns(original_, CLONE_NEWNET) != 0) std::abort();  // the rest of the run needs it
  if (original_ >= 0) ::close(original_);
}

// Returns an empty string on success. Sockets opened earlier stay in the old namespace; agents
// forked from this thread afterwards start in the new one.
std::string NetworkNamespace::enter() {
  if (original_ < 0) return std::string("open /proc/thread-self/ns/net: ") + strerror(errno);
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  entered_ = true;
  return "";
}

std::string NetworkNamespace::loopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = std::string("SIOCGIFFLAGS lo: ") + strerror(errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = std::string("SIOCSIFFLAGS lo: ") + strerror(errno);
  }
  if (fd >= 0) ::close(fd);
  return err;
}

// Treats the peer as still connected, so the end of `buf` is not taken for the end of an answer
// without framing.
long parseResponse(std::string_view buf, bool headRequest, test_support::Answer* out, std::string* error) {
  return readAnswer(buf, headRequest, false, out, error);
}

// ------------------------------------------------------------- answers ----

std::string healthyBodyFor(std::string_view versionJsonEscaped) {
  // The version goes in as it stands, so the caller must have escaped it for JSON.
  return "{\"service\":\"qir-agent\",\"status\":\"ok\",\"version\":\"" +
         std::string(versionJsonEscaped) + "\"}\n";
}

// Built during start-up of the program, so a global in another source file must not call healthy()
// from its own initializer.
const std::string kHealthyBody = healthyBodyFor(test_support::jsonStringContents(kAgentVersion));

// Header order is part of the expectation, since tests compare whole texts. `extra` holds complete
// lines, each with its own line end, and <d> matches a Date that has been normalized.
std::string healthyHead(std::string_view extra) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <d>\r\nContent-Length: " +
         std::to_string(kHealthyBody.size()) + "\r\n" + std::string(extra) + "\r\n";
}

std::string healthy(std::string_view extra) { return healthyHead(extra) + kHealthyBody; }

// The fixed length 19 is the body notFound() adds: 18 characters and a newline.
std::string notFoundHead(std::string_view extra) {
  return "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: <d>\r\nContent-Length: 19\r\n" +
         std::string(extra) + "\r\n";
}

std::string notFound(std::string_view extra) {
  return notFoundHead(extra) + "404 page not found\n";
}

std::string moved(std::string_view location) {
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + std::string(location) +
         "\r\nDate: <d>\r\nContent-Length: 0\r\n\r\n";
}

// One text serves as both the end of the status line and the body, which has no newline after it.
std::string errorAnswer(int status) {
  std::string body = std::to_string(status) + " " + std::string(test_support::reasonPhrase(status));
  return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <d>\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// `extra` is complete header lines, each with its line end. A body is appended by the caller,
// after the blank line that ends the result.
std::string req(std::string_view method, std::string_view target, std::string_view extra,
                std::string_view version) {
  return std::string(method) + " " + std::string(target) + " " + std::string(version) +
         "\r\nHost: a\r\n" + std::string(extra) + "\r\n";
}

bool splitLogStamp(std::string_view line, std::tm* stamp, std::string* rest) {
  const char* pattern = "dddd/dd/dd dd:dd:dd ";
  const size_t n = std::strlen(pattern);
  if (line.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // A 'd' in the pattern stands for one digit; every other character must match itself.
    if (pattern[i] == 'd' ? !isdigit(c) : c != pattern[i]) return false;
  }
  auto num = [&](size_t at, size_t len) { return std::stoi(std::string(line.substr(at, len))); };
  *stamp = std::tm{};
  // struct tm counts years from 1900 and months from 0, so a month written 03 is stored as 2.
  stamp->tm_year = num(0, 4) - 1900;
  stamp->tm_mon = num(5, 2) - 1;
  stamp->tm_mday = num(8, 2);
  stamp->tm_hour = num(11, 2);
  stamp->tm_min = num(14, 2);
  stamp->tm_sec = num(17, 2);
  *rest = std::string(line.substr(n));
  // The day is checked against 31 whatever the month, and second 60 allows for a leap second.
  // `*stamp` and `*rest` are filled in even when this check fails.
  return stamp->tm_mon >= 0 && stamp->tm_mon < 12 && stamp->tm_mday >= 1 &&
         stamp->tm_mday <= 31 && stamp->tm_hour < 24 && stamp->tm_min < 60 && stamp->tm_sec <= 60;
}

// `max` counts input bytes, not the longer escaped text: 10 bytes with a `max` of 4 show four and
// then "...(6 more bytes)".
std::string printable(std::string_view s, size_t max) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    // Unsigned, so that a byte from 0x80 up is not negative and prints as two hex digits.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (s.size() > max) out += "...(" + std::to_string(s.size() - max) + " more bytes)";
  return "\"" + out + "\"";
}

}  // namespace e2e
