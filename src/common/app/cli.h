#pragma once
// The command-line framework behind Create, in a unit of its own. CLI11 is the heaviest
// header of the program and most of its optimised code; this unit knows nothing else of
// ours, so a change in the libraries never compiles it again.

#include <functional>
#include <string>
#include <vector>

namespace zendrels::app::cli {

// A subcommand that takes exactly one argument, and optionally one flag.
struct Subcommand {
  std::string name;
  std::string usage;
  std::string argName;
  std::string argUsage;
  std::function<void(const std::string& arg, bool flag)> run;
  std::string flag;  // such as "--strict"; empty: none
  std::string flagUsage;
};

struct Spec {
  std::string description;
  std::string name;         // the program's file name
  std::string versionFlag;  // what -v and --version print
  std::string usage;        // the application's usage text, in place of the framework's
  std::string footer;
  std::string group;              // the subcommands' group in the help
  std::function<void()> version;  // the "Version" subcommand
  std::vector<Subcommand> commands;
};

struct Outcome {
  bool ranSubcommand = false;  // "Version", "help" or one of the commands ran
  // The framework ended the run itself (help flag, version flag, bad flag, an option where
  // the main action's first path belongs); exitCode is its status then, the message printed.
  bool parseFailed = false;
  int exitCode = 0;
  std::string error;                   // and its text
  std::vector<std::string> remaining;  // for the main action: everything from the first positional
};

// Parses args (args[0] is the program path) and runs the subcommand they name.
Outcome Run(const Spec& spec, const std::vector<std::string>& args);

}  // namespace zendrels::app::cli
