/*
 * Checks the service manager client against a real Unix datagram socket, and the parsing of the
 * watchdog interval against a table. A fake manager binds a name first, then the client opens that
 * name and sends states, which the test reads back from the fake's end. The order matters because
 * opening connects, and connecting fails when nobody has bound the name. The error cases therefore
 * bind nothing and compare the whole message.
 */
#include "http/service_manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// The service manager's end: a datagram socket bound to a path or an
// abstract name, as systemd binds /run/systemd/notify.
class FakeManager {
 public:
  // `name` as $NOTIFY_SOCKET would give it ('@' for the abstract namespace).
  explicit FakeManager(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name must fit sun_path, as nothing here checks its length.
    std::memcpy(addr.sun_path, name.data(), name.size());
    const bool abstract = name[0] == '@';
    if (abstract) addr.sun_path[0] = '\0';
    // A socket file left at this path would make bind fail with "Address already in use".
    if (!abstract) ::unlink(name.c_str());
    // A path counts its terminating NUL, an abstract name must not: there a trailing NUL would be
    // part of the name, and the client's connect would miss it. So "/ab" adds 4 bytes to the
    // offset and "@ab" adds 3.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  }
  ~FakeManager() {
    ::close(fd_);
    if (name_[0] != '@') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram within a second; "<none>" if none came.
  std::string receive() {
    pollfd p{fd_, POLLIN, 0};
    // The socket blocks, so without this wait a state that was never sent would hang the test in
    // recv.
    if (::poll(&p, 1, 1000) != 1) return "<none>";
    char buf[256];
    // One recv takes one whole datagram, so two states can't run together; past 256 bytes the rest
    // would be cut off.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// The pid keeps test processes running side by side apart, the counter the calls within one
// process. `kind` comes first, so a leading '@' still selects the abstract namespace.
std::string uniqueName(const char* kind) {
  static int n = 0;
  return std::string(kind) + "qir-agent-unit-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

TEST(ServiceManager, SendsEachStateAsOneDatagram) {
  struct Row {
    const char* name;
    std::string socketName;
  } rows[] = {
      {"abstract name", uniqueName("@")},
      {"path name", ::testing::TempDir() + uniqueName("")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeManager fake(row.socketName);
    ASSERT_TRUE(fake.bound()) << row.socketName;
    http::ServiceManager manager;
    const http::Error opened = manager.open(row.socketName.c_str());
    ASSERT_FALSE(opened) << opened.message();
    EXPECT_TRUE(manager.enabled());
    // An error converts to true, so false here means sent. Both states go out before either is
    // read, which shows they stay separate and in order.
    EXPECT_FALSE(manager.notify("READY=1"));
    EXPECT_FALSE(manager.notify("WATCHDOG=1"));
    EXPECT_EQ(fake.receive(), "READY=1");
    EXPECT_EQ(fake.receive(), "WATCHDOG=1");
  }
}

TEST(ServiceManager, NoSocketNamedMeansNoManager) {
  const char* rows[] = {nullptr, ""};
  for (const char* name : rows) {
    SCOPED_TRACE(name == nullptr ? "unset" : "empty");
    http::ServiceManager manager;
    EXPECT_FALSE(manager.open(name));
    EXPECT_FALSE(manager.enabled());
    EXPECT_FALSE(manager.notify("READY=1"));  // nothing to send it to, and no error
  }
}

TEST(ServiceManager, ErrorsNameTheCallAndTheSocket) {
  const std::string missing = ::testing::TempDir() + uniqueName("missing-");
  // 109 characters, one more than the 108 bytes of sun_path even before a NUL.
  const std::string tooLong = "/" + std::string(108, 'x');
  const std::string abstractMissing = uniqueName("@missing-");
  struct Row {
    const char* name;
    std::string socketName;
    std::string want;
  } rows[] = {
      {"path that does not exist", missing,
       "notify unixgram " + missing + ": connect: No such file or directory"},
      {"abstract name nobody bound", abstractMissing,
       "notify unixgram " + abstractMissing + ": connect: Connection refused"},
      {"path longer than sun_path", tooLong, "notify unixgram " + tooLong + ": connect: File name too long"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    http::ServiceManager manager;
    // The wording after "connect: " is the system's text for the errno, so it is compared exactly.
    EXPECT_EQ(manager.open(row.socketName.c_str()).message(), row.want);
    EXPECT_FALSE(manager.enabled());
  }
}

TEST(ServiceManager, ALongestAbstractNameFits) {
  // An abstract name has no terminating NUL: all 108 bytes of sun_path are its.
  std::string name = "@" + std::to_string(::getpid()) + "-";
  // Pads to exactly 108 bytes: with pid 4242 the prefix "@4242-" takes 6, leaving 102.
  name += std::string(sizeof(sockaddr_un::sun_path) - name.size(), 'a');
  FakeManager fake(name);
  ASSERT_TRUE(fake.bound());
  http::ServiceManager manager;
  const http::Error opened = manager.open(name.c_str());
  ASSERT_FALSE(opened) << opened.message();
  EXPECT_FALSE(manager.notify("READY=1"));
  EXPECT_EQ(fake.receive(), "READY=1");
}

TEST(WatchdogInterval, Table) {
  using std::chrono::microseconds;
  // The pid is passed in, so the rows can use fixed numbers whatever process runs them.
  const pid_t self = 4242;
  struct Row {
    const char* name;
    const char* usec;
    const char* pid;
    // No value means no watchdog. The last row is 365 days in microseconds plus one, just over the
    // limit.
    std::optional<microseconds> want;
  } rows[] = {
      {"interval, no pid", "10000000", nullptr, microseconds(10000000)},
      {"interval for this pid", "2000000", "4242", microseconds(2000000)},
      {"interval for another pid", "2000000", "4243", std::nullopt},
      {"pid not a number", "2000000", "42x", std::nullopt},
      {"unset", nullptr, nullptr, std::nullopt},
      {"empty", "", nullptr, std::nullopt},
      {"zero", "0", nullptr, std::nullopt},
      {"negative", "-5", nullptr, std::nullopt},
      {"trailing text", "100s", nullptr, std::nullopt},
      {"overflow", "99999999999999999999999", nullptr, std::nullopt},
      {"beyond a year", "31536000000001", nullptr, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(http::watchdogInterval(row.usec, row.pid, self), row.want);
  }
}

}  // namespace
