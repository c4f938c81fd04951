// zendrels-agent-sim: plays the host agent for a plugin started by hand.
//
//   zendrels-agent-sim serve --dir DIR [--status N] [--delay-ms N] [--chunked]
//                            [--never-answer] [--p2a PATH] [--logger PATH]
//                            [--full [--max-lines N]]
//   zendrels-agent-sim reload|shutdown|wmi|status --socket A2P_PATH [--path P] [--body TEXT]
// A control command prints the answer as it came and exits with 0 for a 2xx answer, 3 for
// any other status, 1 when no answer came.

#include <signal.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>

#include "agent-sim/agentsim.h"
#include "agent-sim/args.h"

namespace {

using namespace zendrels;

std::mutex outMu;

void Print(const std::string& text) {
  std::lock_guard lock(outMu);
  std::cout << text << std::flush;
}

int Serve(const agentsim::cli::ServeArgs& a) {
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
  agentsim::cli::Command cmd;
  if (auto status = agentsim::cli::Parse(argc, argv, cmd)) return *status;
  if (cmd.serve) return Serve(cmd.serveArgs);
  return Control(cmd.control.socket, cmd.control.path, cmd.control.body, cmd.control.timeoutMs);
}
