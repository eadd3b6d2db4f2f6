// Prints the system calls the agent's seccomp filter allows, one a line, for
// packaging/check-syscall-filter.sh.
#include <cstdio>

#include "http/confinement.h"

int main() {
  for (std::string_view name : http::allowedSystemCalls()) {
    std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
  }
}
