// TCP keepalive, in a network namespace made for the test: a peer whose
// packets are dropped, as if its host had gone, is closed; a live peer that
// stays silent longer stays connected. About two minutes: the keepalive times
// the agent promises are what is tested.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "agent_test.h"

namespace e2e {
namespace {

// The keepalive the agent promises: probes after 60 s of silence, every 10 s,
// the connection closed after 6 unanswered ones.
constexpr std::chrono::seconds kIdle{60};
constexpr std::chrono::seconds kInterval{10};
constexpr int kProbes = 6;

// The agent's open file descriptors.
size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Runs iptables in this thread's namespace; its exit status (-1: could not run).
int iptables(const std::string& args) {
  const int st = std::system(("iptables -w 10 " + args + " 2>&1").c_str());
  return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(KeepAlive, VanishedPeerIsClosedAndASilentLiveOneIsKept) {
  NetworkNamespace ns;
  if (std::string why = ns.enter(); !why.empty()) GTEST_SKIP() << "no network namespace: " << why;
  ASSERT_EQ(NetworkNamespace::loopbackUp(), "");

  AgentOptions o;
  o.extraEnv = {kOffsetTz};
  std::string err;
  auto agent = Agent::startOnFreePort(o, &err);
  ASSERT_TRUE(agent) << err;
  const uint16_t port = agent->port();

  Conn live = Conn::connect(Family::kV4, port);
  Conn gone = Conn::connect(Family::kV4, port);
  ASSERT_TRUE(live.ok() && gone.ok());
  EXPECT_EQ(exchangeOne(live, req("GET", "/healthz")), healthy());
  EXPECT_EQ(exchangeOne(gone, req("GET", "/healthz")), healthy());
  const auto silentSince = std::chrono::steady_clock::now();

  // Keepalive is on for the agent's end of each connection: its timer runs.
  const auto agentEnd = findTcpSocket(port, gone.localPort());
  ASSERT_TRUE(agentEnd);
  EXPECT_EQ(agentEnd->timer, 2) << "no keepalive timer on the accepted socket";

  const size_t descriptors = openDescriptors(agent->pid());
  ASSERT_GT(descriptors, 0u);

  // Every packet of the vanishing peer, either way, is dropped from now on.
  const std::string peer = std::to_string(gone.localPort());
  ASSERT_EQ(iptables("-A INPUT -p tcp --sport " + peer + " -j DROP"), 0);
  ASSERT_EQ(iptables("-A INPUT -p tcp --dport " + peer + " -j DROP"), 0);

  // Probing starts after the idle time; the last unanswered probe ends it.
  const auto lastProbe = kIdle + (kProbes - 1) * kInterval;
  const auto bound = lastProbe + 2 * kInterval + 10s;
  std::optional<std::chrono::steady_clock::duration> closedAfter;
  while (!closedAfter && std::chrono::steady_clock::now() - silentSince < bound) {
    std::this_thread::sleep_for(1s);
    if (!findTcpSocket(port, gone.localPort())) closedAfter = std::chrono::steady_clock::now() - silentSince;
  }
  ASSERT_TRUE(closedAfter) << "the vanished peer's connection is still open after "
                           << std::chrono::duration_cast<std::chrono::seconds>(bound).count() << " s";
  EXPECT_GE(*closedAfter, lastProbe) << "closed before every probe had gone unanswered";
  // The kernel ends the socket; the agent must let go of its descriptor too.
  for (int i = 0; i < 50 && openDescriptors(agent->pid()) != descriptors - 1; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(openDescriptors(agent->pid()), descriptors - 1) << "the agent kept the vanished peer's descriptor";

  // The live peer has been silent as long, well past the idle time: still served.
  EXPECT_GT(std::chrono::steady_clock::now() - silentSince, kIdle + kInterval);
  const auto liveEnd = findTcpSocket(port, live.localPort());
  ASSERT_TRUE(liveEnd) << "the live peer's connection was closed";
  EXPECT_EQ(exchangeOne(live, req("GET", "/healthz")), healthy());
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(agent->stderrText(), "");
}

}  // namespace
}  // namespace e2e
