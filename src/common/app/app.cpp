#include "common/app/app.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/app/build_info.h"
#include "common/base/format.h"
#include "common/json/json.h"

namespace zendrels::app {
namespace {

// The built-in metadata document; version keys are capitalised here and matched
// without regard to case.
constexpr std::string_view kMetadataDocument = R"({
  "FixedFileInfo": {
    "FileVersion": {"Major": 1, "Minor": 0, "Patch": 1034, "Build": 0},
    "ProductVersion": {"Major": 1, "Minor": 0, "Patch": 1034, "Build": 0},
    "FileType": "01"
  },
  "StringFileInfo": {
    "FileDescription": "platform-zendrels-plugin",
    "LegalCopyright": "Copyright (c) the zendrels project authors. All rights reserved.",
    "OriginalFilename": "platform-zendrels-plugin",
    "ProductVersion": "1.0.1034",
    "ProductName": "Kestova"
  },
  "VarFileInfo": {"Translation": {"LangID": "0409"}}
})";

// "Wed, 25 Feb 2026 09:09:34 +0000"
Result<Time> ParseBuildTime(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  int sign = 1, hh = 0, mm = 0;
  char zone_sign = 0;
  if (end == nullptr || std::sscanf(end, " %c%2d%2d", &zone_sign, &hh, &mm) != 3 ||
      (zone_sign != '+' && zone_sign != '-')) {
    return Err(
        Errorf("parsing time %q as \"Mon, 02 Jan 2006 15:04:05 -0700\": cannot parse", text));
  }
  if (zone_sign == '-') sign = -1;
  Time t;
  t.unix_sec = static_cast<std::int64_t>(::timegm(&tm)) - sign * (hh * 3600 + mm * 60);
  t.nsec = 0;
  return t;
}

struct MetadataCache {
  Metadata data;
  Err err;
};

MetadataCache& Cache() {
  static MetadataCache cache = [] {
    MetadataCache c;
    auto built = ParseBuildTime(ZR_BUILD_TIME);
    if (!built) {
      std::printf("%s\n", built.err->Error().c_str());
      std::fflush(stdout);
      built.value = Time::Now();
    }
    c.err = json::Unmarshal(kMetadataDocument, c.data);
    c.data.RunningSince = Time::Now();
    c.data.CompiledOn = built.value;
    c.data.BuildSHA = ZR_BUILD_SHA;
    return c;
  }();
  return cache;
}

}  // namespace

std::string SymanticVersion::String() const {
  return Sprintf("%v.%v.%v.%v", Major, Minor, Patch, Build);
}

Result<const Metadata*> GetMetadata() {
  static std::once_flag first;
  Err err;
  std::call_once(first, [&] { err = Cache().err; });
  return Result<const Metadata*>(&Cache().data, err);
}

Result<Version> CreateVersion() {
  auto md = GetMetadata();
  if (!md) return md.err;
  const Metadata& m = *md.value;
  Version v;
  v.Name = m.StringFileInfo.Filename;
  v.FileVersion = m.FixedFileInfo.FileVersion.String();
  v.ProductVersion = m.StringFileInfo.ProductVersion;
  v.BuildSHA = m.BuildSHA;
  v.CompiledOn = m.CompiledOn;
  v.RunningSince = m.RunningSince;
  return v;
}

Err WriteVersion(Writer& w) {
  auto v = CreateVersion();
  if (!v) return v.err;
  return w.Write(json::Marshal(v.value));
}

namespace {

// How the agent starts the plugin: the framework knows nothing of the positional
// arguments, which the main action reads itself.
constexpr std::string_view kUsage = R"(Usage:
  %s CONFIG LOGFILE AGENT_TO_PLUGIN PLUGIN_TO_AGENT LOGGER
  %s Version
%s  %s help

Arguments (the three sockets are taken only when all five are given):
  CONFIG           configuration file, default zendrels_agent_plugin_cfg.json (working folder)
  LOGFILE          log file, default zendrels_agent_plugin.log beside the executable
  AGENT_TO_PLUGIN  socket the agent's requests come in on, default \\.\pipe\CoreToZendrels
  PLUGIN_TO_AGENT  socket the events are posted to, default \\.\pipe\ZendrelsToCore
  LOGGER           the agent's logger socket (must exist), default \\.\pipe\logger
)";

