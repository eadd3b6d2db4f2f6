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

namespace e2e {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Generous bounds: sanitizer builds on a loaded 2-core machine are slow.
inline constexpr Ms kIoTimeout = 10s;
inline constexpr Ms kStartTimeout = 10s;

// ---------------------------------------------------------------- agent ----

enum class PortEnv { kSet, kUnset, kEmpty };

struct AgentOptions {
  std::string binary;                   // defaults to the qir-agent binary
  PortEnv port_env = PortEnv::kSet;
  std::string port;                     // PORT value when port_env == kSet
  std::vector<std::string> args;        // extra argv after the program name
  std::vector<std::string> extra_env;   // "NAME=value" entries added to the env
  std::optional<rlim_t> nofile;         // RLIMIT_NOFILE for the child (soft and hard)
  std::optional<rlim_t> nofile_hard;    // with nofile: a hard limit above that soft one
  std::vector<std::string> wrapper;     // e.g. {"unshare", "--pid", "--fork"}
  std::optional<int> cpu;               // pin the child to this CPU (one event loop)
};

class Agent {
 public:
  // Spawns the process; does not wait for it to listen.
  static std::unique_ptr<Agent> Spawn(AgentOptions opts);
  // Picks a free port, spawns, waits until the port accepts connections.
  // Retries with another port if the agent fails to bind (port race).
  // Returns nullptr and fills *error when it never came up.
  static std::unique_ptr<Agent> StartOnFreePort(AgentOptions opts, std::string* error);

  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

  std::string Stdout();
  std::string Stderr();
  // The chunks the stdout pipe delivered, one per read(2).
  std::vector<std::string> StdoutChunks();

  // Waits (bounded) until pred(stderr text) holds; returns whether it did.
  bool WaitForStderr(const std::function<bool(const std::string&)>& pred, Ms timeout);

  // True while the child has not exited.
  bool Running();
  // Waits up to timeout for exit; returns the raw wait status.
  std::optional<int> WaitExit(Ms timeout);
  // Sends sig and waits for exit; falls back to SIGKILL after the timeout.
  std::optional<int> Stop(int sig, Ms timeout = kIoTimeout);

 private:
  Agent() = default;
  void ReaderLoop();

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::atomic<bool> stop_reader_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::vector<std::string> out_chunks_;
};

std::string AgentBinary();
std::string OddVersionBinary();

// A port that is currently free on both 127.0.0.1 and ::1 (0 on failure).
uint16_t PickFreePort();
// A TCP socket bound to [::] (dual-stack) at the port, or -1.
int BindDualStackWildcard(uint16_t port);
// Whether nothing listens on the port on 0.0.0.0/[::] right now.
bool PortIsFree(uint16_t port);
// Polls until a TCP connect to 127.0.0.1:port succeeds (bounded); gives up
// early when `agent` (if given) exits.
bool WaitUntilAccepting(uint16_t port, Ms timeout, Agent* agent = nullptr);
// TCP ports on which the process holds listening sockets (from /proc).
std::vector<uint16_t> ListeningPortsOf(pid_t pid);
// Host PIDs of the direct children of pid (from /proc).
std::vector<pid_t> ChildrenOf(pid_t pid);

// -------------------------------------------------------------- clients ----

enum class Family { kV4, kV6 };
const char* FamilyName(Family f);

struct Response {
  std::string raw;          // every byte of this answer
  std::string status_line;  // without CRLF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;         // de-chunked
  std::optional<std::string> Header(std::string_view name) const;  // first match, case-insensitive
  size_t HeaderCount(std::string_view name) const;
};

struct ReadResult {
  std::string data;
  bool eof = false;        // orderly close seen
  bool reset = false;      // ECONNRESET seen
  bool timed_out = false;  // neither within the timeout
  int error = 0;           // other errno
};

class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  ~Conn();

  // Connects to the agent's port over the given loopback family.
  static Conn Connect(Family family, uint16_t port, std::string* error = nullptr,
                      Ms timeout = kIoTimeout);

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // This end's port (0 when not connected).
  uint16_t LocalPort() const;

