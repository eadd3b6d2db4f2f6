// The floor for bench/cores.sh: a server laid out as the agent is (one epoll
// loop per CPU it may run on, each on a thread of its own, level-triggered
// listeners, edge-triggered connections), that does nothing else: one read,
// then one write of bytes made at start, per request. What it costs is what
// the kernel and the layout cost; the agent's own work is what lies above it.
//
//   floor PORT BODY [reuseport]
//
// With "reuseport" each loop has a listening socket of its own (SO_REUSEPORT);
// without, the loops share one, registered with EPOLLEXCLUSIVE. It expects
// "GET /healthz" requests, one per read, and closes after answering one that
// says "Connection: close". Loopback only; a benchmark's peer, not a server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string keepAlive, closing;

int listenOn(int port, bool reusePort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    perror("floor: bind/listen");
    std::exit(1);
  }
  return fd;
}

void serve(int listener, bool exclusive, int index) {
  const std::string name = "floor-loop-" + std::to_string(index);
  prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0);
  ev.data.fd = -1;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  char buf[4096];
  epoll_event events[256];
  for (;;) {
    const int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd < 0) {
        const int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        epoll_event cev{};
        cev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        cev.data.fd = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0) {
        if (got == 0 || errno != EAGAIN) close(fd);
        continue;
      }
      const bool last = memmem(buf, static_cast<size_t>(got), "Connection: close", 17) != nullptr;
      const std::string& answer = last ? closing : keepAlive;
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (last) close(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: floor PORT BODY [reuseport]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string body = argv[2];
  const bool reusePort = argc > 3 && std::strcmp(argv[3], "reuseport") == 0;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n";
  keepAlive = head + "\r\n" + body;
  closing = head + "Connection: close\r\n\r\n" + body;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  const int loops = CPU_COUNT(&cpus);
  const int shared = reusePort ? -1 : listenOn(port, false);
  std::vector<std::thread> threads;
  for (int i = 0; i < loops; ++i) {
    const int listener = reusePort ? listenOn(port, true) : shared;
    threads.emplace_back(serve, listener, !reusePort, i);
  }
  for (auto& t : threads) t.join();
}
