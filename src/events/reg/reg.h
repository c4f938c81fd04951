#pragma once
// The registry key model: a key with its set of values, the lock-guarded key maps, and
// the bookkeeping of wanted keys that are present or missed, with the comparison of a
// key's current values against the stored ones.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/logger/logger.h"
#include "events/watcher.h"
#include "model/config/config.h"
#include "model/registry/registry.h"

namespace zendrels::events::reg {

// Value name to its record. Records are shared: copies of the map hold the same records.
using ValueMap = std::map<std::string, std::shared_ptr<model::registry::Value>>;

// The values of one key. Not guarded: copies of an entry share it.
struct SyncKVs {
  ValueMap Kvs;

  // Files each value under its Name as a record of its own, replacing any record of
  // that name.
  template <class... V>
  void Upsert(const V&... values) {
    (upsertOne(values), ...);
  }
  // Removes the record filed under the value's Name.
  void Remove(const model::registry::Value& value);
  // The record filed under name; found is false (and the record empty) when there is none.
  std::pair<std::shared_ptr<model::registry::Value>, bool> Get(const std::string& name) const;
  std::size_t Length() const { return Kvs.size(); }
  // A new map holding the same records.
  ValueMap GetSyncKVregistryValueMap() const { return Kvs; }

 private:
  void upsertOne(const model::registry::Value& value);
};

// None for an empty list; otherwise each name with empty data and Exist false.
std::shared_ptr<SyncKVs> NewSyncKVs(const std::vector<std::string>& names);

// The path with every "/" turned into a backslash.
std::string WinPath(const std::string& path);

struct RegEntry {
  std::string Root;
  std::string Key;
  std::string WinPathStr;
  std::shared_ptr<SyncKVs> Values;  // may be absent; shared by copies of the entry

  // Root and Key joined by "/"; the key keeps its backslashes.
  std::string FullPath() const;

  // The Name of every record in the value set (not the map keys), in the map's order.
  std::vector<std::string> getRegEntryValueNames() const;

  // Queues one event for the key: a JSON array holding its reference with root, key and
  // value names. Waits until the event is taken, or gives up when the token fires.
  void SendMetaData(const logger::LogPtr& log, const config::Event& event, EventChannel& out,
                    const std::string& tag, std::stop_token token = {}) const;
};

// Full path to a copy of an entry, guarded by a read-write lock. Reads hand out copies;
// the value sets inside them stay shared.
class RegKeys {
 public:
  using Map = std::unordered_map<std::string, RegEntry>;

  RegKeys() = default;
  RegKeys(const RegKeys&) = delete;
  RegKeys& operator=(const RegKeys&) = delete;

  void Upsert(const RegEntry& entry);
  void Remove(const RegEntry& entry);
  // A copy of the entry and whether it was there; an empty entry when it was not.
  std::pair<RegEntry, bool> Get(const std::string& fullPath) const;
  Map GetKeyRegEntryMap() const;
  std::size_t Length() const;
  // Rebuilds the map into fresh storage and hands what the old one held back to the
  // system: a long-lived map that once grew large otherwise keeps its peak footprint.
  void ReInit();

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }

  // A lockable whose lock and unlock take and release the read lock.
  struct ReadLocker {
    const RegKeys* keys;
    void lock() const { keys->RLock(); }
    void unlock() const { keys->RUnlock(); }
  };
  ReadLocker RLocker() const { return ReadLocker{this}; }

 private:
  mutable std::shared_mutex mu_;
  Map keys;
};

std::unique_ptr<RegKeys> NewRegKeys();

// Wanted keys that are currently absent, and those that are present.
struct RegState {
  RegKeys MissedKeys;
  RegKeys PresentedKeys;

  // The key is present now.
  void Add(const RegEntry& entry);
  // The key has gone missing.
  void Remove(const RegEntry& entry);

  // Compares the current values of a key with the stored entry. Values that changed or
  // vanished, and values the stored entry does not know, are reported; every compared
  // name is removed from `current`. A key not present yet reports every current value.
  model::registry::Data Diff(const logger::LogPtr& log, const std::string& fullPath,
                             ValueMap& current) const;
};

// The process's key maps, made on first use; start-up touches them.
RegState& ProcessRegState();

// Registers a step with the hourly re-initialisation.
using ReinitRegistrar = std::function<void(std::function<void()>)>;

// Makes the process-wide key maps and the registry test double, and registers the
// hourly re-initialisation of both key maps.
void InitProcessWide(const ReinitRegistrar& registerStep);

}  // namespace zendrels::events::reg
