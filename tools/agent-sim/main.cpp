// zendrels-agent-sim: plays the host agent for a plugin started by hand.
//
//   zendrels-agent-sim serve --dir DIR [--status N] [--delay-ms N] [--chunked]
//                            [--never-answer] [--p2a PATH] [--logger PATH]
//                            [--full [--max-lines N]]
//   zendrels-agent-sim reload|shutdown|wmi --socket A2P_PATH [--path P] [--body TEXT]
// A control command prints the answer as it came and exits with 0 for a 2xx answer, 3 for
// any other status, 1 when no answer came.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>

#include "agent-sim/agentsim.h"

namespace {

using namespace zendrels;

std::mutex outMu;

void Print(const std::string& text) {
  std::lock_guard lock(outMu);
  std::cout << text << std::flush;
}

struct ServeArgs {
  std::string dir = ".";
  std::string p2a;
  std::string logger;
  int status = 200;
  int delayMs = 0;
  bool chunked = false;
  bool neverAnswer = false;
  bool full = false;
  std::size_t maxLines = 60;
};

int Serve(const ServeArgs& a) {
  // Blocked before any thread starts, so every thread inherits the mask and sigwait below
  // is the one place these signals arrive.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  agentsim::Options opts;
  opts.pluginToAgentPath = a.p2a.empty() ? a.dir + "/p2a.sock" : a.p2a;
  opts.loggerPath = a.logger.empty() ? a.dir + "/logger.sock" : a.logger;
  opts.status = a.status;
  opts.delay = std::chrono::milliseconds(a.delayMs);
  opts.chunked = a.chunked;
  opts.neverAnswer = a.neverAnswer;
  opts.keepEvents = false;
  const std::size_t maxLines = a.maxLines;
  if (a.full) {
    opts.onEvent = [maxLines](const agentsim::ReceivedEvent& ev) {
      Print(agentsim::FormatEvent(ev, maxLines) + "\n");
    };
  } else {
    opts.onEvent = [](const agentsim::ReceivedEvent& ev) { Print(agentsim::SummarizeEvent(ev)); };
  }
  opts.onNote = [](const std::string& text) { Print("agent-sim: " + text + "\n"); };

  auto sim = agentsim::AgentSim::Start(opts);
  if (!sim) {
    std::cerr << "agent-sim: " << ErrorText(sim.err) << "\n";
    return 1;
  }
  Print("agent-sim: plugin-to-agent socket " + opts.pluginToAgentPath + ", logger socket " +
        opts.loggerPath + "; answering " + std::to_string(a.status) +
        (a.neverAnswer ? " never" : "") + (a.chunked ? " chunked" : "") +
        (a.delayMs > 0 ? " after " + std::to_string(a.delayMs) + " ms" : "") + ". Ctrl-C stops.\n");

  int sig = 0;
  sigwait(&sigs, &sig);
  const std::size_t count = sim.value->EventCount();
  const std::size_t loggers = sim.value->LoggerConnections();
  sim.value->Stop();  // also removes both socket files
  Print("agent-sim: stopped after " + std::to_string(count) + " event(s), " +
        std::to_string(loggers) + " logger connection(s)\n");
  return 0;
}

int Control(const std::string& socket, const std::string& path, const std::string& body,
            int timeoutMs) {
  auto reply = agentsim::SendControl(socket, path, body, std::chrono::milliseconds(timeoutMs));
  if (!reply) {
    std::cerr << "agent-sim: " << path << ": " << ErrorText(reply.err) << "\n";
    return 1;
  }
  // The answer as it came, line ends made local.
  std::string text;
  for (std::size_t i = 0; i < reply.value.raw.size(); ++i) {
    const char c = reply.value.raw[i];
    if (c == '\r' && i + 1 < reply.value.raw.size() && reply.value.raw[i + 1] == '\n') continue;
    text += c;
  }
  if (text.empty() || text.back() != '\n') text += '\n';
  std::cout << text;
  // Scripts tell an error answer from a good one by the status alone.
  const int status = reply.value.response.Status;
  if (status < 200 || status > 299) {
    std::cerr << "agent-sim: " << path << ": answered " << status << "\n";
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Plays the host agent for the zendrels plugin", "zendrels-agent-sim");
  app.require_subcommand(1);

  ServeArgs serve;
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

  struct ControlArgs {
    std::string socket;
    std::string path;
    std::string body;
    int timeoutMs = 30'000;
  };
  struct ControlCmd {
    const char* name;
    const char* defaultPath;
    const char* help;
  };
  const ControlCmd controls[] = {
      {"reload", "/zendrels/config/refresh", "ask the plugin to reload its configuration"},
      {"shutdown", "/zendrels/shutdown", "ask the plugin to shut down"},
      {"wmi", "/zendrels/wmi", "send a WMI query"},
  };
  ControlArgs control;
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

  CLI11_PARSE(app, argc, argv);

  if (serveCmd->parsed()) return Serve(serve);
  for (const auto& [cmd, c] : controlCmds) {
    if (!cmd->parsed()) continue;
    const std::string path = control.path.empty() ? c->defaultPath : control.path;
    return Control(control.socket, path, control.body, control.timeoutMs);
  }
  return 2;
}
