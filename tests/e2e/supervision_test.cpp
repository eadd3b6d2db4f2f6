// Supervision: readiness and watchdog pings to a service manager's socket,
// and a loop that stops coming round ending the agent; the fatal line's
// journal priority.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "agent_test.h"
#include "loop_stall.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;


// The AF_UNIX sockets the process holds (its socket descriptors that the
// kernel lists in /proc/net/unix).
size_t unixSocketsOf(pid_t pid) {
  // The table lists the AF_UNIX sockets of the process's whole network namespace, whoever holds
  // them, so its rows alone say nothing about this process. The inodes are collected first and
  // then matched against the process's own descriptors.
  std::set<std::string> unixInodes;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/unix");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string f, inode;
    // Skips six columns so that the next extraction yields the seventh, the inode. A line with
    // fewer columns leaves the stream failed, and the extraction below then adds nothing.
    for (int i = 0; i < 6 && fields >> f; ++i) {  // Num RefCount Protocol Flags Type St
    }
    if (fields >> inode) unixInodes.insert(inode);  // Inode
  }
  size_t n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  // Probes descriptors 0 to 63 by number; one that is not open makes readlink fail and is skipped.
  // A socket on a higher descriptor would not be counted.
  for (int fd = 0; fd < 64; ++fd) {
    char target[128];
    // readlink does not terminate what it writes, so the string below is built from the returned
    // length.
    const ssize_t len = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    const std::string link(target, static_cast<size_t>(len));
    // A socket's link reads like "socket:[12345]", 14 characters: the inode starts at 8 and is 14
    // - 9 = 5 long, which leaves out the closing bracket. TCP and other sockets have the same
    // form, and only the inode set tells them apart.
    if (link.rfind("socket:[", 0) == 0 && unixInodes.count(link.substr(8, link.size() - 9))) ++n;
  }
  return n;
}

struct PingRow {
  const char* name;
  NotifySocket::Kind kind;
  // Added to the agent's environment beside the manager's own variable, which each row gets.
  std::vector<std::string> env;
  bool pings;
};

TEST(Supervision, ReadyOnceListeningThenWatchdogPings) {
  // The third row sets the same interval as the first but names process 1, which the agent is not,
  // so the interval must be ignored while READY=1 is still sent.
  const PingRow rows[] = {
      {"abstract socket, 2 s watchdog", NotifySocket::kAbstract, {"WATCHDOG_USEC=2000000"}, true},
      {"path socket, 2 s watchdog", NotifySocket::kPath, {"WATCHDOG_USEC=2000000"}, true},
      {"watchdog meant for another process", NotifySocket::kAbstract,
       {"WATCHDOG_USEC=2000000", "WATCHDOG_PID=1"}, false},
      {"no watchdog asked for", NotifySocket::kPath, {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Created before the agent is spawned: its address goes into the agent's environment, and the
    // socket has to exist when the agent connects to it.
    NotifySocket manager(row.kind);
    ASSERT_TRUE(manager.ok()) << manager.name();
    AgentOptions o;
    o.port = std::to_string(pickFreePort());
    o.extraEnv = row.env;
    o.extraEnv.push_back(manager.env());
    auto agent = Agent::spawn(o);
    ASSERT_TRUE(agent);
    const auto ready = manager.receive(kStartTimeout);
    // A timeout turns into the text "<nothing>", so a failure shows what was missing beside the
    // agent's stderr.
    ASSERT_EQ(ready.value_or("<nothing>"), "READY=1") << printable(agent->stderrText());
    // Ready means listening: the first connection attempt is accepted.
    std::string err;
    Conn c = Conn::connect(Family::kV4, static_cast<uint16_t>(std::stoi(o.port)), &err, 2s);
    ASSERT_TRUE(c.ok()) << "not listening once ready: " << err;
    EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), healthy());

    // A 2 s watchdog: a ping at least every second, none when none is asked for.
    int pings = 0;
    // With pings at most 1 s apart, 2.5 s has room for two and half a second to spare.
    const auto until = Clock::now() + 2500ms;
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<Ms>(until - Clock::now());
      // The time left can round down to 0 ms, or go negative if the clock passes the end after the
      // loop's test, so the wait is held to at least 1 ms.
      const auto message = manager.receive(std::max(left, Ms(1)));
      if (!message) continue;
      EXPECT_EQ(*message, "WATCHDOG=1");
      ++pings;
    }
    if (row.pings) {
      EXPECT_GE(pings, 2);
      // The upper bound, one ping per 125 ms on average, catches an agent that pings without
      // pause.
      EXPECT_LE(pings, 20);
    } else {
      EXPECT_EQ(pings, 0);
    }
    // Shows that a row without pings is quiet by choice, not because the agent has ended.
    EXPECT_TRUE(agent->running());
    EXPECT_EQ(agent->stderrText(), "");
  }
}

