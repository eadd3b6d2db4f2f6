// Cost of adding and cancelling one timer while many others are pending, the
// pattern of lingering connections that end before their timer fires.
// Prints microseconds per add+cancel for each count of pending timers; the
// figure should stay flat as the count grows.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "http/event_loop.h"

int main(int argc, char** argv) {
  using namespace std::chrono;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::printf("%-16s %s\n", "pending timers", "us per add+cancel");
  for (int pending : {1000, 16000, 64000, 256000}) {
    http::EventLoop loop;
    std::vector<http::EventLoop::TimerId> ids;
    ids.reserve(static_cast<size_t>(pending));
    // Spread over an hour so that new timers land all over the order.
    for (int i = 0; i < pending; ++i) {
      ids.push_back(loop.runAfter(milliseconds((i * 7919L) % 3600000 + 1000), [] {}));
    }
    uint64_t x = 88172645463325252ull;
    const auto start = steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const auto id = loop.runAfter(milliseconds(x % 3600000 + 1000), [] {});
      loop.cancel(id);
    }
    const double us = duration<double, std::micro>(steady_clock::now() - start).count() / rounds;
    std::printf("%-16d %.3f\n", pending, us);
  }
}
