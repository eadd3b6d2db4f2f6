#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace http {

// Self-confinement for serving: once start-up is done (the listener, the
// cgroup files and the epoll sets open, the time zone and /etc/services read),
// the process needs nothing but the system calls that serve connections.
//
// confineThisThread() takes the rest away from the calling thread and every
// thread it starts afterwards, in three layers, each of which only ever
// narrows what the one before left:
//   1. no new privileges (PR_SET_NO_NEW_PRIVS): no exec can gain any;
//   2. a Landlock ruleset (where the kernel has Landlock): no file-system
//      access but reading beneath /proc/self and /sys/fs/cgroup, no TCP bind
//      or connect (Landlock ABI 4), no signal to another process and no
//      abstract Unix socket outside the process (ABI 6);
//   3. a seccomp filter allowing only the calls in the table of
//      confinement.cpp, with their arguments checked where that is cheap;
//      any other call (and any call of another ABI: i386 or x32 on amd64) is
//      refused with SIGSYS, whose handler logs one line naming the call and
//      ends the process as SIGSYS's default action does.
// Best effort: where the platform cannot (no Landlock, qemu-user answering
// seccomp with EINVAL or ENOSYS, a runtime's profile refusing either), the
// layers it cannot install are left out and the process serves as before.
struct Confinement {
  bool noNewPrivileges = false;
  int landlockAbi = 0;  // the Landlock ABI of the ruleset in force; 0: none
  bool seccomp = false;  // the filter is in force
  std::string missing;   // why a layer is not in force, "" when all are
};

// Installs what the platform allows, on the calling thread (and what it
// starts later; seccomp also on any thread already running). Call it on the
// one thread that then starts the serving threads.
Confinement confineThisThread();

// Confines the process as confineThisThread() does, where the build confines
// (it is on by default; sanitizer builds leave it out: their runtimes make
// calls serving does not, such as a leak check that stops the world with
// ptrace, and the cost of a report that could not be written would be the
// very bug it found). Says what was done.
Confinement confineForServing();

// Whether this build confines the agent (confineForServing does something).
bool confinesServing();

// The names of the system calls the filter allows on this architecture, in
// the table's order, for checks against other filters (the systemd unit's).
std::vector<std::string_view> allowedSystemCalls();

}  // namespace http
