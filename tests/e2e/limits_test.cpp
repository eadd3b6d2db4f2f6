// The limits a host sets: descriptors, and a memory cgroup's limit. (The
// kernel's memory for a peer that reads late is checked in
// resilience_test.cpp, where such a peer is played.)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <atomic>
#include <thread>

#include "agent_test.h"

namespace e2e {
namespace {

// The process's own end of each connection must fit within its own limit.
void raiseOwnDescriptorLimit(rlim_t atLeast) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < atLeast) GTEST_SKIP() << "this process's hard RLIMIT_NOFILE is below " << atLeast;
  if (own.rlim_cur < atLeast) {
    own.rlim_cur = atLeast;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  }
}

// Probes as the kubelet makes them: each a new connection sending one short
// request, with a 2 s timeout, `gap` apart. Returns how many were answered
// exactly.
int answeredProbes(uint16_t port, int count, std::chrono::milliseconds gap) {
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    std::string err;
    Conn probe = Conn::connect(i % 2 ? Family::kV6 : Family::kV4, port, &err, 2s);
    if (probe.ok() && probe.sendAll(req("GET", "/healthz"), 2s)) {
      const auto r = probe.readResponse(false, &err, 2s);
      answered += r && normaliseDate(r->raw) == healthy();
    }
    std::this_thread::sleep_for(gap);
  }
  return answered;
}

// systemd starts a service with a soft descriptor limit of 1,024 and a far
// higher hard one; the agent must serve by the hard one.
TEST(DescriptorLimit, IdleConnectionsPastTheSoftLimitLeaveProbesServed) {
  constexpr rlim_t kSoft = 1024, kHard = 4096;
  constexpr int kIdle = 1500;
  raiseOwnDescriptorLimit(kHard);
  if (IsSkipped()) return;
  AgentOptions o;
  o.nofile = kSoft;
  o.nofileHard = kHard;
  o.extraEnv = {kOffsetTz};
  std::string err;
  auto agent = Agent::startOnFreePort(o, &err);
  ASSERT_TRUE(agent) << err;

  std::vector<Conn> idle;
  for (int i = 0; i < kIdle; ++i) {
    Conn c = Conn::connect(i % 2 ? Family::kV6 : Family::kV4, agent->port(), &err, 5s);
    ASSERT_TRUE(c.ok()) << "connection " << i << ": " << err;
    idle.push_back(std::move(c));
  }
  // Accepted in the background: wait until the last of them is served.
  EXPECT_EQ(exchangeOne(idle.back(), req("GET", "/healthz")), healthy());
  for (Family f : {Family::kV4, Family::kV6, Family::kV4}) {
    Conn probe = Conn::connect(f, agent->port());
    EXPECT_EQ(exchangeOne(probe, req("GET", "/healthz")), healthy()) << familyName(f);
  }
  EXPECT_EQ(exchangeOne(idle.front(), req("GET", "/healthz")), healthy());
  size_t dropped = 0;
  for (auto& c : idle) dropped += c.staysOpenFor(0ms) ? 0 : 1;
  EXPECT_EQ(dropped, 0u);
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(agent->stderrText(), "") << "the agent ran out of descriptors";
}

// What a crowd member does once connected.
enum class Crowd { kIdleAfterARequest, kSilent, kSlowloris };

void joinCrowd(Conn& c, Crowd kind) {
  switch (kind) {
    case Crowd::kIdleAfterARequest:
      exchangeOne(c, req("GET", "/healthz"));
      break;
    case Crowd::kSilent:
      break;
    case Crowd::kSlowloris:
      c.sendAll("GET /");  // then a target byte now and then, never the end of it
      break;
  }
}