TEST(Supervision, NoReadinessWhenThePortIsTaken) {
  const uint16_t port = pickFreePort();
  // The holder also listens: where both sockets set SO_REUSEADDR, Linux refuses the second bind
  // only if the first is listening.
  const int holder = bindDualStackWildcard(port);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(listen(holder, 8), 0);
  NotifySocket manager(NotifySocket::kAbstract);
  ASSERT_TRUE(manager.ok());
  AgentOptions o;
  o.port = std::to_string(port);
  // The watchdog is asked for too, so the last check would catch an early ping as well as an early
  // READY=1.
  o.extraEnv = {manager.env(), "WATCHDOG_USEC=2000000"};
  auto agent = Agent::spawn(o);
  ASSERT_TRUE(agent);
  const auto st = agent->waitExit(kStartTimeout);
  EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << waitStatusText(st);
  EXPECT_EQ(fatalRest(agent->stderrText()),
            "Failed to start server: listen tcp :" + o.port + ": bind: Address already in use");
  // The agent has exited by now, so whatever it sent is already queued and a short wait is enough.
  EXPECT_EQ(manager.receive(200ms).value_or("<nothing>"), "<nothing>");
  close(holder);
}

TEST(Supervision, AnUnreachableNotifySocketIsFatalAtStart) {
  const std::string missing = "/tmp/qir-agent-e2e-no-such-socket-" + std::to_string(getpid());
  // 125 characters, more than the 108 bytes Linux has for a path in a Unix socket address. The
  // failure comes from the length, not from the file being absent.
  const std::string tooLong = "/tmp/" + std::string(120, 'x');
  struct Row {
    const char* name;
    std::string socket;
    std::string reason;
  } rows[] = {
      {"path that does not exist", missing, "connect: No such file or directory"},
      {"path too long for a socket address", tooLong, "connect: File name too long"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AgentOptions o;
    o.port = std::to_string(pickFreePort());
    o.extraEnv = {"NOTIFY_SOCKET=" + row.socket};
    auto agent = Agent::spawn(o);
    ASSERT_TRUE(agent);
    const auto st = agent->waitExit(kStartTimeout);
    EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << waitStatusText(st);
    // The banner is expected even though the start fails, so it has to be printed before the
    // notify socket's failure ends the agent.
    EXPECT_EQ(agent->stdoutText(), banner(o.port));
    EXPECT_EQ(fatalRest(agent->stderrText()),
              "Failed to start server: notify unixgram " + row.socket + ": " + row.reason);
  }
}

TEST(Supervision, NoServiceManagerNoUnixSocket) {
  struct Row {
    const char* name;
    bool withManager;
    size_t sockets;
  } rows[] = {{"NOTIFY_SOCKET unset", false, 0}, {"NOTIFY_SOCKET set", true, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The socket exists in both rows; in the first the agent is simply not told of it, so a
    // message there would mean it found the address some other way.
    NotifySocket manager(NotifySocket::kAbstract);
    ASSERT_TRUE(manager.ok());
    AgentOptions o;
    if (row.withManager) o.extraEnv = {manager.env()};
    std::string err;
    auto agent = Agent::startOnFreePort(o, &err);
    ASSERT_TRUE(agent) << err;
    EXPECT_EQ(unixSocketsOf(agent->pid()), row.sockets);
    // Silence can only be shown by waiting, so the row that expects none gets a short limit
    // instead of the full start timeout.
    EXPECT_EQ(manager.receive(row.withManager ? kStartTimeout : 300ms).value_or("<nothing>"),
              row.withManager ? "READY=1" : "<nothing>");
  }
}

TEST(Journal, TheFatalLineCarriesErrPriorityOnlyWhenStderrIsTheJournal) {
  // journalStream is shell text that the wrapper's sh expands. Inside $(...) descriptor 2 is still
  // the stderr the agent will inherit, whereas descriptor 1 is the substitution's own pipe, which
  // makes it a different file. stat needs -L to follow the /proc link to the file itself.
  struct Row {
    const char* name;
    // Sets JOURNAL_STREAM before the agent starts, as systemd does.
    std::string journalStream;
    std::string prefix;
  } rows[] = {
      {"stderr is the stream named", "$(stat -L -c %d:%i /proc/self/fd/2)", "<3>"},
      {"another file is named", "$(stat -L -c %d:%i /proc/self/fd/1)", ""},
      {"not set", "", ""},
  };
  // One listener holds the port through all rows, so each agent ends with the same known fatal
  // line and only the prefix differs.
  const uint16_t port = pickFreePort();
  const int holder = bindDualStackWildcard(port);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(listen(holder, 8), 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AgentOptions o;
    o.port = std::to_string(port);
    const std::string set = row.journalStream.empty() ? "" : "JOURNAL_STREAM=" + row.journalStream + "; export JOURNAL_STREAM; ";
    // sh -c takes the argument after the script as $0, here the program to run. exec replaces the
    // shell, so the agent keeps its process and stderr, and the exit status is the agent's own.
    o.wrapper = {"/bin/sh", "-c", set + "exec \"$0\""};
    auto agent = Agent::spawn(o);
    ASSERT_TRUE(agent);
    const auto st = agent->waitExit(kStartTimeout);
    EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << waitStatusText(st);
    const std::string text = agent->stderrText();
    // Must stop the test on a mismatch: the substr below throws if the text is shorter than the
    // prefix. An empty prefix passes here with any text, so for those rows the comparison below
    // has to do the work.
    ASSERT_EQ(text.substr(0, row.prefix.size()), row.prefix) << printable(text);
    // The text after the prefix is the line as ever.
    EXPECT_EQ(fatalRest(text.substr(row.prefix.size())),
              "Failed to start server: listen tcp :" + o.port + ": bind: Address already in use");
  }
  close(holder);
}

}  // namespace
}  // namespace e2e
