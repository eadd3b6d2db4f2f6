// qir-agent: answers "/healthz" on one TCP port to say that it is alive.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "http/json.h"
#include "http/logger.h"
#include "http/process.h"
#include "http/response_writer.h"
#include "http/server.h"
#include "http/service_manager.h"
#include "http/signals.h"
#include "version.h"

// The health document's type, checked and laid out when the agent is built.
static constexpr http::HeaderField kJsonContentType{"Content-Type", "application/json"};

// Answers every request routed to "/healthz" with the health document.
static void healthHandler(http::ResponseWriter& w, const http::Request&) {
  w.header().set(kJsonContentType);
  std::array<http::JsonMember, 3> document{{
      {"status", "ok"},
      {"service", "qir-agent"},
      {"version", Version},
  }};
  // Encoded straight into the answer's body buffer, with a line feed after
  // it, as one write; nothing to do if the client has gone.
  w.writeInPlace(http::jsonObjectMaxSize(document) + 1, [&](char* at) {
    at = http::writeJsonObject(at, document);  // members in key order
    *at++ = '\n';
    return at;
  });
}

int main() {
  const char* port = std::getenv("PORT");
  http::handleFunc("/healthz", healthHandler);
  const std::string effectivePort = (port != nullptr && *port != '\0') ? port : "8082";

  // One unbuffered write, before the listener exists.
  const std::string banner = std::string("Starting Brindlevox QIR Agent version ") + Version +
                             " on port " + effectivePort + "...\n";
  (void)!::write(STDOUT_FILENO, banner.data(), banner.size());

  // The process's set-up, before serving.
  http::loadLocalTimeZone();  // before any log line
  http::detectJournal();
  http::ignoreBrokenPipes();
  http::installTerminationHandlers();
  http::raiseDescriptorLimit();
  http::returnLargeBuffersToTheSystem();
  http::useOneMallocArena();

  // A service manager's socket, connected now: later, pings are only sent.
  static http::ServiceManager manager;
  if (http::Error e = manager.open(std::getenv("NOTIFY_SOCKET"))) {
    http::logFatal("Failed to start server: " + e.message());
  }
  const auto watchdog =
      http::watchdogInterval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());

  const http::Error err =
      http::listenAndServe(":" + effectivePort, http::defaultRouter(), {&manager, watchdog});
  http::logFatal("Failed to start server: " + err.message());
}
