#pragma once

// End-to-end harness: runs the real agent binary as a child process and talks
// to it over real loopback sockets.

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent_version.h"
#include "support/http_answers.h"

namespace e2e {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Generous bounds: sanitizer builds on a loaded 2-core machine are slow.
inline constexpr Ms kIoTimeout = 10s;
inline constexpr Ms kStartTimeout = 10s;

// ---------------------------------------------------------------- agent ----

enum class PortEnv { kSet, kUnset, kEmpty };

struct AgentOptions {
  std::string binary;                 // defaults to the qir-agent binary
  PortEnv portEnv = PortEnv::kSet;
  std::string port;                   // PORT value when portEnv == kSet
  std::vector<std::string> args;      // extra argv after the program name
  std::vector<std::string> extraEnv;  // "NAME=value" entries added to the env
  std::optional<rlim_t> nofile;       // RLIMIT_NOFILE for the child (soft and hard)
  std::optional<rlim_t> nofileHard;   // with nofile: a hard limit above that soft one
  std::vector<std::string> wrapper;   // e.g. {"unshare", "--pid", "--fork"}
  std::optional<int> cpu;             // pin the child to this CPU (one event loop)
};

class Agent {
 public:
  // Spawns the process; does not wait for it to listen.
  static std::unique_ptr<Agent> spawn(AgentOptions opts);
  // Picks a free port, spawns, waits until the port accepts connections.
  // Retries with another port if the agent fails to bind (port race).
  // Returns nullptr and fills *error when it never came up.
  static std::unique_ptr<Agent> startOnFreePort(AgentOptions opts, std::string* error);

  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

  std::string stdoutText();
  std::string stderrText();
  // The chunks the stdout pipe delivered, one per read(2).
  std::vector<std::string> stdoutChunks();

  // Waits (bounded) until pred(stderr text) holds; returns whether it did.
  bool waitForStderr(const std::function<bool(const std::string&)>& pred, Ms timeout);

  // True while the child has not exited.
  bool running();
  // Waits up to timeout for exit; returns the raw wait status.
  std::optional<int> waitExit(Ms timeout);
  // Sends sig and waits for exit; falls back to SIGKILL after the timeout.
  std::optional<int> stop(int sig, Ms timeout = kIoTimeout);

 private:
  Agent() = default;
  void readerLoop();

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int outFd_ = -1;
  int errFd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::atomic<bool> stopReader_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::vector<std::string> outChunks_;
};

std::string agentBinary();
std::string oddVersionBinary();

// A port that is currently free on both 127.0.0.1 and ::1 (0 on failure).
uint16_t pickFreePort();
// A TCP socket bound to [::] (dual-stack) at the port, or -1.
int bindDualStackWildcard(uint16_t port);
// Whether nothing listens on the port on 0.0.0.0/[::] right now.
bool portIsFree(uint16_t port);
// Polls until a TCP connect to 127.0.0.1:port succeeds (bounded); gives up
// early when `agent` (if given) exits.
bool waitUntilAccepting(uint16_t port, Ms timeout, Agent* agent = nullptr);
// TCP ports on which the process holds listening sockets (from /proc).
std::vector<uint16_t> listeningPortsOf(pid_t pid);
// Host PIDs of the direct children of pid (from /proc).
std::vector<pid_t> childrenOf(pid_t pid);

// -------------------------------------------------------------- clients ----

enum class Family { kV4, kV6 };
const char* familyName(Family f);

struct ReadResult {
  std::string data;
  bool eof = false;       // orderly close seen
  bool reset = false;     // ECONNRESET seen
  bool timedOut = false;  // neither within the timeout
  int error = 0;          // other errno
};

class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  ~Conn();

  // Connects to the agent's port over the given loopback family.
  static Conn connect(Family family, uint16_t port, std::string* error = nullptr,
                      Ms timeout = kIoTimeout);

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // This end's port (0 when not connected).
  uint16_t localPort() const;

  // Sends every byte (bounded); false on error or timeout.
  bool sendAll(std::string_view data, Ms timeout = kIoTimeout, int* err = nullptr);
  // Reads until the peer closes (or resets) or the timeout passes.
  ReadResult readUntilClose(Ms timeout = kIoTimeout);
  // Reads whatever arrives within the window, without waiting for close.
  ReadResult readFor(Ms window);
  // Reads exactly one answer (Content-Length or chunked body; none after HEAD).
  std::optional<test_support::Answer> readResponse(bool headRequest = false, std::string* error = nullptr,
                                       Ms timeout = kIoTimeout);
  // True when nothing arrives and the peer does not close within the window.
  bool staysOpenFor(Ms window);

