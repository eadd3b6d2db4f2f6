// Prints the system calls the agent's seccomp filter allows, one a line, for
// packaging/check-syscall-filter.sh; and those it makes to confine itself,
// before the filter is in force, which a service manager's filter must allow
// as well (or the agent dies of SIGSYS at start).
#include <cstdio>

#include "http/confinement.h"

int main() {
  for (std::string_view name : http::allowedSystemCalls()) {
    std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
  }
  for (const char* name : {"prctl", "landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self", "seccomp"}) {
    std::printf("%s\n", name);
  }
}
