// Start-up, listener failures, default port, signals.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "agent_test.h"

namespace e2e {
namespace {

// Checks that `text` is one line "YYYY/MM/DD HH:MM:SS <rest>\n" stamped in
// the kOffsetTz local time (generous window: only the zone is in question).
void expectLocalStampedLine(const std::string& text, std::string* rest) {
  // A failed ASSERT here returns from this helper only, not from the calling test, so the caller
  // goes on with whatever `rest` held before.
  ASSERT_FALSE(text.empty()) << "nothing on stderr";
  // The first newline must also be the last byte. A second log line fails, and so does a missing
  // newline, because npos never equals size() - 1.
  ASSERT_EQ(text.find('\n'), text.size() - 1) << "not exactly one line: " << printable(text);
  std::tm tm{};
  ASSERT_TRUE(splitLogStamp(std::string_view(text).substr(0, text.size() - 1), &tm, rest))
      << "no YYYY/MM/DD HH:MM:SS stamp: " << printable(text);
  // timegm reads the local stamp as if it were UTC, so the result is ahead of or behind the real
  // epoch by the zone's offset, which the next line adds to the current time. With a zone 5h45m
  // away, a stamp wrongly written in UTC would miss by 20700 seconds, far outside the 600 allowed.
  const long stamped = static_cast<long>(timegm(&tm));
  const long expectedLocal = static_cast<long>(time(nullptr)) + kOffsetTzSeconds;
  EXPECT_LT(std::labs(stamped - expectedLocal), 600)
      << "stamp is not local time of " << kOffsetTz << ": " << printable(text);
}

// `kind` decides how the port is chosen and how the test learns its number; `args` is handed to
// the agent in every row.
struct BannerRow {
  const char* name;
  enum Kind { kFreePort, kZero, kServiceName } kind;
  std::vector<std::string> args;
};

TEST(Startup, BannerNamesThePortAndAgentServes) {
  const BannerRow rows[] = {
      {"free numeric port", BannerRow::kFreePort, {}},
      {"arguments are ignored", BannerRow::kFreePort, {"--port", "1", "-h", "99999"}},
      {"port 0 lets the system choose", BannerRow::kZero, {}},
      {"service name http is port 80", BannerRow::kServiceName, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AgentOptions o;
    o.args = row.args;
    o.extraEnv = {kOffsetTz};
    // Port 80 is bound in a network namespace of the row's own, where nothing
    // else can own it; destroyed last, after the agent has been stopped.
    std::optional<NetworkNamespace> ns;
    // Only this row needs the namespace, and it must be entered before the port check and the
    // spawn so that both see the same port 80. An empty string from enter() means success.
    if (row.kind == BannerRow::kServiceName) {
      ns.emplace();
      if (std::string why = ns->enter(); !why.empty()) {
        std::cout << "[  NOTE    ] no network namespace (" << why << "); skipping the service-name row\n";
        // Skips this row alone; GTEST_SKIP would return from the whole test.
        continue;
      }
      // A new network namespace starts with its loopback interface down, so the connections below
      // would fail without this.
      ASSERT_EQ(NetworkNamespace::loopbackUp(), "");
      ASSERT_TRUE(portIsFree(80));
    }
    std::unique_ptr<Agent> agent;
    std::string portText;
    uint16_t port = 0;
    std::string err;
    if (row.kind == BannerRow::kFreePort) {
      agent = Agent::startOnFreePort(o, &err);
      ASSERT_TRUE(agent) << err;
      port = agent->port();
      portText = std::to_string(port);
    } else {
      // The banner is later compared with this text, not with the bound port: for "0" it must say
      // 0 even though the agent listens on a number the system chose.
      portText = row.kind == BannerRow::kZero ? "0" : "http";
      o.port = portText;
      agent = Agent::spawn(o);
      ASSERT_TRUE(agent);
      // Bounded wait for the listener the process opened.
      for (int i = 0; i < 1000 && port == 0 && agent->running(); ++i) {
        // The number cannot be derived from "0", so it is read from the process's own listening
        // sockets. `port` stays 0 until one shows up; the loop gives up after 1000 waits of 10 ms,
        // about 10 seconds, or as soon as the agent exits.
        auto ports = listeningPortsOf(agent->pid());
        if (!ports.empty()) {
          port = ports.front();
        } else {
          std::this_thread::sleep_for(10ms);
        }
      }
      ASSERT_NE(port, 0) << "no listener; stdout=" << printable(agent->stdoutText())
                         << " stderr=" << printable(agent->stderrText());
      if (row.kind == BannerRow::kServiceName) {
        EXPECT_EQ(port, 80);
      }
      ASSERT_TRUE(waitUntilAccepting(port, kStartTimeout, agent.get()));
    }
    for (Family f : {Family::kV4, Family::kV6}) {
      SCOPED_TRACE(familyName(f));
      std::string cerr;
      Conn c = Conn::connect(f, port, &cerr);
      ASSERT_TRUE(c.ok()) << cerr;
      EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), healthy());
    }
    EXPECT_EQ(agent->stdoutText(), banner(portText));
    // One write of a short line reaches the pipe reader as one chunk.
    auto chunks = agent->stdoutChunks();
    // Guards front() below, which is undefined on an empty list.
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front(), banner(portText)) << "banner was not written in one write";
    EXPECT_EQ(agent->stderrText(), "");
  }
}

