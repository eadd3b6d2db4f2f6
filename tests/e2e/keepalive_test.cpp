// TCP keepalive, in a network namespace made for the test: a peer whose
// packets are dropped, as if its host had gone, is closed; a live peer that
// stays silent longer stays connected. About two minutes: the agent's own
// keepalive times are what is tested.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent_test.h"
#include "http/listener.h"

namespace e2e {
namespace {

// Puts the calling thread (and the processes it starts) in a new network
// namespace with only its loopback up; the namespace goes once its last
// process and socket have.
class NetworkNamespace {
 public:
  NetworkNamespace() : original_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {}
  ~NetworkNamespace() {
    if (entered_ && setns(original_, CLONE_NEWNET) != 0) std::abort();  // the rest of the run needs it
    if (original_ >= 0) close(original_);
  }
  // Empty when entered; else why it could not be made.
  std::string enter() {
    if (original_ < 0) return std::string("open /proc/thread-self/ns/net: ") + strerror(errno);
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    entered_ = true;
    return "";
  }
  // Empty on success.
  static std::string loopbackUp() {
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
    if (fd >= 0) close(fd);
    return err;
  }

 private:
  int original_;
  bool entered_ = false;
};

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
  const auto lastProbe = http::kKeepAliveIdle + (http::kKeepAliveProbes - 1) * http::kKeepAliveInterval;
  const auto bound = lastProbe + 2 * http::kKeepAliveInterval + 10s;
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
  EXPECT_GT(std::chrono::steady_clock::now() - silentSince, http::kKeepAliveIdle + http::kKeepAliveInterval);
  const auto liveEnd = findTcpSocket(port, live.localPort());
  ASSERT_TRUE(liveEnd) << "the live peer's connection was closed";
  EXPECT_EQ(exchangeOne(live, req("GET", "/healthz")), healthy());
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(agent->stderrText(), "");
}

}  // namespace
}  // namespace e2e
