#pragma once

// Shared fixture: one agent per test on a free port, checked at the end to be
// still running and to have written nothing to stderr.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "harness.h"

namespace e2e {

// A zone 5h45m east of UTC, so that local time and GMT never coincide and a
// Date or log stamp in the wrong zone shows.
inline constexpr const char* kOffsetTz = "TZ=QIR-05:45";
inline constexpr long kOffsetTzSeconds = 5 * 3600 + 45 * 60;
// A zone read from the system's zone files (tzdata), 5h30m east of UTC with
// no daylight saving: unlike kOffsetTz, it needs a file opened at run time.
inline constexpr const char* kZoneFileTz = "TZ=Asia/Kolkata";
inline constexpr long kZoneFileTzSeconds = 5 * 3600 + 30 * 60;

inline std::string banner(std::string_view portText, std::string_view version = kAgentVersion) {
  return "Starting Brindlevox QIR Agent version " + std::string(version) + " on port " +
         std::string(portText) + "...\n";
}

inline std::string waitStatusText(std::optional<int> st) {
  if (!st) return "still running";
  if (WIFEXITED(*st)) return "exited with status " + std::to_string(WEXITSTATUS(*st));
  if (WIFSIGNALED(*st)) return "killed by signal " + std::to_string(WTERMSIG(*st));
  return "wait status " + std::to_string(*st);
}

// True when the agent ended by `sig`. ThreadSanitizer takes over signal
// delivery and runs handlers late, so there the re-raised signal is lost and
// the handler's fallback, exit status 128 + sig, is what ends the process.
inline bool endedBySignal(std::optional<int> st, int sig) {
  if (!st) return false;
  if (WIFSIGNALED(*st) && WTERMSIG(*st) == sig) return true;
#ifdef QIR_E2E_THREAD_SANITIZER
  if (WIFEXITED(*st) && WEXITSTATUS(*st) == 128 + sig) return true;
#endif
  return false;
}

// Sends `request` and reads one answer; returns it with the Date normalized,
// or a "<no answer: ...>" text that makes the comparison fail readably.
inline std::string exchangeOne(Conn& c, std::string_view request, bool head = false) {
  if (!c.ok()) return "<no answer: not connected>";
  int err = 0;
  if (!c.sendAll(request, kIoTimeout, &err))
    return "<no answer: send failed: " + std::string(strerror(err)) + ">";
  std::string why;
  auto r = c.readResponse(head, &why);
  if (!r) return "<no answer: " + why + ">";
  return normaliseDate(r->raw);
}

// Reads one answer already requested.
inline std::string nextAnswer(Conn& c, bool head = false) {
  std::string why;
  auto r = c.readResponse(head, &why);
  if (!r) return "<no answer: " + why + ">";
  return normaliseDate(r->raw);
}

class AgentTest : public ::testing::Test {
 protected:
  virtual AgentOptions options() {
    AgentOptions o;
    o.extraEnv = {kOffsetTz};
    return o;
  }

  void SetUp() override {
    std::string err;
    agent_ = Agent::startOnFreePort(options(), &err);
    ASSERT_TRUE(agent_) << err;
  }

  void TearDown() override {
    if (!agent_) return;
    if (checkCleanExitState_) {
      bool alive = agent_->running();
      EXPECT_TRUE(alive) << "agent " << waitStatusText(agent_->waitExit(kIoTimeout))
                         << "; stderr=" << printable(agent_->stderrText());
      EXPECT_EQ(agent_->stderrText(), "") << "nothing may be written to stderr";
    }
    agent_.reset();
  }

  Conn connect(Family f = Family::kV4) {
    std::string err;
    Conn c = Conn::connect(f, agent_->port(), &err);
    EXPECT_TRUE(c.ok()) << "connect to " << familyName(f) << ":" << agent_->port() << ": " << err;
    return c;
  }

  // A fresh connection's answer to a plain GET /healthz.
  std::string probe(Family f = Family::kV4) {
    Conn c = connect(f);
    return exchangeOne(c, req("GET", "/healthz"));
  }

  std::unique_ptr<Agent> agent_;
  bool checkCleanExitState_ = true;
};

}  // namespace e2e