  // Sends every byte (bounded); false on error or timeout.
  bool SendAll(std::string_view data, Ms timeout = kIoTimeout, int* err = nullptr);
  // Reads until the peer closes (or resets) or the timeout passes.
  ReadResult ReadUntilClose(Ms timeout = kIoTimeout);
  // Reads whatever arrives within the window, without waiting for close.
  ReadResult ReadFor(Ms window);
  // Reads exactly one answer (Content-Length or chunked body; none after HEAD).
  std::optional<Response> ReadResponse(bool head_request = false, std::string* error = nullptr,
                                       Ms timeout = kIoTimeout);
  // True when nothing arrives and the peer does not close within the window.
  bool StaysOpenFor(Ms window);

  void ShutdownWrite();
  // Closes with SO_LINGER 0 so the kernel sends RST.
  void Reset();
  void Close();

 private:
  // Appends to buf_; returns >0 bytes, 0 on EOF, -1 on timeout, -2 on error.
  int Fill(std::chrono::steady_clock::time_point deadline, int* err);

  int fd_ = -1;
  std::string buf_;
};

// The kernel's view of one TCP socket of this network namespace (sock_diag).
struct SocketInfo {
  uint8_t state = 0;            // TCP_ESTABLISHED, ...
  uint8_t timer = 0;            // 0 none, 1 retransmit, 2 keepalive, 3 TIME_WAIT, 4 window probe
  uint32_t send_queued = 0;     // bytes held for sending, kernel overhead included (ss: w)
  uint32_t send_buffer = 0;     // the send buffer's size (ss: tb)
  uint32_t receive_queued = 0;  // bytes received and not yet read, with overhead (ss: r)
};
// The TCP socket, of either family, whose own port is `local_port` and whose
// peer's is `peer_port`; nothing when there is none.
std::optional<SocketInfo> FindTcpSocket(uint16_t local_port, uint16_t peer_port);

// Reads one answer from the front of buf with the tests' strict reader
// (support/http_answers.h). Returns the number of bytes used, 0 if more bytes
// are needed, or -1 (with *error) when malformed.
long ParseResponse(std::string_view buf, bool head_request, Response* out, std::string* error);

// ------------------------------------------------------------- answers ----

// Replaces each IMF-fixdate Date value with "<d>"; a malformed one is left
// as is so that byte comparisons show it (test_support::normaliseDate).
std::string NormalizeDate(std::string_view raw);
bool IsImfFixdate(std::string_view v);

// The version the agent under test was built with (from the build).
inline constexpr std::string_view kAgentVersion = QIR_AGENT_VERSION;

extern const std::string kHealthyBody;  // for kAgentVersion

std::string HealthyBodyFor(std::string_view version_json_escaped);
// The full 200 answer; `extra` headers (each ending in CRLF) go last.
std::string Healthy(std::string_view extra = "");
std::string HealthyHead(std::string_view extra = "");
std::string NotFound(std::string_view extra = "");
std::string NotFoundHead(std::string_view extra = "");
std::string Moved(std::string_view location);
std::string ErrorAnswer(int status);

// A simple request: "<method> <target> HTTP/1.1\r\nHost: a\r\n<extra>\r\n".
std::string Req(std::string_view method, std::string_view target, std::string_view extra = "",
                std::string_view version = "HTTP/1.1");

// Splits a log line "YYYY/MM/DD HH:MM:SS <rest>" (no newline) into its
// stamp and the rest; false when the stamp is malformed.
bool SplitLogStamp(std::string_view line, std::tm* stamp, std::string* rest);

// Makes C-escaped, printable text of bytes for failure messages.
std::string Printable(std::string_view s, size_t max = 2000);

// Runs fn on a thread; Join() waits for it. Used to send while reading.
class Background {
 public:
  explicit Background(std::function<void()> fn) : t_(std::move(fn)) {}
  ~Background() { Join(); }
  void Join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

// Sends `request` from another thread while reading until the agent closes,
// for an answer that comes before the agent has read the whole request.
inline ReadResult SendWhileReadingUntilClose(Conn& c, std::string_view request, Ms timeout) {
  Background sender([&] { c.SendAll(request, timeout); });
  ReadResult r = c.ReadUntilClose(timeout);
  sender.Join();
  return r;
}

}  // namespace e2e
