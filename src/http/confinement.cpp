#include "confinement.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace http {
namespace {

// ------------------------------------------------------------ the table ----

// How a call's arguments are checked. The filter sees registers, not the
// memory they point to, so only flags, numbers and NULLs can be checked.
enum class Check : uint8_t {
  kNone,         // allowed with any arguments
  kReadOnlyOpen, // openat: flags (argument 2) among kReadOnlyOpenFlags
  kNoExec,       // mmap, mprotect: protection (argument 2) without PROT_EXEC
  kSendQueue,    // ioctl: request (argument 1) SIOCOUTQ
  kSocketLevel,  // setsockopt, getsockopt: level (argument 1) SOL_SOCKET or IPPROTO_TCP
  kThread,       // clone: flags (argument 0) exactly kThreadCloneFlags
  kOwnProcess,   // tgkill: thread group (argument 0) this process
  kReadLimit,    // prlimit64: no new limit (argument 2 NULL)
  kNoSuchCall,   // clone3: refused with ENOSYS, see below
  kThreadSignal, // rt_sigaction: signal (argument 0) one of glibc's own for threads
  kThreadName,   // prctl: option (argument 0) PR_SET_NAME
};

struct Rule {
  long nr;
  const char* name;
  Check check;
};

#define QIR_CALL(name, check) Rule{__NR_##name, #name, Check::check}

// Every system call the agent makes once serving, found with strace -f on
// the release build under the end-to-end tests and the stress run, and the
// few that start-up's code paths can still reach (noted). Hot calls first:
// the kernel caches the verdict of calls allowed whatever their arguments,
// so their place costs nothing, but a checked call walks the list.
constexpr Rule kRules[] = {
    // The event loops.
#ifdef __NR_epoll_wait
    QIR_CALL(epoll_wait, kNone),  // amd64; arm64 has only epoll_pwait
#endif
    QIR_CALL(epoll_pwait, kNone),
    QIR_CALL(epoll_ctl, kNone),
    // Connections: accept, read, write, answer's send queue, close.
    QIR_CALL(accept4, kNone),
    QIR_CALL(read, kNone),
    QIR_CALL(recvfrom, kNone),  // recv()
    QIR_CALL(sendto, kNone),    // send(), MSG_NOSIGNAL; the service manager's notify datagram
    QIR_CALL(sendmsg, kNone),
    QIR_CALL(write, kNone),     // log lines, on standard error
    QIR_CALL(writev, kNone),
    QIR_CALL(close, kNone),
    QIR_CALL(shutdown, kNone),  // lingering close
    QIR_CALL(ioctl, kSendQueue),
    QIR_CALL(getsockopt, kSocketLevel),
    QIR_CALL(setsockopt, kSocketLevel),
    QIR_CALL(getsockname, kNone),
    QIR_CALL(getpeername, kNone),
    // The memory gauge: its cgroup files re-read, and found again after a
    // failed reading (Landlock limits where such opens may look).
    QIR_CALL(pread64, kNone),
    QIR_CALL(openat, kReadOnlyOpen),
    QIR_CALL(lseek, kNone),
    QIR_CALL(fstat, kNone),
    QIR_CALL(newfstatat, kNone),
    // Memory: malloc, malloc_trim, the connection blocks' slabs, thread stacks.
    QIR_CALL(mmap, kNoExec),
    QIR_CALL(munmap, kNone),
    QIR_CALL(mremap, kNone),
    QIR_CALL(mprotect, kNoExec),  // a new arena's heap, a thread's guard page
    QIR_CALL(madvise, kNone),
    QIR_CALL(brk, kNone),
    // Threads and locks: the loops' threads start after confinement.
    QIR_CALL(futex, kNone),
    QIR_CALL(sched_yield, kNone),
    QIR_CALL(clone, kThread),
    QIR_CALL(clone3, kNoSuchCall),
    QIR_CALL(set_robust_list, kNone),
    QIR_CALL(rseq, kNone),
    QIR_CALL(prctl, kThreadName),  // each loop's thread names itself qir-loop-N
    // The first pthread_create sets up glibc's own signals (cancellation,
    // set*id broadcast); no other handler changes once serving, SIGSYS's least.
    QIR_CALL(rt_sigaction, kThreadSignal),
    // glibc's core count, for its arena limit, when Landlock refuses it
    // /sys/devices/system/cpu/online and /proc/stat.
    QIR_CALL(sched_getaffinity, kNone),
    QIR_CALL(exit, kNone),
    QIR_CALL(exit_group, kNone),
    // Time: the Date header and the timers, normally from the vDSO.
    QIR_CALL(clock_gettime, kNone),
    QIR_CALL(gettimeofday, kNone),
    QIR_CALL(clock_nanosleep, kNone),
    QIR_CALL(nanosleep, kNone),
    // Signals: the termination handlers end the process by raising the
    // signal again (raise: the mask, the thread's id, tgkill), as abort does.
    QIR_CALL(rt_sigprocmask, kNone),
    QIR_CALL(rt_sigreturn, kNone),
    QIR_CALL(restart_syscall, kNone),
    QIR_CALL(getpid, kNone),
    QIR_CALL(gettid, kNone),
    QIR_CALL(tgkill, kOwnProcess),
    // The descriptor limit, read.
#ifdef __NR_getrlimit
    QIR_CALL(getrlimit, kNone),
#endif
    QIR_CALL(prlimit64, kReadLimit),
};

#undef QIR_CALL

// Read-only opens: no O_WRONLY or O_RDWR (O_RDONLY is 0), no O_CREAT,
// O_TRUNC, O_APPEND, O_PATH or O_TMPFILE.
constexpr uint32_t kReadOnlyOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW | O_LARGEFILE;

// The flags glibc's pthread_create gives clone: a thread of this process, no
// new process and no new namespace.
constexpr uint32_t kThreadCloneFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                                       CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID |
                                       CLONE_CHILD_CLEARTID;

// glibc's signal for cancellation (SIGCANCEL), and the one after it for
// set*id across threads (SIGSETXID): the kernel's first real-time signals,
// which glibc keeps for itself.
constexpr uint32_t kGlibcCancelSignal = 32;

// ---------------------------------------------------- the seccomp filter ----

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;  // no table for this architecture: no filter
#endif

// One instruction of a rule's block, jumping to the next instruction, to the
// block's "allow" or to its "refuse".
enum Target : uint8_t { kNext, kAllow, kRefuse };
struct Op {
  uint16_t code;
  uint32_t k;
  Target jt = kNext;
  Target jf = kNext;
};

constexpr uint32_t argLow(int i) { return offsetof(seccomp_data, args) + 8 * i; }  // both are little-endian
constexpr uint32_t argHigh(int i) { return argLow(i) + 4; }

Op load(uint32_t offset) { return {BPF_LD | BPF_W | BPF_ABS, offset}; }
Op jumpIfEqual(uint32_t k, Target jt, Target jf) { return {BPF_JMP | BPF_JEQ | BPF_K, k, jt, jf}; }
Op jumpIfAnySet(uint32_t k, Target jt, Target jf) { return {BPF_JMP | BPF_JSET | BPF_K, k, jt, jf}; }

sock_filter statement(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }

// The block that decides one call once its number has matched; it ends in a
// return, so the accumulator still holds the number for the next rule's
// comparison when the block is jumped over.
std::vector<sock_filter> block(const Rule& rule, pid_t pid) {
  std::vector<Op> ops;
  switch (rule.check) {
    case Check::kNone:
      return {statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    case Check::kNoSuchCall:
      // clone3 passes its flags in memory; clone, which glibc falls back to
      // on ENOSYS, passes them in a register the filter can check.
      return {statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA))};
    case Check::kReadOnlyOpen:  // an int: the kernel reads the low half only
      ops = {load(argLow(2)), jumpIfAnySet(~kReadOnlyOpenFlags, kRefuse, kAllow)};
      break;
    case Check::kNoExec:
      ops = {load(argHigh(2)), jumpIfEqual(0, kNext, kRefuse), load(argLow(2)),
             jumpIfAnySet(PROT_EXEC, kRefuse, kAllow)};
      break;
    case Check::kSendQueue:  // an unsigned int
      ops = {load(argLow(1)), jumpIfEqual(SIOCOUTQ, kAllow, kRefuse)};
      break;
    case Check::kThreadName:  // an int
      ops = {load(argLow(0)), jumpIfEqual(PR_SET_NAME, kAllow, kRefuse)};
      break;
    case Check::kSocketLevel:  // an int
      ops = {load(argLow(1)), jumpIfEqual(SOL_SOCKET, kAllow, kNext), jumpIfEqual(IPPROTO_TCP, kAllow, kRefuse)};
      break;
    case Check::kThread:
      ops = {load(argHigh(0)), jumpIfEqual(0, kNext, kRefuse), load(argLow(0)),
             jumpIfEqual(kThreadCloneFlags, kAllow, kRefuse)};
      break;
    case Check::kOwnProcess:  // a pid_t
      ops = {load(argLow(0)), jumpIfEqual(static_cast<uint32_t>(pid), kAllow, kRefuse)};
      break;
    case Check::kThreadSignal:  // SIGRTMIN and SIGRTMIN + 1 as the kernel numbers them, below glibc's SIGRTMIN
      ops = {load(argLow(0)), jumpIfEqual(kGlibcCancelSignal, kAllow, kNext),
             jumpIfEqual(kGlibcCancelSignal + 1, kAllow, kRefuse)};
      break;
    case Check::kReadLimit:
      ops = {load(argLow(2)), jumpIfEqual(0, kNext, kRefuse), load(argHigh(2)), jumpIfEqual(0, kAllow, kRefuse)};
      break;
  }
  const size_t allow = ops.size(), refuse = ops.size() + 1;
  auto offset = [&](size_t from, Target t) -> uint8_t {
    return t == kNext ? 0 : static_cast<uint8_t>((t == kAllow ? allow : refuse) - (from + 1));
  };
  std::vector<sock_filter> out;
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    out.push_back(BPF_CLASS(op.code) == BPF_JMP ? sock_filter BPF_JUMP(op.code, op.k, offset(i, op.jt), offset(i, op.jf))
                                                : statement(op.code, op.k));
  }
  out.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  out.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  return out;
}

