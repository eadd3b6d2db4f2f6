// The serving agent's confinement, as the kernel reports it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agent_test.h"

namespace e2e {
namespace {

// The fields of a status file of /proc, by name.
std::map<std::string, std::string> statusFields(const std::filesystem::path& file) {
  std::map<std::string, std::string> fields;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(":\t");
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

using Confinement = AgentTest;

// Once it has answered, the agent is serving: start-up is over and every
// loop's thread has started under the confinement.
TEST_F(Confinement, ServingAgentHasNoNewPrivilegesAndASeccompFilter) {
  ASSERT_EQ(probe(), healthy());
  const std::filesystem::path proc = "/proc/" + std::to_string(agent_->pid());
  const std::map<std::string, std::string> status = statusFields(proc / "status");
  ASSERT_TRUE(status.count("Seccomp")) << "no Seccomp field in /proc/" << agent_->pid() << "/status";
#if defined(QIR_E2E_UNDER_EMULATION)
  // The agent is qemu-user here, which refuses seccomp: it serves unconfined.
  EXPECT_EQ(status.at("Seccomp"), "0");
  GTEST_SKIP() << "unconfined under emulation: qemu-user refuses seccomp (Seccomp: 0 in the agent's status)";
#elif !defined(QIR_E2E_CONFINED)
  EXPECT_EQ(status.at("Seccomp"), "0");
  EXPECT_EQ(status.at("NoNewPrivs"), "0");
  GTEST_SKIP() << "unconfined: this build leaves confinement out (sanitizers, or QIR_CONFINE=OFF)";
#else
  EXPECT_EQ(status.at("NoNewPrivs"), "1");
  EXPECT_EQ(status.at("Seccomp"), "2");  // filter mode
  EXPECT_EQ(status.at("Seccomp_filters"), "1");
  // Every thread, the loops' above all, runs under it.
  int threads = 0;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "task")) {
    const std::string tid = entry.path().filename();
    std::map<std::string, std::string> fields = statusFields(entry.path() / "status");
    EXPECT_EQ(fields["Seccomp"], "2") << "thread " << tid;
    EXPECT_EQ(fields["NoNewPrivs"], "1") << "thread " << tid;
    ++threads;
  }
  EXPECT_GE(threads, 2) << "the main thread and at least one loop's";
#endif
}

}  // namespace
}  // namespace e2e
