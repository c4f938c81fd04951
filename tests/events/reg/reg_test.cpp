/*
 * Exercises the in-memory side of registry watching with entries built by hand: splitting and
 * joining paths, the value set each key carries, the map of keys, the state that compares stored
 * values with current ones, and the JSON that comes out. Keys are looked up by full path, which is
 * the root, one forward slash, then the key with its backslashes kept, as in HKEY_LOCAL_MACHINE/A.
 * Entries are copied in and out of the maps while their value sets are shared through pointers, so
 * several tests compare addresses as well as contents. Sending an event needs a second thread,
 * because the channel used has no capacity.
 */
#include "events/reg/reg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "model/registry/regentry.h"

namespace zendrels::events::reg {
namespace {

using model::registry::Value;

// Upsert files each record under its own name, so a name given twice would keep only the last
// record.
std::shared_ptr<SyncKVs> Kvs(const std::vector<Value>& values) {
  auto kvs = std::make_shared<SyncKVs>();
  for (const auto& v : values) kvs->Upsert(v);
  return kvs;
}

// Returns a copy of the map, whose shared pointers keep the records alive after the temporary set
// is gone. Diff erases from the map it is handed, so each case needs one of its own.
ValueMap Current(const std::vector<Value>& values) {
  return Kvs(values)->Kvs;
}

// The joining slash is there even when a part is empty: a root without a key gives "HKEY_USERS/"
// and two empty parts give "/". Backslashes inside the key stay as they are.
TEST(RegEntryTest, FullPathAndWinPath) {
  const struct {
    const char* root;
    const char* key;
    const char* full;
  } full[] = {
      {"HKEY_CURRENT_USER", "test2\\path2", "HKEY_CURRENT_USER/test2\\path2"},
      {"HKEY_USERS", "", "HKEY_USERS/"},
      {"", "", "/"},
  };
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  for (const auto& c : full) EXPECT_EQ((RegEntry{c.root, c.key, "", nullptr}.FullPath()), c.full);

  // WinPath replaces slashes one for one and collapses nothing, so "//" becomes two backslashes
  // and a mixed "a\b/c" changes only at its forward slash.
  const struct {
    const char* in;
    const char* want;
  } win[] = {{"SOFTWARE/Vendor/App", "SOFTWARE\\Vendor\\App"},
             {"a\\b/c", "a\\b\\c"},
             {"//", "\\\\"},
             {"", ""}};
  for (const auto& c : win) EXPECT_EQ(WinPath(c.in), c.want) << c.in;
}

// The root ends at the first backslash, and all trailing backslashes are dropped from the key, two
// of them in the first case. A leading backslash therefore means an empty root. Forward slashes do
// not split: "HKLM/SOFTWARE\App" gives the root "HKLM/SOFTWARE" and the key "App".
TEST(RegEntryTest, ParsePath) {
  const struct {
    const char* in;
    const char* root;
    const char* key;
  } cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App\\\\", "HKEY_LOCAL_MACHINE",
       "SOFTWARE\\Vendor\\App"},
      {"HKEY_USERS", "HKEY_USERS", ""},
      {"HKEY_USERS\\", "HKEY_USERS", ""},
      {"", "", ""},
      {"\\SOFTWARE\\App", "", "SOFTWARE\\App"},
      {"HKLM/SOFTWARE\\App", "HKLM/SOFTWARE", "App"},
  };
  for (const auto& c : cases) {
    const auto [root, key] = model::registry::ParsePath(c.in);
    EXPECT_EQ(root, c.root) << c.in;
    EXPECT_EQ(key, c.key) << c.in;
  }
}

TEST(SyncKVsTest, UpsertGetRemoveAndSharing) {
  SyncKVs kvs;
  kvs.Upsert(Value{"a", "1", true}, Value{"b", "2", false});
  ASSERT_EQ(kvs.Length(), 2u);
  EXPECT_EQ(*kvs.Get("a").first, (Value{"a", "1", true}));
  EXPECT_EQ(*kvs.Get("b").first, (Value{"b", "2", false}));
  kvs.Upsert(Value{"a", "9", false});
  EXPECT_EQ(*kvs.Get("a").first, (Value{"a", "9", false})) << "replaces the record of that name";
  EXPECT_EQ(kvs.Length(), 2u);

  // A copy of the map holds the same records.
  const ValueMap copy = kvs.GetSyncKVregistryValueMap();
  // Compares addresses, because a copied record with equal contents would not prove sharing.
  EXPECT_EQ(copy.at("a").get(), kvs.Get("a").first.get());

  // Removal goes by name alone: the stored record is now {"a", "9", false}, and the differing data
  // and flag passed here do not matter.
  kvs.Remove(Value{"a", "ignored", true});
  // A miss gives a null record along with false, so callers must look at the flag or the pointer
  // before dereferencing.
  const auto [gone, found] = kvs.Get("a");
  EXPECT_FALSE(found);
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(kvs.Length(), 1u);
}

