// Built into the plugin, not a test helper: this platform has no registry, so the watcher
// reports from this stand-in and its fixed keys.

#include "events/reg/registry_mock.h"

#include <algorithm>
#include <thread>

#include "model/registry/regentry.h"

namespace zendrels::events::reg {
namespace {

using model::registry::Value;

// The map keys differ from the value names on purpose: reports must carry the names.
std::map<std::string, RegEntry> TestEntries() {
  auto first = std::make_shared<SyncKVs>();
  first->Kvs = {{"testkey1", std::make_shared<Value>(Value{"name1", "data1", true})},
                {"testkey11", std::make_shared<Value>(Value{"name11", "data11", true})},
                {"testkey12", std::make_shared<Value>(Value{"(Default)", "default", true})}};
  auto second = std::make_shared<SyncKVs>();
  second->Kvs = {{"testkey2", std::make_shared<Value>(Value{"name2", "data2", true})},
                 {"testkey22", std::make_shared<Value>(Value{})}};
  // The third member, WinPathStr, stays empty here, while procceedWithRegEntry fills it from the
  // key.
  const RegEntry a{"HKEY_LOCAL_MACHINE", "test1\\path1\\subpath1", "", first};
  const RegEntry b{"HKEY_CURRENT_USER", "test2\\path2", "", second};
  return {{a.FullPath(), a}, {b.FullPath(), b}};
}

bool Holds(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace

RegistryMock::RegistryMock(std::chrono::milliseconds pace) : pace_(pace) {}

// The mutex and the atomic make the class immovable, so the object has to be built directly in the
// return statement. It holds no keys until Init is called.
RegistryMock NewRegistryMock() {
  return RegistryMock();
}

void RegistryMock::Init() {
  // Built before the lock is taken, so that a running check waits only for the hand-over.
  auto entries = TestEntries();
  std::lock_guard lock(mu);
  regEntries = std::move(entries);
}

void RegistryMock::Add(const RegEntry& entry) {
  std::lock_guard lock(mu);
  regEntries.insert_or_assign(entry.FullPath(), entry);
}

void RegistryMock::Delete(const RegEntry& entry) {
  std::lock_guard lock(mu);
  regEntries.erase(entry.FullPath());
}

void RegistryMock::ChangeKey(const RegEntry& oldEntry, const RegEntry& newEntry) {
  // Both steps share one lock, so no check can see the moment when neither key is there. A changed
  // path counts as one key gone and one appeared; an unchanged path gives no report.
  std::lock_guard lock(mu);
  regEntries.erase(oldEntry.FullPath());
  regEntries.insert_or_assign(newEntry.FullPath(), newEntry);
}

std::vector<std::string> RegistryMock::FullPaths() const {
  std::lock_guard lock(mu);
  std::vector<std::string> paths;
  paths.reserve(regEntries.size());
  for (const auto& [path, entry] : regEntries) paths.push_back(path);
  return paths;
}

std::pair<RegEntry, bool> RegistryMock::procceedWithRegEntry(const config::Event& event) const {
  if (event.Type != "registry") return {RegEntry{}, false};
  auto [root, key] = model::registry::ParsePath(event.API.Path);
  RegEntry entry{root, key, WinPath(key), NewSyncKVs(event.API.ValueNames)};
  // An event that names no values has no value set at all, so the pointer must be tested. Upsert
  // files by name: a name listed twice leaves one record.
  if (entry.Values) {
    for (const auto& name : event.API.ValueNames) entry.Values->Upsert(Value{name, "", false});
  }
  return {std::move(entry), true};
}

void RegistryMock::ListenREGEvents(std::stop_token token, EventChannel& out, WaitGroup& /*wg*/,
                                   const config::Event& event, const std::string& tag) {
  const auto [entry, ok] = procceedWithRegEntry(event);
  if (!ok) return;
  // The baseline of this call: a key added later is not in it, so its removal goes unreported
  // here.
  auto known = FullPaths();
  auto log = logger::Get();
  // The first check comes before any wait, so one is made even if the token has already fired.
  do {
    bool gone = false;
    {
      // The lock ends with this block, because the report below may wait on the queue and would
      // otherwise hold up Add and Delete.
      std::lock_guard lock(mu);
      auto it = std::find_if(known.begin(), known.end(),
                             [&](const std::string& p) { return !regEntries.contains(p); });
      if (it != known.end()) {
        // Forgetting the path keeps it from being reported at every later check. Of two keys
        // deleted together, the second is found at the next check.
        known.erase(it);
        gone = true;
      }
    }
    ++checks_;
    if (gone) entry.SendMetaData(log, event, out, tag, token);
  } while (SleepFor(pace_, token));
}

void RegistryMock::TryToSubscribeForPreviousMissedKeys(std::stop_token token, WaitGroup& /*wg*/,
                                                       const logger::LogPtr& log,
                                                       const config::Event& event,
                                                       EventChannel& out, const std::string& tag) {
  const auto [entry, ok] = procceedWithRegEntry(event);
  if (!ok) return;
  auto known = FullPaths();
  // Reports wait on the queue; they end with the token and are joined before we return.
  std::vector<std::jthread> reports;
  do {
    bool appeared = false;
    {
      std::lock_guard lock(mu);
      for (const auto& [path, unused] : regEntries) {
        if (!Holds(known, path)) {
          known.push_back(path);
          // Paths are only ever added to known, so a key that leaves and comes back is not
          // reported again.
          appeared = true;
          break;
        }
      }
    }
    ++checks_;
    if (appeared) {
      // The captured references stay valid because the threads are joined before the call returns.
      // The task takes no stop token from its jthread, so only the captured token can cut its wait
      // short.
      reports.emplace_back([&, entry, token] { entry.SendMetaData(log, event, out, tag, token); });
    }
  } while (SleepFor(pace_, token));
}

RegistryMock& ProcessRegistryMock() {
  static RegistryMock mock;
  // Initialising a static runs Init once, even when several threads make the first call together.
  // Later calls do not refill the keys, so changes to them last.
  static const bool filled = (mock.Init(), true);
  (void)filled;
  return mock;
}

}  // namespace zendrels::events::reg
