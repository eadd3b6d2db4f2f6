// Misbehaving peers, descriptor exhaustion, vanished clients.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/resource.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "agent_test.h"

namespace e2e {
namespace {

class Resilience : public AgentTest {};

struct StallRow {
  const char* name;
  std::string first;
  std::string rest;
};

TEST_F(Resilience, StalledClientDoesNotDelayOthers) {
  const StallRow rows[] = {
      {"stalled in the request line", "GET /hea", "lthz HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"stalled in the header block", "GET /healthz HTTP/1.1\r\nHo", "st: a\r\n\r\n"},
      {"stalled in the body", req("POST", "/healthz", "Content-Length: 10\r\n") + "012",
       "3456789"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conn stalled = connect();
    ASSERT_TRUE(stalled.sendAll(row.first));
    std::this_thread::sleep_for(200ms);  // let the agent start on the partial request
    for (Family f : {Family::kV4, Family::kV6}) {
      EXPECT_EQ(probe(f), healthy()) << familyName(f);
    }
    ASSERT_TRUE(stalled.sendAll(row.rest));
    EXPECT_EQ(nextAnswer(stalled), healthy());
  }
}

// One loop serves many connections: a peer that keeps its socket full of
// pipelined requests (and reads its answers) must not keep that loop from
// answering anyone else. The agent is pinned to one CPU, so one loop.
TEST(Fairness, FloodingPeerDoesNotStarveAProbeOnTheSameLoop) {
  AgentOptions o;
  o.cpu = 0;
  o.extraEnv = {kOffsetTz};
  std::string err;
  auto agent = Agent::startOnFreePort(o, &err);
  ASSERT_TRUE(agent) << err;

  Conn flood = Conn::connect(Family::kV4, agent->port());
  ASSERT_TRUE(flood.ok());
  std::string batch;
  for (int i = 0; i < 2000; ++i) batch += req("GET", "/healthz");
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  std::atomic<bool> stop{false};
  std::atomic<size_t> received{0};
  std::thread writer([&] {
    timeval wait{0, 200 * 1000};
    setsockopt(flood.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      if (send(flood.fd(), batch.data(), batch.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) break;
    }
  });
  std::thread reader([&] {
    // Reads as fast as it can, so the agent is never held back by its output.
    timeval wait{0, 200 * 1000};
    setsockopt(flood.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<char> buf(1 << 20);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = recv(flood.fd(), buf.data(), buf.size(), 0);
      if (n > 0) received += static_cast<size_t>(n);
      if (n == 0) break;
    }
  });
  // Once the flood is flowing and the agent's input has piled up, probe on a
  // second connection.
  while (received < 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(500ms);
  Conn probe = Conn::connect(Family::kV4, agent->port());
  const std::string answer = exchangeOne(probe, req("GET", "/healthz", "Connection: close\r\n"));
  const bool floodStillRunning = std::chrono::steady_clock::now() < deadline;
  stop = true;
  writer.join();
  reader.join();
  EXPECT_GE(received.load(), 1024u * 1024u) << "the flood never got going";
  EXPECT_EQ(answer, healthy("Connection: close\r\n"));
  EXPECT_TRUE(floodStillRunning) << "the probe was answered only after the flood ended";
  EXPECT_TRUE(agent->running());
}

struct ResetRow {
  const char* name;
  std::string sentBeforeReset;
};

TEST_F(Resilience, PeerResetNeverHurtsTheAgent) {
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += req("GET", "/healthz");
  const ResetRow rows[] = {
      {"before any byte", ""},
      {"mid request line", "GET /heal"},
      {"mid header block", "GET /healthz HTTP/1.1\r\nHost: a\r\nX-"},
      {"mid body", req("POST", "/healthz", "Content-Length: 100\r\n") + "0123"},
      {"right after a full request", req("GET", "/healthz")},
      {"right after a pipelined burst", burst},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (int i = 0; i < 20; ++i) {
      Conn c = connect();
      if (!row.sentBeforeReset.empty()) {
        ASSERT_TRUE(c.sendAll(row.sentBeforeReset));
      }
      c.reset();
    }
    EXPECT_EQ(probe(), healthy());
    EXPECT_TRUE(agent_->running());
  }
  // TearDown checks that nothing reached stderr.
}

// Empty when the half-closed exchange went right, else what went wrong.
std::string halfCloseExchange(Conn& c, int count) {
  std::string all;
  for (int i = 0; i < count; ++i) all += req("GET", "/healthz");
  if (!c.sendAll(all)) return "send failed";
  c.shutdownWrite();
  ReadResult r = c.readUntilClose();
  std::string_view rest = r.data;
  for (int i = 0; i < count; ++i) {
    test_support::Answer resp;
    std::string err;
    long used = parseResponse(rest, false, &resp, &err);
    if (used <= 0) return "answer " + std::to_string(i) + " incomplete: " + printable(rest);
    const std::string got = normaliseDate(resp.raw);
    // The agent may mark the answer that meets the end of input as closing.
    if (got != healthy() && got != healthy("Connection: close\r\n"))
      return "answer " + std::to_string(i) + ": " + printable(got);
    rest.remove_prefix(static_cast<size_t>(used));
  }
  if (!rest.empty()) return "extra bytes: " + printable(rest);
  if (!r.eof) {
    return "all answers arrived but no orderly close within " +
           std::to_string(kIoTimeout.count()) + " ms (reset=" + std::to_string(r.reset) +
           " timed_out=" + std::to_string(r.timedOut) + ")";
  }
  return "";
}

TEST_F(Resilience, HalfClosedClientStillGetsItsAnswers) {
  // Repeated: whether the end of input arrives with the requests or after
  // them varies from run to run.
  for (int count : {1, 3}) {
    SCOPED_TRACE(std::to_string(count) + " request(s) before SHUT_WR");
    for (int round = 0; round < 50; ++round) {
      Conn c = connect();
      std::string problem = halfCloseExchange(c, count);
      if (!problem.empty()) {
        ADD_FAILURE() << "round " << round << ": " << problem;
        break;
      }
    }
  }
}

TEST_F(Resilience, VanishedPeerCausesNoSigpipe) {
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += req("GET", "/healthz");
  for (bool readOne : {false, true}) {
    SCOPED_TRACE(readOne ? "closed after reading one answer" : "closed without reading");
    for (int i = 0; i < 5; ++i) {
      Conn c = connect();
      ASSERT_TRUE(c.sendAll(burst, 20s));
      if (readOne) {
        EXPECT_EQ(nextAnswer(c), healthy());
      }
      c.close();
    }
    std::this_thread::sleep_for(200ms);  // give the agent time to hit the dead sockets
    EXPECT_EQ(probe(), healthy());
  }
}

// ---------------------------------------------------- lingering close ----

// A loopback connection whose receive buffer is `rcvbuf` bytes, set before
// connecting so that the window the agent sees is small from the start.
Conn connectWithReceiveBuffer(uint16_t port, int rcvbuf) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Conn();
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return Conn();
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return Conn(fd);
}

// Sends one byte every `every` on its own thread until stopped (or 20 s pass).
class Trickle {
 public:
  Trickle(int fd, Ms every)
      : t_([this, fd, every] {
          const auto end = std::chrono::steady_clock::now() + 20s;
          while (!stop_ && std::chrono::steady_clock::now() < end) {
            if (send(fd, "x", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN) return;
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~Trickle() { stop(); }
  void stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// After a rejected request the agent shuts its side and reads on, so that
// what the peer still sends does not draw a reset that destroys the answers
// in flight. A peer with a small window that keeps sending and reads late
// must still get every answer, the 400 last, then an orderly close.
TEST_F(Resilience, LingeringCloseWaitsUntilTheTricklingPeerHasEveryAnswer) {
  constexpr int kCount = 200;
  Conn c = connectWithReceiveBuffer(agent_->port(), 8 * 1024);
  ASSERT_TRUE(c.ok());
  std::string all;
  for (int i = 0; i < kCount; ++i) all += req("GET", "/healthz");
  all += "GET /healthz HTTP/1.1\r\nHost: a\r\nBad Field: x\r\n\r\n";
  ASSERT_TRUE(c.sendAll(all));
  Trickle trickle(c.fd(), 50ms);
  std::this_thread::sleep_for(3s);  // not reading: the answers wait, unacknowledged
  ReadResult r = c.readUntilClose();
  trickle.stop();
  std::string_view rest = r.data;
  int healthyCount = 0;
  for (; healthyCount < kCount; ++healthyCount) {
    test_support::Answer resp;
    std::string err;
    const long used = parseResponse(rest, false, &resp, &err);
    if (used <= 0 || normaliseDate(resp.raw) != healthy()) break;
    rest.remove_prefix(static_cast<size_t>(used));
  }
  EXPECT_EQ(healthyCount, kCount);
  EXPECT_EQ(normaliseDate(rest), errorAnswer(400));
  EXPECT_TRUE(r.eof) << "reset=" << r.reset << " timed_out=" << r.timedOut;
}

// A body longer than the agent discards is answered early; the client goes on
// uploading (8 KiB every 0.16 s) and must see no reset while it does.
TEST_F(Resilience, LingeringCloseLetsAnUploadingPeerFinishWithoutAReset) {
  constexpr size_t kBody = 400 * 1024;
  Conn c = connect();
  ASSERT_TRUE(c.sendAll(req("POST", "/healthz", "Content-Length: " + std::to_string(kBody) + "\r\n")));
  const std::string chunk(8 * 1024, 'u');
  size_t sent = 0;
  int err = 0;
  while (sent < kBody) {
    if (!c.sendAll(chunk, kIoTimeout, &err)) break;
    sent += chunk.size();
    std::this_thread::sleep_for(160ms);
  }
  EXPECT_EQ(sent, kBody) << "send failed: " << strerror(err);
  ReadResult r = c.readUntilClose();
  EXPECT_EQ(normaliseDate(r.data), healthy("Connection: close\r\n"));
  EXPECT_TRUE(r.eof) << "reset=" << r.reset << " timed_out=" << r.timedOut;
}

// ------------------------------------------------ accept error back-off ----

std::vector<Conn> openMany(uint16_t port, int n) {
  std::vector<Conn> out;
  for (int i = 0; i < n; ++i) {
    Conn c = Conn::connect(i % 2 ? Family::kV6 : Family::kV4, port, nullptr, 5s);
    if (c.ok()) out.push_back(std::move(c));
  }
  return out;
}

// The delays printed by accept-error lines in `text`; other lines, and lines
// not stamped with the local time of kZoneFileTz, fail.
std::vector<std::string> retryDelays(const std::string& text, uint16_t port) {
  const std::string prefix = "http: Accept error: accept tcp [::]:" + std::to_string(port) +
                             ": accept4: Too many open files; retrying in ";
  std::vector<std::string> delays;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string line = text.substr(pos, nl - pos);
    std::tm stamp{};
    std::string rest;
    if (splitLogStamp(line, &stamp, &rest) && rest.rfind(prefix, 0) == 0 &&
        rest.size() > prefix.size()) {
      delays.push_back(rest.substr(prefix.size()));
      // The zone file must have been read before descriptors ran out.
      const long local = static_cast<long>(time(nullptr)) + kZoneFileTzSeconds;
      EXPECT_LT(std::labs(static_cast<long>(timegm(&stamp)) - local), 600)
          << "not stamped in local time of " << kZoneFileTz << ": " << printable(line);
    } else {
      ADD_FAILURE() << "unexpected stderr line: " << printable(line);
    }
  }
  return delays;
}

size_t countLines(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

// The descriptors the agent's process has open now.
size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The lowest descriptor number the agent's process does not use: a soft
// limit of that much leaves it no descriptor to open (the kernel hands out
// the lowest free number, and refuses one at or past the limit).
rlim_t lowestFreeDescriptor(pid_t pid) {
  std::set<rlim_t> used;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.insert(std::stoul(entry.path().filename().string()));
  }
  rlim_t free = 0;
  while (used.count(free)) ++free;
  return free;
}

// Sets the running agent's soft descriptor limit: to leave it no descriptor,
// so that no accept can succeed and there is no connection to close to make
// room (the failure the pause is for); or back.
void setAgentDescriptorLimit(pid_t pid, rlim_t soft) {
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0) << strerror(errno);
  limit.rlim_cur = soft;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << strerror(errno);
}

TEST(AcceptErrors, RetryWithDoublingPauseAndResetAfterSuccess) {
  AgentOptions o;
  o.nofile = 256;
  o.extraEnv = {kZoneFileTz};
  std::string err;
  auto agent = Agent::startOnFreePort(o, &err);
  ASSERT_TRUE(agent) << err;
  const uint16_t port = agent->port();
  const std::vector<std::string> doubling = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                             "160ms", "320ms", "640ms", "1s",   "1s"};

  // The readiness probe's connection must be gone first: a descriptor freed
  // mid-round would be a success and legitimately restart the pause at 5ms.
  std::this_thread::sleep_for(500ms);

  // Round 1: no descriptor left for a connection, and none to make room with.
  const size_t atRest = openDescriptors(agent->pid());
  setAgentDescriptorLimit(agent->pid(), lowestFreeDescriptor(agent->pid()));
  {
    auto held = openMany(port, 16);  // they wait in the listen queue
    EXPECT_EQ(held.size(), 16u);
    ASSERT_TRUE(agent->waitForStderr(
        [&](const std::string& s) { return countLines(s) >= doubling.size(); }, 20s))
        << "agent " << (agent->running() ? "running" : waitStatusText(agent->waitExit(1s)))
        << "; stderr=" << printable(agent->stderrText());
    auto delays = retryDelays(agent->stderrText(), port);
    ASSERT_GE(delays.size(), doubling.size());
    EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + doubling.size()),
              doubling);
    ASSERT_TRUE(agent->running()) << waitStatusText(agent->waitExit(1s));
  }
  // Descriptors again: the agent serves again.
  setAgentDescriptorLimit(agent->pid(), 256);
  {
    Conn c = Conn::connect(Family::kV4, port);
    EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), healthy());
  }
  // The connections that waited are accepted now, and close: wait until they
  // are gone, so that none is left to make room with.
  for (int i = 0; i < 100 && openDescriptors(agent->pid()) > atRest; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(openDescriptors(agent->pid()), atRest);
  std::this_thread::sleep_for(200ms);  // the pipe reader has caught up
  const size_t seen = agent->stderrText().size();

  // Round 2: the pause starts again from 5ms.
  setAgentDescriptorLimit(agent->pid(), lowestFreeDescriptor(agent->pid()));
  {
    auto held = openMany(port, 16);
    ASSERT_TRUE(agent->waitForStderr(
        [&](const std::string& s) { return countLines(s.substr(seen)) >= 3; }, 20s))
        << "agent " << (agent->running() ? "running" : waitStatusText(agent->waitExit(1s)))
        << "; stderr=" << printable(agent->stderrText());
    auto delays = retryDelays(agent->stderrText().substr(seen), port);
    ASSERT_GE(delays.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 3),
              (std::vector<std::string>{"5ms", "10ms", "20ms"}));
  }
  setAgentDescriptorLimit(agent->pid(), 256);
  {
    Conn c = Conn::connect(Family::kV6, port);
    EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), healthy());
  }
  EXPECT_TRUE(agent->running());
}

}  // namespace
}  // namespace e2e
