// qir-agent: answers "/healthz" on one TCP port to say that it is alive.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "http/json.h"
#include "http/logger.h"
#include "http/response_writer.h"
#include "http/server.h"
#include "version.h"

// Answers every request routed to "/healthz" with the health document.
static void healthHandler(http::ResponseWriter& w, const http::Request&) {
  w.header().set("Content-Type", "application/json");
  std::array<http::JsonMember, 3> document{{
      {"status", "ok"},
      {"service", "qir-agent"},
      {"version", Version},
  }};
  std::string body;
  body.reserve(64);
  http::appendJsonObject(body, document);  // members in key order
  body.push_back('\n');
  w.write(body);  // nothing to do if the client has gone
}

int main() {
  const char* port = std::getenv("PORT");
  http::handleFunc("/healthz", healthHandler);
  const std::string effectivePort = (port != nullptr && *port != '\0') ? port : "8082";

  // One unbuffered write, before the listener exists.
  const std::string banner = std::string("Starting Brindlevox QIR Agent version ") + Version +
                             " on port " + effectivePort + "...\n";
  (void)!::write(STDOUT_FILENO, banner.data(), banner.size());

  const http::Error err = http::listenAndServe(":" + effectivePort);
  http::logFatal("Failed to start server: " + err.message());
}
