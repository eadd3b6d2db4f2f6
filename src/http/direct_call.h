#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// The three calls of a keep-alive request's path (read, send, epoll_wait),
// made straight to the kernel on x86-64. glibc's wrappers for them are
// cancellation points: each marks the call as one, two calls into the
// thread's state around it, about 30 instructions a call, for a thread
// cancellation the agent never uses. They return as the wrappers do: -1
// with errno set on failure. Elsewhere they are the wrappers.
namespace http::direct {

#if defined(__x86_64__)
namespace detail {

inline long result(long r) {
  if (r < 0 && r > -4096) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return r;
}

inline long call4(long nr, long a, long b, long c, long d) {
  long ret;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return ret;
}

inline long call6(long nr, long a, long b, long c, long d, long e, long f) {
  long ret;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return ret;
}

}  // namespace detail

inline ssize_t read(int fd, void* buf, size_t size) {
  return detail::result(detail::call4(SYS_read, fd, reinterpret_cast<long>(buf), static_cast<long>(size), 0));
}
inline ssize_t send(int fd, const void* data, size_t size, int flags) {
  return detail::result(detail::call6(SYS_sendto, fd, reinterpret_cast<long>(data), static_cast<long>(size), flags,
                                      0, 0));
}
inline int epollWait(int epollFd, epoll_event* events, int most, int timeoutMs) {
  return static_cast<int>(
      detail::result(detail::call4(SYS_epoll_wait, epollFd, reinterpret_cast<long>(events), most, timeoutMs)));
}
#else
inline ssize_t read(int fd, void* buf, size_t size) { return ::read(fd, buf, size); }
inline ssize_t send(int fd, const void* data, size_t size, int flags) { return ::send(fd, data, size, flags); }
inline int epollWait(int epollFd, epoll_event* events, int most, int timeoutMs) {
  return ::epoll_wait(epollFd, events, most, timeoutMs);
}
#endif

}  // namespace http::direct