// The first two kinds take their port from whoever holds it, so `port` is null there and is not
// read.
struct ListenFailureRow {
  const char* name;
  enum Kind { kHeldByAgent, kHeldBySocket, kInvalid } kind;
  const char* port;  // for kInvalid
};

TEST(Startup, ListenFailureIsLoggedAndExitsWithStatus1) {
  const ListenFailureRow rows[] = {
      {"port held by another agent", ListenFailureRow::kHeldByAgent, nullptr},
      {"port held by another listener", ListenFailureRow::kHeldBySocket, nullptr},
      {"port 99999", ListenFailureRow::kInvalid, "99999"},
      {"port 65536", ListenFailureRow::kInvalid, "65536"},
      {"port 'a b'", ListenFailureRow::kInvalid, "a b"},
      {"unknown service name", ListenFailureRow::kInvalid, "no-such-service-qir"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives until the end of the row, so the first agent keeps its port while the second one tries
    // to bind it.
    std::unique_ptr<Agent> holder;
    int holderFd = -1;
    std::string portText;
    if (row.kind == ListenFailureRow::kHeldByAgent) {
      std::string err;
      AgentOptions ho;
      ho.extraEnv = {kOffsetTz};
      holder = Agent::startOnFreePort(ho, &err);
      ASSERT_TRUE(holder) << err;
      portText = std::to_string(holder->port());
    } else if (row.kind == ListenFailureRow::kHeldBySocket) {
      uint16_t p = pickFreePort();
      ASSERT_NE(p, 0);
      holderFd = bindDualStackWildcard(p);
      ASSERT_GE(holderFd, 0);
      // Listening matters as well as binding: Linux can let two SO_REUSEADDR sockets bind the same
      // port as long as neither is listening.
      ASSERT_EQ(listen(holderFd, 16), 0);
      portText = std::to_string(p);
    } else {
      portText = row.port;
    }

    AgentOptions o;
    o.port = portText;
    o.extraEnv = {kOffsetTz};
    auto agent = Agent::spawn(o);
    ASSERT_TRUE(agent);
    auto st = agent->waitExit(kIoTimeout);
    // Closed only after the wait, so the port is held during the agent's attempt, and before the
    // ASSERT, whose early return would leak the descriptor.
    if (holderFd >= 0) close(holderFd);
    ASSERT_TRUE(st) << "still running; stderr=" << printable(agent->stderrText());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << waitStatusText(st);
    // The banner is expected even though listening fails, so it has to be written before the
    // outcome of the listen is known.
    EXPECT_EQ(agent->stdoutText(), banner(portText));

    std::string rest;
    expectLocalStampedLine(agent->stderrText(), &rest);
    const std::string prefix = "Failed to start server: listen tcp :" + portText + ": ";
    // For an invalid port the wording of the reason is left open: the line must start with, say,
    // "Failed to start server: listen tcp :65536: " and have something after it. A held port has
    // one exact message.
    if (row.kind == ListenFailureRow::kInvalid) {
      EXPECT_EQ(rest.rfind(prefix, 0), 0u) << printable(rest);
      EXPECT_GT(rest.size(), prefix.size()) << "the reason is missing";
    } else {
      EXPECT_EQ(rest, prefix + "bind: Address already in use");
    }
    if (holder) {
      // The first agent is unaffected.
      std::string cerr;
      Conn c = Conn::connect(Family::kV4, holder->port(), &cerr);
      EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), healthy());
      EXPECT_TRUE(holder->running());
      EXPECT_EQ(holder->stderrText(), "");
    }
  }
}

// An unset PORT and an empty one are different environments that must lead to the same default.
struct DefaultPortRow {
  const char* name;
  PortEnv env;
};

// In a network namespace of its own, so that it neither meets nor disturbs
// whatever owns port 8082 on the machine.
TEST(Startup, DefaultPortIs8082) {
  // Declared outside the loop, so both rows share one namespace and bind the same port in turn.
  NetworkNamespace ns;
  if (std::string why = ns.enter(); !why.empty()) GTEST_SKIP() << "no network namespace: " << why;
  ASSERT_EQ(NetworkNamespace::loopbackUp(), "");
  ASSERT_TRUE(portIsFree(8082));
  const DefaultPortRow rows[] = {{"PORT unset", PortEnv::kUnset}, {"PORT empty", PortEnv::kEmpty}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AgentOptions o;
    o.portEnv = row.env;
    o.extraEnv = {kOffsetTz};
    auto agent = Agent::spawn(o);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(waitUntilAccepting(8082, kStartTimeout, agent.get()))
        << "stdout=" << printable(agent->stdoutText()) << " stderr=" << printable(agent->stderrText());
    for (Family f : {Family::kV4, Family::kV6}) {
      SCOPED_TRACE(familyName(f));
      std::string cerr;
      Conn c = Conn::connect(f, 8082, &cerr);
      ASSERT_TRUE(c.ok()) << cerr;
      EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), healthy());
    }
    EXPECT_EQ(agent->stdoutText(), banner("8082"));
    EXPECT_EQ(agent->stderrText(), "");
    auto st = agent->stop(SIGTERM);
    EXPECT_TRUE(endedBySignal(st, SIGTERM)) << waitStatusText(st);
    // Bounded wait for the port to be released before the next row binds it.
    for (int i = 0; i < 500 && !portIsFree(8082); ++i) std::this_thread::sleep_for(10ms);
  }
}