std::vector<sock_filter> program(pid_t pid) {
  std::vector<sock_filter> p = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_TRAP),  // another ABI: i386 on amd64, arm32 on arm64
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
      // The x32 ABI has the amd64 audit arch and numbers with this bit set.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1),
      statement(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
#endif
  };
  for (const Rule& rule : kRules) {
    const std::vector<sock_filter> b = block(rule, pid);
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(rule.nr), 0, static_cast<uint8_t>(b.size())));
    p.insert(p.end(), b.begin(), b.end());
  }
  p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  return p;
}

// -------------------------------------------------------- a refused call ----

char* put(char* at, unsigned long value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *at++ = digits[--n];
  return at;
}

char* put(char* at, const char* text) {
  while (*text != '\0') *at++ = *text++;
  return at;
}

// SIGSYS from the filter: one log line, then the end SIGSYS's default action
// gives (a core where the system keeps them), as a seccomp kill would. It
// runs in a thread whose call was refused, which may hold any lock: it
// formats into its own buffer and writes at once, without the logger's lock
// or the allocator. localtime_r takes only the time zone's lock, and no
// thread holds that in a system call.
void refused(int sig, siginfo_t* info, void*) {
  char line[160];
  char* at = line;
  const time_t now = ::time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  at = put(at, static_cast<unsigned long>(t.tm_year + 1900), 4);
  *at++ = '/';
  at = put(at, static_cast<unsigned long>(t.tm_mon + 1), 2);
  *at++ = '/';
  at = put(at, static_cast<unsigned long>(t.tm_mday), 2);
  *at++ = ' ';
  at = put(at, static_cast<unsigned long>(t.tm_hour), 2);
  *at++ = ':';
  at = put(at, static_cast<unsigned long>(t.tm_min), 2);
  *at++ = ':';
  at = put(at, static_cast<unsigned long>(t.tm_sec), 2);
  at = put(at, " Confinement: system call ");
  at = put(at, static_cast<unsigned long>(static_cast<unsigned>(info->si_syscall)), 1);
  if (static_cast<uint32_t>(info->si_arch) != kAuditArch) at = put(at, " of another ABI");
  at = put(at, " refused: not one serving makes\n");
  (void)!::write(STDERR_FILENO, line, static_cast<size_t>(at - line));
  // SA_RESETHAND has restored the default action and SA_NODEFER left the
  // signal unblocked: the raise ends the process now. PID 1 of a namespace
  // is not ended by its own signal; it exits instead.
  if (::getpid() != 1) ::raise(sig);
  ::_exit(128 + sig);
}

