#include "agent-sim/args.h"

#include <CLI/CLI.hpp>
#include <utility>
#include <vector>

namespace zendrels::agentsim::cli {

std::optional<int> Parse(int argc, char** argv, Command& out) {
  CLI::App app("Plays the host agent for the zendrels plugin", "zendrels-agent-sim");
  app.require_subcommand(1);

  ServeArgs& serve = out.serveArgs;
  auto* serveCmd = app.add_subcommand(
      "serve", "listen on the plugin-to-agent and logger sockets and print every event");
  serveCmd->add_option("--dir", serve.dir, "folder for p2a.sock and logger.sock")
      ->capture_default_str();
  serveCmd->add_option("--p2a", serve.p2a, "plugin-to-agent socket path (default DIR/p2a.sock)");
  serveCmd->add_option("--logger", serve.logger, "logger socket path (default DIR/logger.sock)");
  serveCmd->add_option("--status", serve.status, "status of every answer")
      ->capture_default_str()
      ->check(CLI::Range(100, 999));
  serveCmd->add_option("--delay-ms", serve.delayMs, "wait this long before answering")
      ->check(CLI::NonNegativeNumber);
  serveCmd->add_flag("--chunked", serve.chunked, "answer with a chunked body");
  serveCmd->add_flag("--never-answer", serve.neverAnswer,
                     "read each event but never answer (hold the connection)");
  serveCmd->add_flag("--full", serve.full,
                     "print every request whole (by default: one line per event)");
  serveCmd
      ->add_option("--max-lines", serve.maxLines,
                   "with --full, print at most this many lines of a task body (0: all)")
      ->capture_default_str();

  struct ControlCmd {
    const char* name;
    const char* defaultPath;
    const char* help;
  };
  static const ControlCmd controls[] = {
      {"reload", "/zendrels/config/refresh", "ask the plugin to reload its configuration"},
      {"shutdown", "/zendrels/shutdown", "ask the plugin to shut down"},
      {"wmi", "/zendrels/wmi", "send a WMI query"},
      {"status", "/zendrels/status",
       "ask how the plugin and its watchers are doing (needs pluginPath.status)"},
  };
  ControlArgs& control = out.control;
  std::vector<std::pair<CLI::App*, const ControlCmd*>> controlCmds;
  for (const auto& c : controls) {
    auto* cmd = app.add_subcommand(c.name, c.help);
    cmd->add_option("--socket", control.socket, "the plugin's agent-to-plugin socket")->required();
    cmd->add_option("--path", control.path,
                    std::string("route path (default ") + c.defaultPath + ")");
    cmd->add_option("--body", control.body, "request body");
    cmd->add_option("--timeout-ms", control.timeoutMs, "bound on connecting and on the answer")
        ->capture_default_str();
    controlCmds.emplace_back(cmd, &c);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  if (serveCmd->parsed()) {
    out.serve = true;
    return std::nullopt;
  }
  for (const auto& [cmd, c] : controlCmds) {
    if (!cmd->parsed()) continue;
    if (control.path.empty()) control.path = c->defaultPath;
    return std::nullopt;
  }
  return 2;
}

}  // namespace zendrels::agentsim::cli
