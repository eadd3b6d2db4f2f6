#include "server.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "accept_loop.h"
#include "confinement.h"
#include "listener.h"
#include "memory_gauge.h"
#include "socket_connection.h"

namespace http {
namespace {

size_t loopCount() {
  size_t n = std::max(1u, std::thread::hardware_concurrency());
  // A process pinned to fewer cores gets fewer loops.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    n = std::min<size_t>(n, std::max(1, CPU_COUNT(&cpus)));
  }
  return n;
}

// The first error that stops serving, handed from whichever thread hit it.
class FatalError {
 public:
  void set(Error error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!error_) error_ = std::move(error);
    cv_.notify_all();
  }
  Error wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return static_cast<bool>(error_); });
    return error_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Error error_;
};

}  // namespace

Error listenAndServe(std::string_view address, const Router& router) {
  // Everything below lives for the rest of the process: the loops' threads
  // keep using it while the caller reports the error and exits.
  auto* listener = new Listener;
  if (Error e = listener->listen(address)) return e;

  // The memory limit over the process, if any, with its files opened now,
  // before serving: descriptors may run out later.
  auto* memory = new MemoryGauge;
  memory->openForThisProcess();

  auto* fatal = new FatalError;
  auto* workers = new std::vector<std::unique_ptr<Worker>>;
  std::vector<EventLoop*> loops;
  for (size_t i = 0; i < loopCount(); ++i) {
    auto worker = std::make_unique<Worker>(router);
    if (memory->limited()) worker->shared.memory = memory;
    if (Error e = worker->loop.open()) return e;
    loops.push_back(&worker->loop);
    workers->push_back(std::move(worker));
  }
  auto* acceptor = new AcceptLoop(
      *listener, loops,
      [workers](size_t index, int fd) {
        SocketConnection::open(*(*workers)[index], fd);
      },
      [fatal](Error e) { fatal->set(std::move(e)); });
  if (memory->limited()) acceptor->watchMemory(*memory);
  if (Error e = acceptor->start()) return e;

  // Start-up is done: from here on the process can only serve. The loops'
  // threads, started below, inherit it.
  confineForServing();
  for (auto& worker : *workers) {
    std::thread([w = worker.get(), fatal] { fatal->set(w->run()); }).detach();
  }
  return fatal->wait();
}

}  // namespace http
