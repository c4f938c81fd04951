#pragma once
// The plugin as a whole process in a folder of its own: the five arguments point into the
// folder, and an agent simulator may listen on its sockets. What most whole-process tests
// start from; each adds its configuration and its questions.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent-sim/agentsim.h"
#include "common/pipes/pipes.h"
#include "integration/test_process.h"
#include "support/count.h"

namespace zendrels::testing {

// Where the tests configure the plugin to send file-system and registry events.
inline const std::string kFsoPath = "/zendrels/fso";
inline const std::string kRegistryPath = "/zendrels/registry";

class PluginFixture : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override {
    proc_.reset();
    sim_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::string Log() const { return ReadWhole(P("plugin.log")); }
  bool LogHas(std::string_view text) const { return Log().find(text) != std::string::npos; }
  std::size_t LogCount(std::string_view text) const { return CountOf(Log(), text); }

  // An agent on this folder's sockets (opts may name another socket for the events).
  void StartSim(agentsim::Options opts = {}) {
    if (opts.pluginToAgentPath.empty()) opts.pluginToAgentPath = P("p2a.sock");
    opts.loggerPath = P("logger.sock");
    auto sim = agentsim::AgentSim::Start(opts);
    ASSERT_TRUE(sim.ok()) << ErrorText(sim.err);
    sim_ = std::move(sim.value);
  }

  // Writes the configuration and starts the plugin; returns once it listens for the agent.
  // env: NAME=value settings added to the plugin's environment.
  void LaunchPlugin(const std::string& cfg, const std::vector<std::string>& env = {}) {
    std::ofstream(P("cfg.json")) << cfg;
    std::vector<std::string> argv = launcher_;
    if (!env.empty()) {
      argv.push_back("/usr/bin/env");
      argv.insert(argv.end(), env.begin(), env.end());
    }
    for (const std::string& a : {kPlugin, P("cfg.json"), P("plugin.log"), P("a2p.sock"),
                                 P("p2a.sock"), P("logger.sock")}) {
      argv.push_back(a);
    }
    proc_ = std::make_unique<TestProcess>(argv, dir_);
    ASSERT_TRUE(Eventually([&] {
      return LogHas("Starting zendrels server pipe") && UnixSocketListening(P("a2p.sock"));
    })) << Log();
  }

  // Interrupts the plugin; it must end cleanly within the budget.
  void StopPlugin(std::chrono::milliseconds budget) {
    proc_->Signal(SIGINT);
    EXPECT_EQ(proc_->Wait(budget), 0) << Log();
  }

  std::unique_ptr<pipes::Conn> Connect() {
    auto conn = pipes::DialPipe(P("a2p.sock"), std::chrono::seconds(5));
    EXPECT_TRUE(conn.ok()) << ErrorText(conn.err);
    return conn.ok() ? std::move(conn.value) : nullptr;
  }

  // Sends bytes (optionally ending our side) and returns the answer up to the plugin's
  // close; each read may wait readBudget.
  std::string Exchange(const std::string& bytes, bool closeWrite,
                       std::chrono::seconds readBudget = std::chrono::seconds(10)) {
    auto conn = Connect();
    if (!conn) return {};
    if (!bytes.empty()) {
      EXPECT_FALSE(conn->WriteAll(bytes, std::chrono::seconds(5)));
    }
    if (closeWrite) conn->CloseWrite();
    std::string out;
    char buf[4096];
    for (;;) {
      auto got = conn->Read(buf, sizeof buf, readBudget);
      if (!got.ok() || got.value == 0) break;
      out.append(buf, got.value);
    }
    return out;
  }

  // The events the agent received so far for one resource path.
  std::vector<agentsim::ReceivedEvent> Sent(const std::string& resourcePath) const {
    std::vector<agentsim::ReceivedEvent> out;
    for (auto& ev : sim_->Events()) {
      if (ev.resourcePaths == std::vector<std::string>{resourcePath}) out.push_back(ev);
    }
    return out;
  }

  std::string dir_;
  // A command the plugin is started through (tests/support/launcher.cpp), or none.
  std::vector<std::string> launcher_;
  std::unique_ptr<agentsim::AgentSim> sim_;
  std::unique_ptr<TestProcess> proc_;
};

}  // namespace zendrels::testing