bool installRefusalHandler() {
  struct sigaction action {};
  action.sa_sigaction = refused;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGSYS, &action, nullptr) == 0;
}

// Installs the filter, or says why not.
std::string installFilter() {
  if (kAuditArch == 0) return "seccomp: no table for this architecture";
  if (!installRefusalHandler()) return std::string("sigaction: ") + std::strerror(errno);
  std::vector<sock_filter> code = program(::getpid());
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  // TSYNC: a thread already running (there is none when the agent calls
  // this) gets the filter too, or the call fails.
  // No fallback to prctl(PR_SET_SECCOMP) where seccomp() is missing: every
  // kernel with the filters this needs has the call (3.17), and valgrind,
  // which does not know it, would pass the prctl on and be filtered itself.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0) return "";
  return std::string("seccomp: ") + std::strerror(errno);
}

// -------------------------------------------------------------- Landlock ----

// The ABIs' access rights, written out: Debian 12's headers stop at ABI 2.
constexpr uint64_t kFsAbi1 = (1ULL << 13) - 1;  // execute .. make symlink
constexpr uint64_t kFsRefer = 1ULL << 13;        // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;     // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;     // ABI 5
constexpr uint64_t kFsRead = (1ULL << 2) | (1ULL << 3);  // read file, read directory
constexpr uint64_t kNetBindConnectTcp = 3;       // ABI 4
constexpr uint64_t kScopeAbstractUnixAndSignal = 3;  // ABI 6

struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;  // ABI 4
  uint64_t scoped;            // ABI 6
};

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

// Where serving may still read: the process's own /proc entries and the
// cgroup hierarchy, for finding the memory cgroup again after a failed
// reading. Each directory stays open: that pins its dentry, so a later
// lookup (of /proc/self above all, whose entries the kernel would otherwise
// drop and make anew) finds the inode the rule names.
constexpr const char* kReadablePaths[] = {"/proc/self", "/sys/fs/cgroup"};

// Restricts the calling thread, or says why not; sets *abi to the ABI used.
std::string restrictFileSystem(int* abi) {
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (version < 1) return std::string("Landlock: ") + std::strerror(errno);
  RulesetAttr attr{kFsAbi1, 0, 0};
  size_t size = offsetof(RulesetAttr, handledAccessNet);
  if (version >= 2) attr.handledAccessFs |= kFsRefer;
  if (version >= 3) attr.handledAccessFs |= kFsTruncate;
  if (version >= 4) attr.handledAccessNet = kNetBindConnectTcp, size = offsetof(RulesetAttr, scoped);
  if (version >= 5) attr.handledAccessFs |= kFsIoctlDev;
  if (version >= 6) attr.scoped = kScopeAbstractUnixAndSignal, size = sizeof attr;
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return std::string("landlock_create_ruleset: ") + std::strerror(errno);
  std::string missing;
  for (const char* path : kReadablePaths) {
    const int dir = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;  // not on this system: nothing to allow
    landlock_path_beneath_attr rule{kFsRead, dir};
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      missing = std::string("landlock_add_rule ") + path + ": " + std::strerror(errno);
      ::close(dir);
    }
  }
  if (missing.empty() && ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    missing = std::string("landlock_restrict_self: ") + std::strerror(errno);
  }
  ::close(ruleset);
  if (missing.empty()) *abi = static_cast<int>(version);
  return missing;
}

void note(std::string& missing, const std::string& why) {
  if (why.empty()) return;
  if (!missing.empty()) missing += "; ";
  missing += why;
}

}  // namespace

Confinement confineThisThread() {
  Confinement c;
  // Needed by both layers for an unprivileged process; it cannot fail on
  // any kernel that has them.
  c.noNewPrivileges = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  if (!c.noNewPrivileges) note(c.missing, std::string("PR_SET_NO_NEW_PRIVS: ") + std::strerror(errno));
  // Landlock first: its own calls are not in the filter's table.
  note(c.missing, restrictFileSystem(&c.landlockAbi));
  const std::string filter = installFilter();
  c.seccomp = filter.empty();
  note(c.missing, filter);
  return c;
}

bool confinesServing() {
#if QIR_CONFINE_SERVING
  return true;
#else
  return false;
#endif
}

Confinement confineForServing() {
  if (!confinesServing()) return Confinement{false, 0, false, "left out of this build"};
  return confineThisThread();
}

std::vector<std::string_view> allowedSystemCalls() {
  std::vector<std::string_view> names;
  for (const Rule& rule : kRules) {
    if (rule.check != Check::kNoSuchCall) names.push_back(rule.name);
  }
  return names;
}

}  // namespace http
