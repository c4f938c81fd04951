/*
 * Keeps registry keys in two maps, present and missed, both filed under the entry's full path, and
 * works out what changed in a key's values. Adding an entry to the state moves it to the present
 * map, and removing it moves it to the missed one. The comparison looks up the present map only,
 * so a missed key is treated like an unknown one. Start-up creates the shared state and registers
 * a step that rebuilds both maps.
 */
#include "events/reg/reg.h"

#include <malloc.h>

#include <mutex>

#include "common/base/format.h"
#include "common/base/time.h"
#include "common/json/json.h"
#include "events/reg/registry_mock.h"
#include "model/registry/regentry.h"

namespace zendrels::events::reg {

using model::registry::RegEntryRef;
using model::registry::Value;

void SyncKVs::upsertOne(const Value& value) {
  // A fresh record replaces the old one, so a pointer handed out earlier by Get still shows the
  // former value.
  Kvs.insert_or_assign(value.Name, std::make_shared<Value>(value));
}

void SyncKVs::Remove(const Value& value) {
  Kvs.erase(value.Name);
}

std::pair<std::shared_ptr<Value>, bool> SyncKVs::Get(const std::string& name) const {
  auto it = Kvs.find(name);
  if (it == Kvs.end()) return {nullptr, false};
  return {it->second, true};
}

std::shared_ptr<SyncKVs> NewSyncKVs(const std::vector<std::string>& names) {
  if (names.empty()) return nullptr;
  auto kvs = std::make_shared<SyncKVs>();
  for (const auto& name : names) kvs->Upsert(Value{name, "", false});
  return kvs;
}

std::string WinPath(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string RegEntry::FullPath() const {
  return Sprintf("%s/%s", Root, Key);
}

std::vector<std::string> RegEntry::getRegEntryValueNames() const {
  std::vector<std::string> names;
  if (!Values) return names;
  names.reserve(Values->Kvs.size());
  // A null record yields an empty name, so the list is as long as the map.
  for (const auto& [key, value] : Values->Kvs) names.push_back(value ? value->Name : std::string());
  return names;
}

void RegEntry::SendMetaData(const logger::LogPtr& /*log*/, const config::Event& event,
                            EventChannel& out, const std::string& /*tag*/,
                            std::stop_token token) const {
  // Encoding a list of plain records cannot fail, so there is no error to report here.
  const std::vector<RegEntryRef> refs{RegEntryRef{Root, Key, getRegEntryValueNames()}};
  Publish(out, EventMetadata{event.Type, json::Marshal(refs), ""}, std::move(token));
}

void RegKeys::Upsert(const RegEntry& entry) {
  std::unique_lock lock(mu_);
  keys.insert_or_assign(entry.FullPath(), entry);
}

void RegKeys::Remove(const RegEntry& entry) {
  std::unique_lock lock(mu_);
  keys.erase(entry.FullPath());
}

std::pair<RegEntry, bool> RegKeys::Get(const std::string& fullPath) const {
  std::shared_lock lock(mu_);
  auto it = keys.find(fullPath);
  if (it == keys.end()) return {RegEntry{}, false};
  return {it->second, true};
}

RegKeys::Map RegKeys::GetKeyRegEntryMap() const {
  std::shared_lock lock(mu_);
  return keys;
}

std::size_t RegKeys::Length() const {
  std::shared_lock lock(mu_);
  return keys.size();
}

void RegKeys::ReInit() {
  std::unique_lock lock(mu_);
  if (keys.empty()) return;
  // A hash map never shrinks its bucket array; a fresh one is sized for what is left.
  Map fresh(keys.begin(), keys.end());
  // The old nodes and buckets must be freed before the trim, or there would be little to give
  // back. The exclusive lock is held throughout, so no reader sees the map empty.
  Map().swap(keys);
  ::malloc_trim(0);
  keys = std::move(fresh);
}

std::unique_ptr<RegKeys> NewRegKeys() {
  return std::make_unique<RegKeys>();
}

void RegState::Add(const RegEntry& entry) {
  // Each map takes its own lock in turn, so a reader between the two steps can find the key in
  // both maps; in Remove, in neither.
  PresentedKeys.Upsert(entry);
  MissedKeys.Remove(entry);
}

void RegState::Remove(const RegEntry& entry) {
  PresentedKeys.Remove(entry);
  MissedKeys.Upsert(entry);
}

model::registry::Data RegState::Diff(const logger::LogPtr& /*log*/, const std::string& fullPath,
                                     ValueMap& current) const {
  const auto [stored, known] = PresentedKeys.Get(fullPath);
  model::registry::Data data{fullPath, true, Time::Now(), {}};
  if (known && stored.Values) {
    for (const auto& [name, was] : stored.Values->Kvs) {
      auto it = current.find(name);
      // A null record counts as vanished. It stays in `current`, where the null test of the last
      // loop keeps it from being reported twice.
      if (it == current.end() || !it->second) {
        data.Values.push_back(Value{name, "", false});
        continue;
      }
      const Value& now = *it->second;
      const Value before = was ? *was : Value{};
      if (now.Data != before.Data || now.Exist != before.Exist) {
        data.Values.push_back(Value{name, now.Data, now.Exist});
      }
      // Erased last because `now` refers into this record. With A=1, B=2 stored and A=1, C=3
      // current, A is dropped here, B is reported as not existing, and C is left for the last
      // loop.
      current.erase(it);
    }
  }
  // What is left was never stored: new values of a known key, or all of an unknown one.
  for (const auto& [name, value] : current) {
    if (value) data.Values.push_back(*value);
  }
  return data;
}

RegState& ProcessRegState() {
  static RegState state;
  return state;
}

void InitProcessWide(const ReinitRegistrar& registerStep) {
  ProcessRegState();
  ProcessRegistryMock();
  registerStep([] {
    auto& state = ProcessRegState();
    state.MissedKeys.ReInit();
    state.PresentedKeys.ReInit();
  });
}

}  // namespace zendrels::events::reg
