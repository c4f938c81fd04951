#include "host/check_config.h"

#include <unistd.h>

#include <cstdio>

#include "common/base/io.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/logger/logger_json.h"
#include "host/logger_setup.h"
#include "model/config/config.h"

namespace zendrels::host {

int CheckConfig(const std::string& path) {
  // The process logger was made for a log file before the command line was read; it has
  // written nothing yet, and from here on it writes to standard error only.
  logger::Config lc;
  lc.ServiceName = std::string(kServiceName);
  lc.LogLevel = logger::LevelDebug();
  lc.Destination = logger::DestinationStderr();
  if (auto updated = logger::Update(lc); !updated) {
    std::fprintf(stderr, "error while initializing a logger: %s\n", updated.err->Error().c_str());
    return 1;
  }

  auto loaded = config::LoadConfig(path, kStartupTag);
  if (!loaded) {
    std::fprintf(stderr, "zendrels-plugin : Error while reading config: %s\n",
                 loaded.err->Error().c_str());
    return 1;
  }
  // Indented for the reader; the record's own writer decides every value's form.
  auto doc = json::ParseAll(json::Marshal(*loaded.value));
  const std::string text = doc ? doc.value.dump(2) + "\n" : json::Marshal(*loaded.value) + "\n";
  if (Err err = MakeFdWriter(STDOUT_FILENO)->Write(text)) {
    std::fprintf(stderr, "writing the configuration failed: %s\n", err->Error().c_str());
    return 1;
  }
  std::fputs("configuration ok\n", stderr);
  return 0;
}

}  // namespace zendrels::host
