#pragma once
// The command line of zendrels-agent-sim. It is parsed in a unit of its own, apart from the
// simulator: CLI11 is the heaviest header of the tools, and a change in the libraries then
// rebuilds only the small unit that runs the command.

#include <cstddef>
#include <optional>
#include <string>

namespace zendrels::agentsim::cli {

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

struct ControlArgs {
  std::string socket;
  std::string path;  // the chosen command's route when not given
  std::string body;
  int timeoutMs = 30'000;
};

struct Command {
  bool serve = false;  // else a control command
  ServeArgs serveArgs;
  ControlArgs control;
};

// Fills cmd from argv. nullopt to go on with it; otherwise the status to exit with (help was
// asked for, or the command line is wrong: CLI11 has printed why).
std::optional<int> Parse(int argc, char** argv, Command& cmd);

}  // namespace zendrels::agentsim::cli
