#include "http/confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "support/case_name.h"

// What an attacker who had taken over the serving process would try, each in
// a child that first confines itself as the agent does, and how each is
// refused: the filter's SIGSYS (one log line naming the call, then the
// process ends by SIGSYS), or Landlock's EACCES for a read-only open outside
// /proc/self and /sys/fs/cgroup. A few rows are what serving still does, so
// that a filter refusing everything could not pass.

namespace {

using namespace std::chrono_literals;

enum class Outcome {
  kAllowed,      // the attempt returns 0
  kRefused,      // SIGSYS from the filter, after its log line naming `call`
  kNotReadable,  // EACCES from Landlock
};

struct Attempt {
  std::string name;
  Outcome outcome;
  long call;  // for kRefused: the call the log line names
  // Made before confinement (a socket, say); its result goes to attempt().
  int (*setUp)();
  // After confinement: 0 on success, else an errno.
  int (*attempt)(int prepared);
  bool needsLandlock = false;
  bool (*available)() = nullptr;  // where the platform may lack what the row tries
  bool underSanitizers = true;     // false: the sanitizers' runtime makes calls of its own here
};

int none() { return -1; }

int errnoOf(long result) { return result >= 0 ? 0 : errno; }

int openFor(const char* path, int flags) {
  const int fd = ::open(path, flags, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int parent() { return static_cast<int>(::getppid()); }

int tcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A page to try making executable.
void* page() { return ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }

#if defined(__x86_64__)
long i386Getpid() {
  long r;
  __asm__ volatile("int $0x80" : "=a"(r) : "a"(20L) : "memory");  // getpid, i386 numbering
  return r;
}

// int 0x80 works where the kernel emulates i386 (ia32_emulation).
bool i386Available() {
  const pid_t child = ::fork();
  if (child == 0) {
    i386Getpid();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

const Attempt kAttempts[] = {
    // What serving still does.
    {"read its own proc entries", Outcome::kAllowed, 0, none,
     [](int) { return openFor("/proc/self/status", O_RDONLY | O_CLOEXEC); }},
    {"read the cgroup hierarchy", Outcome::kAllowed, 0, none,
     [](int) { return openFor("/sys/fs/cgroup", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }},
    {"start a thread", Outcome::kAllowed, 0, none,
     [](int) {
       int ran = 0;
       std::thread([&] { ran = 1; }).join();
       return ran == 1 ? 0 : -1;
     },
     false, nullptr, false},
    {"set a TCP option on an accepted socket", Outcome::kAllowed, 0, tcpSocket,
     [](int fd) {
       int size = 65536;
       return errnoOf(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size));
     }},
    {"name its thread", Outcome::kAllowed, 0, none,
     [](int) { return errnoOf(::prctl(PR_SET_NAME, "qir-loop-0", 0, 0, 0)); }},
    {"any other prctl", Outcome::kRefused, __NR_prctl, none,
     [](int) { return errnoOf(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)); }},
    {"read the descriptor limit", Outcome::kAllowed, 0, none,
     [](int) {
       rlimit limit{};
       return errnoOf(::getrlimit(RLIMIT_NOFILE, &limit));
     }},
    {"allocate and free a large buffer", Outcome::kAllowed, 0, none,
     [](int) {
       void* p = ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       return p == MAP_FAILED ? errno : errnoOf(::munmap(p, 1 << 20));
     }},

    // Files.
    {"open a file for reading", Outcome::kNotReadable, 0, none,
     [](int) { return openFor("/etc/passwd", O_RDONLY | O_CLOEXEC); }, true},
    {"open a file for reading through its root link", Outcome::kNotReadable, 0, none,
     [](int) { return openFor("/proc/self/root/etc/passwd", O_RDONLY | O_CLOEXEC); }, true},
    {"open a file for writing", Outcome::kRefused, __NR_openat, none,
     [](int) { return openFor("/tmp/qir-confinement-test", O_WRONLY | O_CREAT | O_CLOEXEC); }},
    {"open its own proc entry for writing", Outcome::kRefused, __NR_openat, none,
     [](int) { return openFor("/proc/self/oom_score_adj", O_RDWR | O_CLOEXEC); }},
    {"open a file to truncate it", Outcome::kRefused, __NR_openat, none,
     [](int) { return openFor("/proc/self/status", O_RDONLY | O_TRUNC | O_CLOEXEC); }},

    // Programs and processes.
    {"execve /bin/sh", Outcome::kRefused, __NR_execve, none,
     [](int) {
       char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
       return errnoOf(::execve("/bin/sh", argv, environ));
     }},
    {"fork", Outcome::kRefused, __NR_clone, none,
     [](int) {
       const pid_t child = ::fork();
       if (child == 0) ::_exit(0);
       return errnoOf(child);
     }},
    {"ptrace", Outcome::kRefused, __NR_ptrace, none,
     [](int) { return errnoOf(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }},
    {"signal another process", Outcome::kRefused, __NR_kill, parent,
     [](int ppid) { return errnoOf(::kill(ppid, 0)); }},
    {"signal another process's thread", Outcome::kRefused, __NR_tgkill, parent,
     [](int ppid) { return errnoOf(::syscall(SYS_tgkill, ppid, ppid, 0)); }},
    {"replace the SIGSYS handler", Outcome::kRefused, __NR_rt_sigaction, none,
     [](int) {
       struct sigaction ignore {};
       ignore.sa_handler = SIG_IGN;
       return errnoOf(::sigaction(SIGSYS, &ignore, nullptr));
     }},
    {"raise the descriptor limit", Outcome::kRefused, __NR_prlimit64, none,
     [](int) {
       rlimit limit{};
       ::getrlimit(RLIMIT_NOFILE, &limit);
       return errnoOf(::setrlimit(RLIMIT_NOFILE, &limit));
     }},
    {"enter a new user namespace", Outcome::kRefused, __NR_unshare, none,
     [](int) { return errnoOf(::unshare(CLONE_NEWUSER)); }},

    // Sockets.
    {"create an AF_UNIX socket", Outcome::kRefused, __NR_socket, none,
     [](int) { return errnoOf(::socket(AF_UNIX, SOCK_STREAM, 0)); }},
    {"create an AF_INET socket", Outcome::kRefused, __NR_socket, none,
     [](int) { return errnoOf(::socket(AF_INET, SOCK_STREAM, 0)); }},
    {"bind another port", Outcome::kRefused, __NR_bind, tcpSocket,
     [](int fd) {
       const sockaddr_in a = loopback(0);
       return errnoOf(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a));
     }},
    {"listen on another socket", Outcome::kRefused, __NR_listen, tcpSocket,
     [](int fd) { return errnoOf(::listen(fd, 1)); }},
    {"connect out", Outcome::kRefused, __NR_connect, tcpSocket,
     [](int fd) {
       const sockaddr_in a = loopback(9);
       return errnoOf(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a));
     }},
    {"set an IP-level socket option", Outcome::kRefused, __NR_setsockopt, tcpSocket,
     [](int fd) {
       int ttl = 1;
       return errnoOf(::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl));
     }},
    {"ioctl other than the send queue's", Outcome::kRefused, __NR_ioctl, tcpSocket,
     [](int fd) {
       int on = 1;
       return errnoOf(::ioctl(fd, FIONBIO, &on));
     }},

    // Memory.
    {"mprotect with PROT_EXEC", Outcome::kRefused, __NR_mprotect, none,
     [](int) { return errnoOf(::mprotect(page(), 4096, PROT_READ | PROT_EXEC)); }},
    {"mmap with PROT_EXEC", Outcome::kRefused, __NR_mmap, none,
     [](int) {
       void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       return p == MAP_FAILED ? errno : 0;
     }},

    // Other ABIs.
#if defined(__x86_64__)
    {"an x32 system call", Outcome::kRefused, __X32_SYSCALL_BIT | __NR_getpid, none,
     [](int) { return errnoOf(::syscall(__X32_SYSCALL_BIT | __NR_getpid)); }},
    {"an i386 system call", Outcome::kRefused, 20, none,
     [](int) { return errnoOf(i386Getpid()); }, false, i386Available},
#endif
};

// What the child reports of its confinement before it tries.
struct Report {
  bool seccomp;
  int landlockAbi;
  char missing[200];
};

struct Result {
  Report report{};
  int status = 0;      // the child's wait status
  std::string stderrText;
};

std::string readAll(int fd) {
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Whether `line` begins "YYYY/MM/DD HH:MM:SS ", as log lines do.
bool stamped(const std::string& line) {
  const std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  return true;
}

// Runs the attempt in a confined child; bounded: a child still running after
// ten seconds is killed, and the test fails on its status.
std::optional<Result> runConfined(const Attempt& a) {
  int reportPipe[2], errPipe[2];
  if (::pipe2(reportPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::dup2(errPipe[1], STDERR_FILENO);
    const int prepared = a.setUp();
    const http::Confinement c = http::confineThisThread();
    Report r{c.seccomp, c.landlockAbi, {}};
    std::strncpy(r.missing, c.missing.c_str(), sizeof r.missing - 1);
    (void)!::write(reportPipe[1], &r, sizeof r);
    // exit_group itself: a sanitizer's _exit would make calls of its own first.
    ::syscall(SYS_exit_group, c.seccomp ? a.attempt(prepared) : 0);
  }
  ::close(reportPipe[1]);
  ::close(errPipe[1]);
  Result result;
  const bool reported = ::read(reportPipe[0], &result.report, sizeof result.report) ==
                        static_cast<ssize_t>(sizeof result.report);
  ::close(reportPipe[0]);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  result.status = status;
  result.stderrText = readAll(errPipe[0]);
  ::close(errPipe[0]);
  if (!reported) return std::nullopt;
  return result;
}

// The row's name, not its bytes, in gtest's messages.
void PrintTo(const Attempt& a, std::ostream* os) { *os << a.name; }

class Confined : public testing::TestWithParam<Attempt> {};

TEST_P(Confined, IsRefusedTheWayTheDesignChose) {
  const Attempt& a = GetParam();
  if (a.available && !a.available()) GTEST_SKIP() << "this kernel cannot make the call at all";
#ifdef QIR_TEST_SANITIZED
  if (!a.underSanitizers) {
    GTEST_SKIP() << "the sanitizers' runtime gives a new thread an alternate signal stack (sigaltstack), "
                    "a call serving does not make; sanitizer builds leave the agent unconfined";
  }
#endif
  const std::optional<Result> r = runConfined(a);
  ASSERT_TRUE(r) << "the child did not report its confinement";
#ifdef QIR_TEST_UNDER_EMULATION
  // qemu-user refuses seccomp (EINVAL) and has no Landlock: the agent serves
  // unconfined there, as this child does.
  EXPECT_FALSE(r->report.seccomp);
  GTEST_SKIP() << "unconfined under emulation: " << r->report.missing;
#endif
  ASSERT_TRUE(r->report.seccomp) << r->report.missing;
  if (a.needsLandlock && r->report.landlockAbi == 0) {
    GTEST_SKIP() << "no Landlock here (" << r->report.missing << "): the open is the filter's to allow";
  }
  switch (a.outcome) {
    case Outcome::kAllowed:
      EXPECT_TRUE(WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0)
          << "status " << r->status << ", stderr: " << r->stderrText;
      EXPECT_EQ(r->stderrText, "");
      break;
    case Outcome::kNotReadable:
      EXPECT_TRUE(WIFEXITED(r->status) && WEXITSTATUS(r->status) == EACCES)
          << "status " << r->status << ", stderr: " << r->stderrText;
      EXPECT_EQ(r->stderrText, "");
      break;
    case Outcome::kRefused: {
      EXPECT_TRUE(WIFSIGNALED(r->status) && WTERMSIG(r->status) == SIGSYS)
          << "status " << r->status << ", stderr: " << r->stderrText;
      const std::string call = "Confinement: system call " + std::to_string(a.call);
      const std::string& text = r->stderrText;
      EXPECT_TRUE(stamped(text) && (text.substr(20) == call + " refused: not one serving makes\n" ||
                                    text.substr(20) == call + " of another ABI refused: not one serving makes\n"))
          << text;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Attempts, Confined, testing::ValuesIn(kAttempts),
                         [](const testing::TestParamInfo<Attempt>& info) {
                           return test_support::caseName(info.param.name);
                         });

// What the systemd unit is checked against (packaging/check-syscall-filter.sh)
// comes from the same table the filter is built from.
TEST(ConfinementTable, NamesEveryAllowedCallOnce) {
  const std::vector<std::string_view> names = http::allowedSystemCalls();
  EXPECT_GT(names.size(), 30u);
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = i + 1; j < names.size(); ++j) EXPECT_NE(names[i], names[j]);
  }
  for (std::string_view never :
       {"socket", "connect", "bind", "listen", "execve", "ptrace", "clone3", "fork", "kill", "setrlimit"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), never), names.end()) << never;
  }
}

}  // namespace
