#include "host/check_config.h"

#include <unistd.h>

#include <cstdio>

#include "common/base/io.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/logger/logger_json.h"
#include "host/logger_setup.h"
#include "model/config/config.h"
#include "model/config/config_lint.h"

namespace zendrels::host {

std::string ConfigErrorLine(const std::string& path, const std::string& error) {
  const bool named = !path.empty() && error.find(path) != std::string::npos;
  return "zendrels-plugin : Error while reading config: " + (named ? error : path + ": " + error) +
         "\n";
}

int CheckConfig(const std::string& path, bool strict) {
  // The process logger was made for a log file before the command line was read; it has
  // written nothing yet and must write nothing: the load's own lines would repeat what
  // this command says once, with the member's path.
  logger::Config lc;
  lc.ServiceName = std::string(kServiceName);
  lc.LogLevel = logger::LevelOff();
  lc.Destination = logger::DestinationStderr();
  if (auto updated = logger::Update(lc); !updated) {
    std::fprintf(stderr, "error while initializing a logger: %s\n", updated.err->Error().c_str());
    return 1;
  }

  auto loaded = config::LoadConfig(path, kStartupTag);
  if (!loaded) {
    std::fputs(ConfigErrorLine(path, loaded.err->Error()).c_str(), stderr);
    return 1;
  }
  // The load succeeded, so the file was read; read again for the findings.
  auto text = ReadFile(path);
  std::vector<config::LintNote> notes;
  if (text) notes = config::LintConfig(path, text.value, ReadFile);
  for (const auto& n : notes) std::fprintf(stderr, "warning: %s\n", n.String().c_str());

  // Indented for the reader; the record's own writer decides every value's form.
  auto doc = json::ParseAll(json::Marshal(*loaded.value));
  const std::string out = doc ? doc.value.dump(2) + "\n" : json::Marshal(*loaded.value) + "\n";
  if (Err err = MakeFdWriter(STDOUT_FILENO)->Write(out)) {
    std::fprintf(stderr, "writing the configuration failed: %s\n", err->Error().c_str());
    return 1;
  }
  std::fputs(
      "the values shown are the file's (include events appended, perfProcess polling 10 s when "
      "unset); each watcher applies its own fallback to a value of 0 or below when it runs\n",
      stderr);
  if (!notes.empty()) {
    std::fprintf(stderr, "%s, %zu warning%s\n",
                 strict ? "configuration refused (--strict)" : "configuration ok", notes.size(),
                 notes.size() == 1 ? "" : "s");
    return strict ? 1 : 0;
  }
  std::fputs("configuration ok\n", stderr);
  return 0;
}

}  // namespace zendrels::host
