/*
 * Holds the process's version metadata and runs the command line around a caller's main action.
 * The metadata is built once, on first use, from an embedded JSON document plus build-time macros
 * and the clock, and lives in a function-local static that everything else reads. The version
 * record is a flattened copy of it, written out as JSON. Create fills a cli::Spec from the same
 * metadata, lets cli::Run choose between the version output, a caller's command and the main
 * action, and passes on the error or exit status of what ran.
 */
#include "common/app/app.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/app/build_info.h"
#include "common/app/cli.h"
#include "common/base/format.h"
#include "common/json/json.h"

namespace zendrels::app {
namespace {

// The built-in metadata document; version keys are capitalised here and matched
// without regard to case. Its numbers are the project's version (build_info.h).
#define ZR_VERSION_FIELDS                                          \
  "{\"Major\": " ZR_VERSION_MAJOR ", \"Minor\": " ZR_VERSION_MINOR \
  ", \"Patch\": " ZR_VERSION_PATCH ", \"Build\": " ZR_VERSION_BUILD "}"
// Joined at compile time from adjacent literals, so the ZR_VERSION_* macros must be string
// literals. They land unquoted as JSON numbers in FixedFileInfo, but inside quotes as a three-part
// text in StringFileInfo.
constexpr std::string_view kMetadataDocument =
    R"({
  "FixedFileInfo": {
    "FileVersion": )" ZR_VERSION_FIELDS R"(,
    "ProductVersion": )" ZR_VERSION_FIELDS R"(,
    "FileType": "01"
  },
  "StringFileInfo": {
    "FileDescription": "platform-zendrels-plugin",
    "LegalCopyright": "Copyright (c) the zendrels project authors. All rights reserved.",
    "OriginalFilename": "platform-zendrels-plugin",
    "ProductVersion": ")" ZR_VERSION_MAJOR "." ZR_VERSION_MINOR "." ZR_VERSION_PATCH R"(",
    "ProductName": "Kestova"
  },
  "VarFileInfo": {"Translation": {"LangID": "0409"}}
})";
#undef ZR_VERSION_FIELDS

// "Wed, 25 Feb 2026 09:09:34 +0000"
Result<Time> ParseBuildTime(const std::string& text) {
  // strptime stops after the seconds; the zone is read separately from where it stopped. The
  // two-digit widths split "+0530" into hours 5 and minutes 30.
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
  // timegm reads the fields as UTC whatever the process's time zone, then the offset is taken off:
  // 09:09:34 -0500 has sign -1, so 18000 seconds are added, giving 14:09:34 UTC.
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
    // An unreadable build time is no failure: it is reported on standard output and the current
    // time stands in, so CompiledOn is set either way.
    if (!built) {
      std::printf("%s\n", built.err->Error().c_str());
      std::fflush(stdout);
      built.value = Time::Now();
    }
    c.err = json::Unmarshal(kMetadataDocument, c.data);
    // The document has no keys for these three fields, so they are filled in here.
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

// The pointer leads into the static cache, so callers may keep it but do not own it.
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

// A failed CreateVersion returns before anything reaches the writer.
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

}  // namespace

// The program name is the part of args[0] after its last slash; without a slash, rfind gives npos
// and npos + 1 wraps to 0, which keeps the whole name.
Err Create(const Execute& action, const std::vector<std::string>& args, int* exit_code,
           const std::vector<Command>& commands) {
  const Metadata& md = *GetMetadata().value;  // its error is the Version command's concern
  const StringFileInfo& sfi = md.StringFileInfo;

  // Shown under the name the program was started by, which is not the product's.
  const std::string program =
      args.empty() || args[0].empty() ? sfi.Filename : args[0].substr(args[0].rfind('/') + 1);
  std::string commandLines;  // the host's own commands, one usage line each, beside Version
  for (const Command& c : commands) {
    commandLines += c.Flag.empty()
                        ? Sprintf("  %s %s %s\n", program, c.Name, c.ArgName)
                        : Sprintf("  %s %s [%s] %s\n", program, c.Name, c.Flag, c.ArgName);
  }

  cli::Spec spec;
  spec.description = sfi.Description;
  spec.name = sfi.Filename;
  spec.versionFlag = sfi.Filename + " version " + sfi.ProductVersion;
  // The arguments must follow the order of the four %s in kUsage. Each command line ends in its
  // own newline, so with no commands the third one adds nothing and the help line follows
  // directly.
  spec.usage = Sprintf(kUsage, program, program, commandLines, program);
  spec.footer = "COMPILED: " + md.CompiledOn.RFC3339() + "\nCOPYRIGHT: " + sfi.LegalCopyright;
  spec.group = sfi.ProductName;
  Err result;
  spec.version = [&] {
    auto out = MakeFdWriter(STDOUT_FILENO);
    result = WriteVersion(*out);
    // Buffered stdio text has to go out before the descriptor is closed, or it would be lost.
    std::fflush(stdout);
    ::close(STDOUT_FILENO);
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Command& c = commands[i];
    // The index is captured by value because the loop variable is gone by the time cli::Run gets
    // the spec; commands and exit_code outlive that call, so references do for them.
    spec.commands.push_back({c.Name, c.Usage, c.ArgName, c.ArgUsage,
                             [&, i](const std::string& arg, bool flag) {
                               const int status = commands[i].Action(arg, flag);
                               if (exit_code) *exit_code = status;
                             },
                             c.Flag, c.FlagUsage});
  }

  cli::Outcome outcome = cli::Run(spec, args);
  if (outcome.parseFailed) {
    // The framework has told the user already. Its failure is no error of the run: the
    // caller would log it, and the log file is whatever the mistaken command line named.
    if (exit_code) *exit_code = outcome.exitCode;
    return Err();
  }
  // Only the version callback sets result, so after one of the caller's commands this is an empty
  // error and the outcome is in exit_code alone.
  if (outcome.ranSubcommand) return result;
  return action(outcome.remaining);
}

}  // namespace zendrels::app
