/*
 * Applies process-wide descriptor and malloc settings through libc, carrying on when one is
 * refused.
 */
#include "process.h"

#include <malloc.h>
#include <sys/resource.h>

namespace http {

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// 128 KiB is already glibc's default; setting it explicitly is what stops the threshold moving.
void returnLargeBuffersToTheSystem() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

void useOneMallocArena() { mallopt(M_ARENA_MAX, 1); }

}  // namespace http