// No names means a null pointer, not an empty set, so users of the result have to allow for null.
// Otherwise each name starts with empty data and marked as not existing.
TEST(SyncKVsTest, NewFromNames) {
  EXPECT_EQ(NewSyncKVs({}), nullptr);
  auto kvs = NewSyncKVs({"x", "y"});
  ASSERT_NE(kvs, nullptr);
  EXPECT_EQ(*kvs->Get("x").first, (Value{"x", "", false}));
  EXPECT_EQ(*kvs->Get("y").first, (Value{"y", "", false}));
}

TEST(RegEntryTest, ValueNamesAreTheRecordsOwnNames) {
  auto kvs = std::make_shared<SyncKVs>();
  // The map keys differ from the record names on purpose. The result must come from the records,
  // in map order, and a default record contributes an empty name instead of being skipped.
  kvs->Kvs = {{"k1", std::make_shared<Value>(Value{"name1", "d", true})},
              {"k2", std::make_shared<Value>(Value{})}};
  EXPECT_EQ((RegEntry{"R", "K", "", kvs}.getRegEntryValueNames()),
            (std::vector<std::string>{"name1", ""}));
  EXPECT_TRUE((RegEntry{"R", "K", "", nullptr}.getRegEntryValueNames().empty()));
}

// The event carries only root, key and value names, never the values' data. Empty parts are left
// out of the JSON, so an entry with an empty key and no value set shrinks to its root. Names come
// out in map order, which puts the empty name before "name2".
TEST(RegEntryTest, SendMetaDataQueuesOneReference) {
  const config::Event event = [] {
    config::Event e;
    e.Type = "registry";
    return e;
  }();
  const struct {
    RegEntry entry;
    const char* want;
  } cases[] = {
      {{"HKEY_CURRENT_USER", "test2\\path2", "", Kvs({{"name2", "d", true}, {"", "", false}})},
       R"([{"root":"HKEY_CURRENT_USER","key":"test2\\path2","values":["","name2"]}])"},
      {{"HKEY_USERS", "", "", nullptr}, R"([{"root":"HKEY_USERS"}])"},
  };
  for (const auto& c : cases) {
    // With no capacity the send waits for a taker, hence the separate thread. The channel is
    // declared before the thread so that the thread has been joined by the time the channel is
    // destroyed.
    EventChannel out(0);
    std::jthread send([&] { c.entry.SendMetaData(logger::Get(), event, out, "tag"); });
    auto got = out.TakeFor(std::chrono::seconds(10));
    ASSERT_EQ(got.status, ChanStatus::kOk);
    EXPECT_EQ(got.value->EventType, "registry");
    EXPECT_EQ(got.value->EventDataBytes, c.want);
    // The tag passed to the send does not become the transaction id.
    EXPECT_EQ(got.value->TxnID, "");
  }

  // Nobody takes: the token ends the wait.
  EventChannel out(0);
  std::stop_source stop;
  std::jthread send(
      [&] { cases[0].entry.SendMetaData(logger::Get(), event, out, "tag", stop.get_token()); });
  // The stop may land before the send starts waiting or while it waits. Both must let it return,
  // or the join below would hang.
  stop.request_stop();
  send.join();
}

TEST(RegKeysTest, CopiesOutAndSharesValueSets) {
  RegKeys keys;
  const RegEntry a{"HKEY_LOCAL_MACHINE", "A", "A", Kvs({{"v", "1", true}})};
  keys.Upsert(a);
  keys.Upsert(RegEntry{"HKEY_LOCAL_MACHINE", "B", "B", nullptr});
  EXPECT_EQ(keys.Length(), 2u);

  auto [got, found] = keys.Get("HKEY_LOCAL_MACHINE/A");
  ASSERT_TRUE(found);
  EXPECT_EQ(got.WinPathStr, "A");
  got.Key = "changed";
  EXPECT_EQ(keys.Get("HKEY_LOCAL_MACHINE/A").first.Key, "A") << "entries are copies";
  EXPECT_EQ(got.Values.get(), a.Values.get()) << "value sets are shared";

  // A miss returns an entry with every part empty, so the flag is what tells it from a real one.
  auto [none, missing] = keys.Get("HKEY_LOCAL_MACHINE/C");
  EXPECT_FALSE(missing);
  EXPECT_TRUE(none.Root.empty() && none.Key.empty() && !none.Values);

  EXPECT_EQ(keys.GetKeyRegEntryMap().size(), 2u);
  // Only the full path counts for removal; the stored entry had "B" as its Windows path and this
  // one has none.
  keys.Remove(RegEntry{"HKEY_LOCAL_MACHINE", "B", "", nullptr});
  EXPECT_EQ(keys.Length(), 1u);

  // Held as a reader, the lock still admits other readers.
  auto reader = keys.RLocker();
  std::lock_guard shared(reader);
  EXPECT_TRUE(keys.Get("HKEY_LOCAL_MACHINE/A").second);
}