// Shows the program under the name it was started by, which is not the product's.
class PluginFormatter : public CLI::Formatter {
 public:
  // commands: the host's own commands, one usage line each, beside Version.
  PluginFormatter(std::string program, const std::vector<Command>& commands)
      : program_(std::move(program)) {
    for (const Command& c : commands) {
      commandLines_ += Sprintf("  %s %s %s\n", program_, c.Name, c.ArgName);
    }
  }
  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (app->get_parent() != nullptr) return CLI::Formatter::make_usage(app, std::move(name));
    return "\n" + Sprintf(kUsage, program_, program_, commandLines_, program_);
  }

 private:
  std::string program_;
  std::string commandLines_;
};

}  // namespace

Err Create(const Execute& action, const std::vector<std::string>& args, int* exit_code,
           const std::vector<Command>& commands) {
  const Metadata& md = *GetMetadata().value;  // its error is the Version command's concern
  const StringFileInfo& sfi = md.StringFileInfo;

  CLI::App cli(sfi.Description, sfi.Filename);
  cli.set_version_flag("-v,--version", sfi.Filename + " version " + sfi.ProductVersion);
  const std::string program =
      args.empty() || args[0].empty() ? sfi.Filename : args[0].substr(args[0].rfind('/') + 1);
  cli.formatter(std::make_shared<PluginFormatter>(program, commands));
  cli.footer("COMPILED: " + md.CompiledOn.RFC3339() + "\nCOPYRIGHT: " + sfi.LegalCopyright);
  // Everything from the first positional on belongs to the main action, untouched.
  cli.prefix_command(true);
  cli.require_subcommand(0, 1);

  Err result;
  bool ran_command = false;
  auto* version = cli.add_subcommand("Version", "Binary Version Information");
  version->group(sfi.ProductName);
  version->callback([&] {
    ran_command = true;
    auto out = MakeFdWriter(STDOUT_FILENO);
    result = WriteVersion(*out);
    std::fflush(stdout);
    ::close(STDOUT_FILENO);
  });
  // One argument slot per command; the callbacks below refer to them.
  std::vector<std::string> command_args(commands.size());
  std::vector<CLI::App*> command_apps;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Command& c = commands[i];
    auto* sub = cli.add_subcommand(c.Name, c.Usage);
    sub->group(sfi.ProductName);
    // The parent hands everything after a positional to the main action; a command
    // checks its own arguments instead.
    sub->prefix_command(false);
    sub->allow_extras(false);
    sub->add_option(c.ArgName, command_args[i], c.ArgUsage)->required();
    sub->callback([&, i] {
      ran_command = true;
      const int status = commands[i].Action(command_args[i]);
      if (exit_code) *exit_code = status;
    });
    command_apps.push_back(sub);
  }
  auto* help = cli.add_subcommand("help", "Shows a list of commands or help for one command");
  help->alias("h");
  help->callback([&] {
    ran_command = true;
    // The application's own help: cli.help() would show that of the selected "help".
    const std::string text =
        cli.get_formatter()->make_help(&cli, cli.get_name(), CLI::AppFormatMode::Normal);
    std::fputs(text.c_str(), stdout);
  });

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();  // program path
  try {
    cli.parse(reversed);
  } catch (const CLI::ParseError& e) {
    int code = cli.exit(e);
    if (exit_code) *exit_code = code;
    for (const CLI::App* sub : command_apps) {
      if (sub->parsed()) return Err();  // the framework has told the user already
    }
    return code == 0 ? Err() : MakeError(e.what());
  }
  if (ran_command) return result;
  return action(cli.remaining());
}

}  // namespace zendrels::app
