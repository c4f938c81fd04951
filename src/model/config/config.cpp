#include "model/config/config.h"

#include "common/base/io.h"
#include "common/json/json.h"
#include "common/logger/logger_json.h"

namespace zendrels::config {
namespace {

constexpr std::string_view kPerfProcess = "perfProcess";
constexpr std::int64_t kPerfProcessPollingDefault = 10;

std::mutex path_mu;
std::string remembered_path;

Result<std::string> readCfgFile(const std::string& path) {
  return ReadFile(path);
}

// Each include contributes events only; a bad include is skipped, never fatal.
void readIncludes(Config& cfg, logger::Log& log, std::string_view tag) {
  const std::vector<std::string> includes = cfg.Includes;
  for (const auto& path : includes) {
    auto content = readCfgFile(path);
    if (!content) {
      log.Debug(tag, "Couldn't open config include file %s, error: %v", path, content.err);
      continue;
    }
    auto doc = json::ParseAll(content.value);
    Err err = doc.err;
    std::vector<Event> events;
    if (!err && !doc.value.is_object()) {
      err = MakeError("json: cannot unmarshal " + std::string(doc.value.type_name()) +
                      " into value of type map[string][]Event");
    }
    if (!err) {
      for (const auto& [key, list] : doc.value.items()) {
        std::vector<Event> part;
        err = json::Decode(list, part);
        if (err) break;
        events.insert(events.end(), part.begin(), part.end());
      }
    }
    if (err) {
      log.Debug(tag, "Couldn't unmarshal config include file %s , error: %v", path, err);
      continue;
    }
    cfg.Events.insert(cfg.Events.end(), events.begin(), events.end());
  }
}

// A missing, zero or negative interval counts as unset: 0 or -5 becomes 10, while 3 stays.
void setDefautValue(Config& cfg) {
  for (auto& ev : cfg.Events) {
    if (ev.Name == kPerfProcess && ev.API.PollingIntervalInSec <= 0) {
      ev.API.PollingIntervalInSec = kPerfProcessPollingDefault;
    }
  }
}

}  // namespace

// The pointer is copied under the lock, so a caller keeps its configuration alive and unchanged
// even when a reload swaps in another.
ConfigPtr SConfig::Get() const {
  std::lock_guard lock(m);
  return Config;
}

void SConfig::ReplaceConfig(ConfigPtr config) {
  std::lock_guard lock(m);
  Config = std::move(config);
}

SConfig& Holder() {
  static SConfig holder;
  return holder;
}

// Values of the right type that the plugin still cannot use: refused as a type error is.
static Err checkRanges(const Config& cfg) {
  if (const auto& mb = cfg.EventSpoolMaxMB;
      mb && (*mb < kEventSpoolMaxMBLeast || *mb > kEventSpoolMaxMBMost)) {
    return MakeError("json: Config.eventSpoolMaxMB " + std::to_string(*mb) +
                     " is out of range: a whole number of MB from " +
                     std::to_string(kEventSpoolMaxMBLeast) + " to " +
                     std::to_string(kEventSpoolMaxMBMost));
  }
  return nullptr;
}

Result<Config> readConfigFromJSON(const std::string& path, std::string_view tag) {
  auto log = logger::Get();
  log->Info(tag, "Looking for JSON config file (%s)", path);
  auto content = readCfgFile(path);
  if (!content) {
    log->Error(tag, "Unable to Parse Data", "Reading configuration from JSON (%s) failed: %s", path,
               content.err);
    return content.err;
  }
  Config cfg;
  Err err = json::Unmarshal(content.value, cfg);
  if (!err) err = checkRanges(cfg);
  if (err) {
    log->Error(tag, "Unable to Parse Data", "Reading configuration from JSON (%s) failed: %s", path,
               err);
    return err;
  }
  readIncludes(cfg, *log, tag);
  // Runs after the includes are merged, so that their events get the default too.
  setDefautValue(cfg);
  return cfg;
}

Result<ConfigPtr> LoadConfig(const std::string& path, std::string_view tag) {
  {
    // The lock must end with this block: ReloadConfig takes path_mu again through ConfigPath, and
    // a std::mutex locked twice by one thread would deadlock.
    std::lock_guard lock(path_mu);
    remembered_path = path;
  }
  return ReloadConfig(tag);
}

Result<ConfigPtr> ReloadConfig(std::string_view tag) {
  auto loaded = readConfigFromJSON(ConfigPath(), tag);
  // Returning before ReplaceConfig leaves the previous configuration in force when a reload fails.
  if (!loaded) return loaded.err;
  auto fresh = std::make_shared<const Config>(std::move(loaded.value));
  Holder().ReplaceConfig(fresh);
  return ConfigPtr(fresh);
}

std::string ConfigPath() {
  std::lock_guard lock(path_mu);
  return remembered_path;
}

}  // namespace zendrels::config