TEST(RegKeysTest, ReInitKeepsEveryEntry) {
  // Covers an empty map, a single entry and a large map. For 1000 the map grows to 3000 entries
  // and falls back to 1000 before the rebuild.
  for (const int n : {0, 1, 1000}) {
    RegKeys keys;
    for (int i = 0; i < n; ++i) {
      keys.Upsert(RegEntry{"HKEY_USERS", "k" + std::to_string(i), "",
                           Kvs({{"v", std::to_string(i), true}})});
    }
    // Grow and shrink, so the rebuild has something to give back.
    for (int i = 0; i < 2 * n; ++i)
      keys.Upsert(RegEntry{"HKEY_TMP", std::to_string(i), "", nullptr});
    for (int i = 0; i < 2 * n; ++i)
      keys.Remove(RegEntry{"HKEY_TMP", std::to_string(i), "", nullptr});
    keys.ReInit();
    ASSERT_EQ(keys.Length(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto [entry, found] = keys.Get("HKEY_USERS/k" + std::to_string(i));
      ASSERT_TRUE(found) << i;
      // Each entry holds its own index as data, so a rebuild that mixed up value sets would show.
      EXPECT_EQ(entry.Values->Get("v").first->Data, std::to_string(i));
    }
  }
}

// Removing a key that was never added still files it as missed. Adding it then takes it out of the
// missed map, so it is not in both.
TEST(RegStateTest, AddAndRemoveMoveKeysBetweenMaps) {
  RegState state;
  const RegEntry e{"HKEY_USERS", "k", "", nullptr};
  state.Remove(e);
  EXPECT_TRUE(state.MissedKeys.Get(e.FullPath()).second);
  EXPECT_FALSE(state.PresentedKeys.Get(e.FullPath()).second);
  state.Add(e);
  EXPECT_FALSE(state.MissedKeys.Get(e.FullPath()).second);
  EXPECT_TRUE(state.PresentedKeys.Get(e.FullPath()).second);
}

// Diff reports what differs from the stored values and erases from the caller's map each name it
// finds stored. With a=1, b=2 stored and a=1, b=3 current, it reports b=3 and leaves nothing. A
// stored name that is gone is reported with empty data and marked as not existing. New names are
// reported but stay in the map, and for an unknown key that is all of them.
TEST(RegStateTest, Diff) {
  const std::string path = "HKEY_USERS/k";
  const struct {
    const char* name;
    bool known;
    std::shared_ptr<SyncKVs> stored;
    std::vector<Value> current;
    std::vector<Value> want;
    std::vector<std::string> left;  // names still in the caller's map afterwards
  } cases[] = {
      {"changed data",
       true,
       Kvs({{"a", "1", true}, {"b", "2", true}}),
       {{"a", "1", true}, {"b", "3", true}},
       {{"b", "3", true}},
       {}},
      {"changed existence",
       true,
       Kvs({{"a", "1", true}}),
       {{"a", "1", false}},
       {{"a", "1", false}},
       {}},
      {"value gone", true, Kvs({{"c", "x", true}}), {}, {{"c", "", false}}, {}},
      {"new value of a known key",
       true,
       Kvs({{"a", "1", true}}),
       {{"a", "1", true}, {"d", "4", true}},
       {{"d", "4", true}},
       {"d"}},
      {"known key without values", true, nullptr, {{"x", "5", true}}, {{"x", "5", true}}, {"x"}},
      {"unknown key",
       false,
       nullptr,
       {{"a", "1", true}, {"b", "", false}},
       {{"a", "1", true}, {"b", "", false}},
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    RegState state;
    if (c.known) state.Add(RegEntry{"HKEY_USERS", "k", "", c.stored});
    ValueMap current = Current(c.current);
    // Clock readings on both sides bound the timestamp; equality is allowed because the clock may
    // not advance between them.
    const Time before = Time::Now();
    const auto data = state.Diff(logger::Get(), path, current);
    const Time after = Time::Now();
    EXPECT_EQ(data.Path, path) << c.name;
    // The key is reported as existing even when its last value is gone or it was not known before.
    EXPECT_TRUE(data.Exist) << c.name;
    ASSERT_TRUE(data.Timestamp.has_value()) << c.name;
    EXPECT_LE(before, *data.Timestamp) << c.name;
    EXPECT_LE(*data.Timestamp, after) << c.name;
    EXPECT_EQ(data.Values, c.want) << c.name;
    std::vector<std::string> left;
    for (const auto& [name, v] : current) left.push_back(name);
    EXPECT_EQ(left, c.left) << c.name;
  }
}

TEST(RegModelJsonTest, Forms) {
  EXPECT_EQ(json::Marshal(Value{"a", "", false}), R"({"name":"a","exist":false})");
  EXPECT_EQ(json::Marshal(Value{"a", "<1>", true}),
            R"({"name":"a","data":"\u003c1\u003e","exist":true})");
  EXPECT_EQ(json::Marshal(model::registry::Data{"HKEY_USERS/k", false, std::nullopt, {}}),
            R"({"path":"HKEY_USERS/k","exist":false,"timestamp":null})");
  EXPECT_EQ(
      json::Marshal(
          model::registry::Data{"p", true, Time{1700000000, 250000000}, {{"a", "1", true}}}),
      R"({"path":"p","exist":true,"timestamp":"2023-11-14T22:13:20.25Z","values":[{"name":"a","data":"1","exist":true}]})");
}

}  // namespace
}  // namespace zendrels::events::reg