struct SignalRow {
  const char* name;
  int sig;
};

TEST(Signals, EndTheProcessAtOnceBySignal) {
  const SignalRow rows[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AgentOptions o;
    o.extraEnv = {kOffsetTz};
    std::string err;
    auto agent = Agent::startOnFreePort(o, &err);
    ASSERT_TRUE(agent) << err;
    // Open connections (one idle after a request, one mid-request) must not hold it up.
    Conn idle = Conn::connect(Family::kV4, agent->port());
    // A completed exchange proves that the agent has accepted this connection before the signal is
    // sent.
    EXPECT_EQ(exchangeOne(idle, req("GET", "/healthz")), healthy());
    Conn partial = Conn::connect(Family::kV6, agent->port());
    // The header block is cut off inside a field name, so the agent is left waiting for the rest
    // of the request.
    ASSERT_TRUE(partial.sendAll("GET /healthz HTTP/1.1\r\nHo"));
    ASSERT_EQ(kill(agent->pid(), row.sig), 0);
    auto st = agent->waitExit(kIoTimeout);
    ASSERT_TRUE(st) << "did not end within " << kIoTimeout.count() << " ms";
    // The wait status must show death by the signal itself; a handler that exits with a code of
    // its own would fail here.
    EXPECT_TRUE(endedBySignal(st, row.sig)) << waitStatusText(st);
    EXPECT_EQ(agent->stderrText(), "");
    EXPECT_EQ(agent->stdoutText(), banner(std::to_string(agent->port())));
  }
}

// Last field of NSpid in /proc/<pid>/status: the PID inside its namespace.
pid_t innermostPid(pid_t pid) {
  // NSpid lists the PID in each nested namespace, outermost first, so the last number read wins:
  // "NSpid: 4211 1" gives 1. The result is -1 if the file cannot be opened, has no such line, or
  // the line holds no number.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    std::istringstream ls(line.substr(6));
    long v = -1, last = -1;
    while (ls >> v) last = v;
    return static_cast<pid_t>(last);
  }
  return -1;
}

// The kernel drops a signal sent to PID 1 of a namespace when its action is the default one, so
// SIGTERM ends the agent here only if the agent handles it.
TEST(Signals, SigtermEndsAgentRunningAsPid1OfPidNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a new PID namespace";
  {
    // A trial run of a trivial program under the same wrapper tells a machine that forbids new PID
    // namespaces, which skips the test, from an agent that fails.
    AgentOptions probe;
    probe.binary = "/bin/true";
    probe.wrapper = {"unshare", "--pid", "--fork"};
    auto p = Agent::spawn(probe);
    ASSERT_TRUE(p);
    auto st = p->waitExit(kIoTimeout);
    if (!st || !WIFEXITED(*st) || WEXITSTATUS(*st) != 0)
      GTEST_SKIP() << "unshare --pid --fork does not work here: " << waitStatusText(st) << " "
                   << printable(p->stderrText());
  }
  AgentOptions o;
  o.wrapper = {"unshare", "--pid", "--fork"};
  o.extraEnv = {kOffsetTz};
  std::string err;
  auto agent = Agent::startOnFreePort(o, &err);
  ASSERT_TRUE(agent) << err;
  // With the wrapper, agent->pid() is the unshare process, and the agent itself is its forked
  // child.
  auto children = childrenOf(agent->pid());
  ASSERT_EQ(children.size(), 1u) << "expected unshare to have exactly one child";
  const pid_t inner = children.front();
  EXPECT_EQ(innermostPid(inner), 1) << "the agent is not PID 1 in its namespace";

  Conn c = Conn::connect(Family::kV4, agent->port());
  EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), healthy());

  // The signal goes to the agent directly, while waitExit below waits for unshare, which passes on
  // its child's exit status.
  ASSERT_EQ(kill(inner, SIGTERM), 0);
  auto st = agent->waitExit(kIoTimeout);
  ASSERT_TRUE(st) << "SIGTERM did not end the agent running as PID 1";
  // SIGTERM is 15, so the expected exit status is 143: a normal exit, unlike the death by signal
  // expected outside a PID namespace.
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 128 + SIGTERM) << waitStatusText(st);
  EXPECT_EQ(agent->stderrText(), "");
  EXPECT_EQ(agent->stdoutText(), banner(std::to_string(agent->port())));
}

}  // namespace
}  // namespace e2e