  void shutdownWrite();
  // Closes with SO_LINGER 0 so the kernel sends RST.
  void reset();
  void close();

 private:
  // Appends to buf_; returns >0 bytes, 0 on EOF, -1 on timeout, -2 on error.
  int fill(std::chrono::steady_clock::time_point deadline, int* err);

  int fd_ = -1;
  std::string buf_;
};

// The kernel's view of one TCP socket of this network namespace (sock_diag).
struct SocketInfo {
  uint8_t state = 0;           // TCP_ESTABLISHED, ...
  uint8_t timer = 0;           // 0 none, 1 retransmit, 2 keepalive, 3 TIME_WAIT, 4 window probe
  uint32_t sendQueued = 0;     // bytes held for sending, kernel overhead included (ss: w)
  uint32_t sendBuffer = 0;     // the send buffer's size (ss: tb)
  uint32_t receiveQueued = 0;  // bytes received and not yet read, with overhead (ss: r)
};
// The TCP socket, of either family, whose own port is `localPort` and whose
// peer's is `peerPort`; nothing when there is none.
std::optional<SocketInfo> findTcpSocket(uint16_t localPort, uint16_t peerPort);

// Puts the calling thread (and the processes it starts from it) in a new
// network namespace; the namespace goes once its last process and socket
// have, and the thread goes back to its own when this is destroyed. A test
// that must bind a fixed port runs there, where nothing else can own it.
class NetworkNamespace {
 public:
  NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;
  ~NetworkNamespace();
  // Empty when entered; else why it could not be made.
  std::string enter();
  // Brings up the namespace's loopback (127.0.0.1 and ::1); empty on success.
  static std::string loopbackUp();

 private:
  int original_;
  bool entered_ = false;
};

// Reads one answer from the front of buf with the tests' strict reader
// (support/http_answers.h). Returns the number of bytes used, 0 if more bytes
// are needed, or -1 (with *error) when malformed.
long parseResponse(std::string_view buf, bool headRequest, test_support::Answer* out, std::string* error);

// ------------------------------------------------------------- answers ----

using test_support::isHttpDate;
using test_support::normaliseDate;

// The version the agent under test was built with (from the build).
inline constexpr std::string_view kAgentVersion = QIR_AGENT_VERSION;

extern const std::string kHealthyBody;  // for kAgentVersion, JSON-escaped

std::string healthyBodyFor(std::string_view versionJsonEscaped);
// The full 200 answer; `extra` headers (each ending in CRLF) go last.
std::string healthy(std::string_view extra = "");
std::string healthyHead(std::string_view extra = "");
std::string notFound(std::string_view extra = "");
std::string notFoundHead(std::string_view extra = "");
std::string moved(std::string_view location);
std::string errorAnswer(int status);

// A simple request: "<method> <target> HTTP/1.1\r\nHost: a\r\n<extra>\r\n".
std::string req(std::string_view method, std::string_view target, std::string_view extra = "",
                std::string_view version = "HTTP/1.1");

// Splits a log line "YYYY/MM/DD HH:MM:SS <rest>" (no newline) into its
// stamp and the rest; false when the stamp is malformed.
bool splitLogStamp(std::string_view line, std::tm* stamp, std::string* rest);

// Makes C-escaped, printable text of bytes for failure messages.
std::string printable(std::string_view s, size_t max = 2000);

// Runs fn on a thread; join() waits for it. Used to send while reading.
class Background {
 public:
  explicit Background(std::function<void()> fn) : t_(std::move(fn)) {}
  ~Background() { join(); }
  void join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

// Sends `request` from another thread while reading until the agent closes,
// for an answer that comes before the agent has read the whole request.
inline ReadResult sendWhileReadingUntilClose(Conn& c, std::string_view request, Ms timeout) {
  Background sender([&] { c.sendAll(request, timeout); });
  ReadResult r = c.readUntilClose(timeout);
  sender.join();
  return r;
}

}  // namespace e2e
