#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "error.h"
#include "router.h"

namespace http {

class ServiceManager;

// What a service manager asked for: readiness and watchdog pings through
// `manager` (when it is enabled), and the watchdog interval, which is also
// the deadline for a loop that stops coming round (a minute without one).
struct Supervision {
  const ServiceManager* manager = nullptr;
  std::optional<std::chrono::microseconds> watchdog;
};

// Opens a TCP listener on `address` (":" followed by a port number or service
// name, on every local address) and serves HTTP/1.x on it through `router`,
// with one event loop per available core. Blocks for the life of the process
// and returns only with the error that stopped it (the listener could not be
// opened, accepting failed for good, or a loop stopped coming round). It only
// serves: the process's set-up (signals, time zone, limits, the service
// manager's socket) is start-up's, done before. Once the listener is open and
// the loops run, it tells the service manager READY=1; then, while every loop
// keeps coming round, it pings WATCHDOG=1 when a watchdog is asked for.
Error listenAndServe(std::string_view address, const Router& router = defaultRouter(),
                     Supervision supervision = {});

}  // namespace http