// Probes (new connections sending one short request, with a 2 s timeout, as
// the kubelet's) while a crowd holds the agent at its descriptor limit and
// replaces, up to 100 a second, every connection the agent closes. The agent
// makes room by closing the crowd's connections, so the probes are answered.
TEST(Ceilings, ProbesAnsweredWhileACrowdHoldsTheDescriptorLimit) {
  constexpr rlim_t kLimit = 1024;
  constexpr int kCrowd = 1300, kProbes = 20;
  raiseOwnDescriptorLimit(4 * kLimit);
  if (IsSkipped()) return;
  const struct {
    const char* name;
    Crowd kind;
  } cases[] = {
      {"connections that never send anything", Crowd::kSilent},
      {"connections idle after one request", Crowd::kIdleAfterARequest},
      {"slowloris: an unfinished target, a byte now and then", Crowd::kSlowloris},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOptions o;
    o.nofile = kLimit;
    o.extraEnv = {kOffsetTz};
    std::string err;
    auto agent = Agent::startOnFreePort(o, &err);
    ASSERT_TRUE(agent) << err;

    std::vector<Conn> crowd;
    for (int i = 0; i < kCrowd; ++i) {
      Conn conn = Conn::connect(i % 2 ? Family::kV6 : Family::kV4, agent->port(), &err, 5s);
      ASSERT_TRUE(conn.ok()) << "connection " << i << ": " << err;
      joinCrowd(conn, c.kind);
      crowd.push_back(std::move(conn));
    }
    std::atomic<bool> done{false};
    std::atomic<int> replaced{0};
    Background replacer([&] {
      for (int round = 0; round < 100 && !done; ++round) {
        int budget = 10;  // per 100 ms
        for (auto& conn : crowd) {
          if (budget == 0 || done) break;
          if (c.kind == Crowd::kSlowloris && round % 10 == 0) conn.sendAll("a", 100ms);
          if (conn.staysOpenFor(0ms)) continue;
          Conn fresh = Conn::connect(Family::kV4, agent->port(), nullptr, 1s);
          if (!fresh.ok()) continue;
          joinCrowd(fresh, c.kind);
          conn = std::move(fresh);
          --budget;
          ++replaced;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    const int answered = answeredProbes(agent->port(), kProbes, 100ms);
    done = true;
    replacer.join();
    EXPECT_GE(answered, kProbes - 1) << "probes answered of " << kProbes << "; " << replaced << " crowd replaced";
    EXPECT_TRUE(agent->running());
    const std::string log = agent->stderrText();
    EXPECT_NE(log.find("to make room: descriptors: "), std::string::npos) << printable(log);
  }
}

// A memory cgroup of the test's own, with a limit, and two children: one for
// the agent and one for a process that reads a file. Removed at the end.
class LimitedCgroup {
 public:
  // Empty error: made. Otherwise why it could not be (not root, no writable
  // memory controller).
  std::string make(uint64_t limit, const std::string& tag = "") {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) return "not root";
    std::error_code ec;
    if (fs::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes", ec)) {
      parent_ = "/sys/fs/cgroup/memory";
    } else if (readFile("/sys/fs/cgroup/cgroup.subtree_control").find("memory") != std::string::npos) {
      parent_ = "/sys/fs/cgroup";
      v2_ = true;
    } else {
      return "no memory cgroup controller to use";
    }
    parent_ += "/qir-e2e-" + std::to_string(::getpid()) + tag;
    if (!fs::create_directory(parent_, ec)) return "mkdir " + parent_ + ": " + ec.message();
    made_ = true;
    if (v2_ && !writeFile(parent_ + "/cgroup.subtree_control", "+memory")) return "cannot enable memory below " + parent_;
    if (!writeFile(parent_ + (v2_ ? "/memory.max" : "/memory.limit_in_bytes"), std::to_string(limit))) {
      return "cannot set a memory limit on " + parent_;
    }
    for (const char* child : {"/agent", "/reader"}) {
      if (!fs::create_directory(parent_ + child, ec)) return "mkdir " + parent_ + child + ": " + ec.message();
    }
    return "";
  }
  ~LimitedCgroup() { remove(); }
  // Removes the cgroups (which must hold no process by then).
  void remove() {
    if (!made_) return;
    for (const char* child : {"/agent", "/reader", ""}) ::rmdir((parent_ + child).c_str());
    made_ = false;
  }
  std::string dir(const char* child) const { return parent_ + "/" + child; }
  uint64_t usage() const {
    return std::stoull("0" + readFile(parent_ + (v2_ ? "/memory.current" : "/memory.usage_in_bytes")));
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }

 private:
  std::string parent_;
  bool v2_ = false;
  bool made_ = false;
};

// Page cache counts toward a cgroup's usage, and in a cgroup whose processes
// read files it fills up to the limit; the kernel reclaims it rather than
// OOM-kill. A limit over the agent and a file reader together (a slice's
// MemoryMax=, say) full of cache must not stop the agent from accepting.
TEST(MemoryLimit, ReclaimableFileCacheDoesNotPauseAccepting) {
  constexpr uint64_t kLimit = 64 << 20;
  constexpr size_t kFileBytes = 2 * kLimit;
  LimitedCgroup cgroup;
  if (std::string why = cgroup.make(kLimit); !why.empty()) GTEST_SKIP() << why;

  // The file, written from outside the cgroup and then dropped from the
  // cache, so that reading it charges its pages to the reader's cgroup.
  const std::string file = std::filesystem::temp_directory_path() / ("qir-e2e-cache-" + std::to_string(::getpid()));
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeFile{file};
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << file << ": " << strerror(errno);
    const std::string block(1 << 20, 'x');
    for (size_t done = 0; done < kFileBytes; done += block.size()) {
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  }

  AgentOptions o;
  o.wrapper = {"sh", "-c", "echo $$ > '" + cgroup.dir("agent") + "/cgroup.procs' && exec \"$0\" \"$@\""};
  std::string err;
  auto agent = Agent::startOnFreePort(o, &err);
  ASSERT_TRUE(agent) << err;

  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    if (!LimitedCgroup::writeFile(cgroup.dir("reader") + "/cgroup.procs", std::to_string(::getpid()))) ::_exit(2);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(3);
    static char buf[1 << 16];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader, status " << status;
  ASSERT_GE(cgroup.usage(), kLimit / 100 * 80) << "the cache did not fill the cgroup: nothing is shown";

  std::this_thread::sleep_for(300ms);  // the agent's gauge has read the cgroup since
  for (Family f : {Family::kV4, Family::kV6, Family::kV4}) {
    Conn probe = Conn::connect(f, agent->port(), &err, 5s);
    ASSERT_TRUE(probe.ok()) << err;
    EXPECT_EQ(exchangeOne(probe, req("GET", "/healthz")), healthy()) << familyName(f);
  }
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(agent->stderrText(), "") << "accepting paused for memory the kernel would reclaim";
  agent.reset();  // out of the cgroup before it is removed
}

// The OOM kills in a cgroup so far (v2 memory.events, v1 memory.oom_control).
uint64_t oomKills(const std::string& dir) {
  for (const char* file : {"/memory.events", "/memory.oom_control"}) {
    const std::string text = LimitedCgroup::readFile(dir + file);
    const size_t at = text.find("oom_kill ");
    if (at != std::string::npos) return std::stoull(text.substr(at + 9));
  }
  return 0;
}

// Probes while crowds that cost memory hold the agent at its cgroup's limit:
// peers with unfinished 1 MiB targets, and peers that never read the 3 MiB
// redirect a 1 MiB non-canonical target gets. The agent asks its budget
// before it takes, so it is never OOM-killed, and a probe, which asks for
// nothing, is answered.
TEST(Ceilings, ProbesAnsweredAndNoOomKillWhileCrowdsHoldTheMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer the agent's memory is the sanitizer's (its quarantine keeps what is freed)";
#endif
#ifdef QIR_E2E_THREAD_SANITIZER
  GTEST_SKIP() << "under ThreadSanitizer the agent's memory is the sanitizer's";
#endif
  constexpr uint64_t kLimit = 64 << 20;
  constexpr int kProbes = 20;
  const std::string target(1 << 20, 'a');
  const std::string redirect = "GET //" + std::string(1040000, '"') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  const struct {
    const char* name;
    int peers;
    std::string sent;
    bool readsNothing;
  } cases[] = {
      {"peers with unfinished 1 MiB targets", 120, "GET /" + target, false},
      {"peers that never read their 3 MiB redirect", 30, redirect, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedCgroup cgroup;
    if (std::string why = cgroup.make(kLimit); !why.empty()) GTEST_SKIP() << why;
    AgentOptions o;
    o.wrapper = {"sh", "-c", "echo $$ > '" + cgroup.dir("agent") + "/cgroup.procs' && exec \"$0\" \"$@\""};
    std::string err;
    auto agent = Agent::startOnFreePort(o, &err);
    ASSERT_TRUE(agent) << err;
    const pid_t pid = agent->pid();

    std::vector<Conn> crowd(static_cast<size_t>(c.peers));
    {
      std::vector<std::unique_ptr<Background>> senders;
      constexpr int kSenders = 10;
      for (int t = 0; t < kSenders; ++t) {
        senders.push_back(std::make_unique<Background>([&, t] {
          for (int i = t; i < c.peers; i += kSenders) {
            Conn conn = Conn::connect(Family::kV4, agent->port(), nullptr, 5s);
            if (!conn.ok()) continue;
            if (c.readsNothing) {
              const int small = 4096;
              ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            }
            conn.sendAll(c.sent, 20s);
            crowd[static_cast<size_t>(i)] = std::move(conn);
          }
        }));
      }
    }
    const int answered = answeredProbes(agent->port(), kProbes, 50ms);
    EXPECT_GE(answered, kProbes - 1) << "probes answered of " << kProbes;
    EXPECT_EQ(oomKills(cgroup.dir("agent")), 0u);
    EXPECT_TRUE(agent->running());
    EXPECT_EQ(agent->pid(), pid);
    crowd.clear();
    agent.reset();  // out of the cgroup before it is removed
  }
}

// The agent is moved to another cgroup and its old one removed, as a
// container runtime or systemd may do: the old cgroup's files fail to read,
// and the agent finds where it is now rather than keep a reading that no
// longer changes. Thousands of short connections later, none of which holds
// anything, probes are answered and nothing was closed to make room.
TEST(MemoryLimit, AMovedAgentFindsItsCgroupAgain) {
  constexpr uint64_t kLimit = 64 << 20;
  constexpr int kShort = 15000;
  LimitedCgroup first, second;
  if (std::string why = first.make(kLimit, "-first"); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = second.make(kLimit, "-second"); !why.empty()) GTEST_SKIP() << why;
  AgentOptions o;
  o.wrapper = {"sh", "-c", "echo $$ > '" + first.dir("agent") + "/cgroup.procs' && exec \"$0\" \"$@\""};
  std::string err;
  auto agent = Agent::startOnFreePort(o, &err);
  ASSERT_TRUE(agent) << err;
  ASSERT_TRUE(LimitedCgroup::writeFile(second.dir("agent") + "/cgroup.procs", std::to_string(agent->pid())));
  first.remove();
  std::this_thread::sleep_for(300ms);  // a reading or two from the removed cgroup

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int served = 0;
  for (int i = 0; i < kShort && std::chrono::steady_clock::now() < deadline; ++i) {
    Conn c = Conn::connect(Family::kV4, agent->port(), nullptr, 2s);
    served += c.ok() && exchangeOne(c, req("GET", "/healthz", "Connection: close\r\n")) ==
                            healthy("Connection: close\r\n");
  }
  EXPECT_GE(served, 5000) << "too few short connections to show anything";
  EXPECT_EQ(answeredProbes(agent->port(), 5, 50ms), 5);
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(agent->stderrText(), "") << "room made, or accepting paused, for connections that hold nothing";
  agent.reset();  // out of the cgroup before it is removed
}

}  // namespace
}  // namespace e2e
