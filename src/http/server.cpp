#include "server.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/prctl.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "accept_loop.h"
#include "cgroup.h"
#include "confinement.h"
#include "listener.h"
#include "loop_watchdog.h"
#include "memory_budget.h"
#include "service_manager.h"
#include "worker.h"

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
  // So does one under a CPU quota (a container's --cpus, a pod's CPU limit):
  // past the quota, more loops only add throttling.
  if (const std::optional<unsigned> quota = cpuQuotaCpus(cgroupDirsOfThisProcess("cpu"))) {
    n = std::min<size_t>(n, *quota);
  }
  return n;
}

// Connections the descriptor limit leaves room for: the soft limit less the
// descriptors open now (standard streams, the listener, the loops, the
// cgroup files) and a few for what serving may still open (the cgroup's
// files found again).
size_t descriptorRoom() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t open = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) open += entry->d_name[0] != '.';
    ::closedir(dir);
    --open;  // the directory's own
  }
  constexpr size_t kSpare = 8;
  return limit.rlim_cur > open + kSpare ? static_cast<size_t>(limit.rlim_cur) - open - kSpare : 1;
}

// Re-reads the memory budget's cgroup every period, from one loop.
void pollMemory(MemoryBudget& memory, EventLoop& loop) {
  memory.poll();
  loop.runAfter(std::chrono::milliseconds(MemoryBudget::kPollPeriodMs), [&memory, &loop] { pollMemory(memory, loop); });
}

// The first error that stops serving, handed from whichever thread hit it.
class FatalError {
 public:
  void set(Error error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!error_) error_ = std::move(error);
    cv_.notify_all();
  }
  // The error, once one is set within `timeout`; an empty one otherwise.
  Error waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return static_cast<bool>(error_); });
    return error_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Error error_;
};

}  // namespace

Error listenAndServe(std::string_view address, const Router& router, Supervision supervision) {
  // Everything below lives for the rest of the process: the loops' threads
  // keep using it while the caller reports the error and exits.
  auto* listener = new Listener;
  if (Error e = listener->listen(address)) return e;

  // The memory limit over the process, if any, with its files opened now,
  // before serving: descriptors may run out later.
  auto* memory = new MemoryBudget;
  memory->openForThisProcess();
  auto* ceilings = new Ceilings;
  if (memory->limited()) ceilings->memory = memory;

  auto* fatal = new FatalError;
  auto* watchdog = new LoopWatchdog(LoopWatchdog::settingsFor(supervision.watchdog));
  auto* workers = new std::vector<std::unique_ptr<Worker>>;
  std::vector<EventLoop*> loops;
  ceilings->loops = loopCount();
  for (size_t i = 0; i < ceilings->loops; ++i) {
    auto worker = std::make_unique<Worker>(router, *ceilings);
    if (Error e = worker->loop.open()) return e;
    if (Error e = watchdog->watch(worker->loop)) return e;
    loops.push_back(&worker->loop);
    workers->push_back(std::move(worker));
  }
  ceilings->descriptors = descriptorRoom();  // with every descriptor of start-up open
  auto* acceptor = new AcceptLoop(
      *listener, loops, [workers](size_t index, int fd, bool waited) { (*workers)[index]->admit(fd, waited); },
      [workers](size_t index) { (*workers)[index]->makeRoomForDescriptors(); },
      [fatal](Error e) { fatal->set(std::move(e)); });
  if (Error e = acceptor->start()) return e;
  if (memory->limited()) pollMemory(*memory, *loops[0]);

  // Start-up is done: from here on the process can only serve. The loops'
  // threads, started below, inherit it.
  confineForServing();
  for (size_t i = 0; i < workers->size(); ++i) {
    std::thread([w = (*workers)[i].get(), i, fatal, watchdog] {
      // "qir-loop-N" in ps -L and top -H, and in the watchdog's error.
      const std::string name = "qir-loop-" + std::to_string(i);
      ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
      watchdog->runsOnThisThread(i);
      fatal->set(w->run());
    }).detach();
  }

  // The listener is open and every loop runs: new connections are served.
  const ServiceManager* manager = supervision.manager;
  if (manager != nullptr) (void)manager->notify("READY=1");
  const bool ping = manager != nullptr && manager->enabled() && supervision.watchdog.has_value();
  // A ping every quarter of the interval, twice as often as the manager needs.
  const auto pingEvery = watchdog->settings().pingWithin / 2;
  std::optional<LoopWatchdog::Clock::time_point> lastPing;
  for (;;) {
    if (Error e = fatal->waitFor(watchdog->settings().tick)) return e;
    const auto now = LoopWatchdog::Clock::now();
    LoopWatchdog::Verdict verdict = watchdog->check(now);
    if (verdict.stalled) return verdict.stalled;
    if (ping && verdict.everyLoopRecent && (!lastPing || now - *lastPing >= pingEvery)) {
      (void)manager->notify("WATCHDOG=1");
      lastPing = now;
    }
  }
}

}  // namespace http
