// What systemd's messages are read as, on messages built in memory: the right shape gives
// its fields, any other shape an error, and signals count only from the name's owner.

#include "events/service/bus_messages.h"

#include <gtest/gtest.h>

#include "common/dbus/bus.h"
#include "support/bus_fill.h"

namespace zendrels::events::service {
namespace {

using testing::ByteStream;
using testing::FillArgs;

dbus::Message Reply() {
  return dbus::Message(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
}

// A reply of the given signature, its values made from bytes.
dbus::Message ReplyOfShape(const char* signature, std::string_view bytes = "\x03\x02\x05xyz") {
  dbus::Message m = Reply();
  ByteStream in(bytes);
  EXPECT_TRUE(FillArgs(m.get(), signature, in)) << signature;
  return m;
}

void AppendText(DBusMessageIter* it, int type, const std::string& s) {
  const char* p = s.c_str();
  ASSERT_TRUE(dbus_message_iter_append_basic(it, type, &p));
}

struct Unit {
  std::string name, load, active, path;
};

dbus::Message Listing(const std::vector<Unit>& units) {
  dbus::Message m = Reply();
  DBusMessageIter it, array;
  dbus_message_iter_init_append(m.get(), &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(ssssssouso)", &array);
  for (const Unit& u : units) {
    DBusMessageIter s;
    dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &s);
    for (const std::string& f :
         {u.name, "Unit " + u.name, u.load, u.active, std::string("running"), std::string()}) {
      AppendText(&s, DBUS_TYPE_STRING, f);
    }
    AppendText(&s, DBUS_TYPE_OBJECT_PATH, u.path);
    const dbus_uint32_t job = 0;
    dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT32, &job);
    AppendText(&s, DBUS_TYPE_STRING, "");
    AppendText(&s, DBUS_TYPE_OBJECT_PATH, "/");
    dbus_message_iter_close_container(&array, &s);
  }
  dbus_message_iter_close_container(&it, &array);
  return m;
}

TEST(BusUnitListTest, TheListingsShapeGivesItsUnitsAnyOtherIsAnError) {
  const auto got = DecodeUnitList(
      Listing(
          {{"cron.service", "loaded", "active", "/org/freedesktop/systemd1/unit/cron_2eservice"},
           {"dbus.socket", "masked", "inactive", "/org/freedesktop/systemd1/unit/dbus_2esocket"}})
          .get());
  ASSERT_TRUE(got.ok()) << ErrorText(got.err);
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value[0].name, "cron.service");
  EXPECT_EQ(got.value[0].loadState, "loaded");
  EXPECT_EQ(got.value[0].activeState, "active");
  EXPECT_EQ(got.value[0].path, "/org/freedesktop/systemd1/unit/cron_2eservice");
  EXPECT_EQ(got.value[1].loadState, "masked");
  EXPECT_TRUE(DecodeUnitList(Listing({}).get()).ok());

  // Short records, a record too many fields long, a trailing argument, no array, nothing.
  for (const char* shape : {"a(si)", "a(ss)", "a(ssssssous)", "a(ssssssousos)", "a(ssssssouso)s",
                            "(ssssssouso)", "as", "v", ""}) {
    const auto bad = DecodeUnitList(ReplyOfShape(shape).get());
    EXPECT_FALSE(bad.ok()) << shape;
    EXPECT_NE(ErrorText(bad.err).find("not \"a(ssssssouso)\""), std::string::npos)
        << ErrorText(bad.err);
  }
}

TEST(BusSignalTest, OnlyTheOwnerTellsOfUnitsAndOnlyTheBusOfTheOwner) {
  constexpr const char* kOwner = ":1.7";
  constexpr const char* kUnit = "/org/freedesktop/systemd1/unit/a_2eservice";
  constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
  constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
  using K = BusSignal::Kind;
  struct Case {
    const char* what;
    const char* sender;
    const char* path;
    const char* iface;
    const char* member;
    std::vector<std::pair<int, std::string>> args;  // basic arguments; empty: see shape
    const char* shape;                              // otherwise built from this signature
    const char* owner;
    K want;
    std::string wantText;  // path or owner
  };
  const std::string unitNewPath = "/org/freedesktop/systemd1/unit/b_2eservice";
  const std::vector<Case> cases = {
      {"a unit's change",
       kOwner,
       kUnit,
       DBUS_INTERFACE_PROPERTIES,
       "PropertiesChanged",
       {},
       "sa{sv}as",
       kOwner,
       K::kUnitChanged,
       kUnit},
      {"from another connection",
       ":1.9",
       kUnit,
       DBUS_INTERFACE_PROPERTIES,
       "PropertiesChanged",
       {},
       "sa{sv}as",
       kOwner,
       K::kIgnored,
       ""},
      {"while nobody owns the name",
       kOwner,
       kUnit,
       DBUS_INTERFACE_PROPERTIES,
       "PropertiesChanged",
       {},
       "sa{sv}as",
       "",
       K::kIgnored,
       ""},
      {"the manager's own properties",
       kOwner,
       kManagerPath,
       DBUS_INTERFACE_PROPERTIES,
       "PropertiesChanged",
       {},
       "sa{sv}as",
       kOwner,
       K::kIgnored,
       ""},
      {"a change of another shape",
       kOwner,
       kUnit,
       DBUS_INTERFACE_PROPERTIES,
       "PropertiesChanged",
       {},
       "sa{ss}as",
       kOwner,
       K::kMalformed,
       ""},
      {"a new unit",
       kOwner,
       kManagerPath,
       kManager,
       "UnitNew",
       {{DBUS_TYPE_STRING, "b.service"}, {DBUS_TYPE_OBJECT_PATH, unitNewPath}},
       "",
       kOwner,
       K::kUnitListed,
       unitNewPath},
      {"a unit gone",
       kOwner,
       kManagerPath,
       kManager,
       "UnitRemoved",
       {{DBUS_TYPE_STRING, "b.service"}, {DBUS_TYPE_OBJECT_PATH, unitNewPath}},
       "",
       kOwner,
       K::kUnitListed,
       unitNewPath},
      {"a new unit without its path",
       kOwner,
       kManagerPath,
       kManager,
       "UnitNew",
       {{DBUS_TYPE_STRING, "b.service"}},
       "",
       kOwner,
       K::kMalformed,
       ""},
      {"a new unit from another",
       ":1.9",
       kManagerPath,
       kManager,
       "UnitNew",
       {{DBUS_TYPE_STRING, "b.service"}, {DBUS_TYPE_OBJECT_PATH, unitNewPath}},
       "",
       kOwner,
       K::kIgnored,
       ""},
      {"the end of a reload",
       kOwner,
       kManagerPath,
       kManager,
       "Reloading",
       {},
       "b",
       kOwner,
       K::kReloaded,
       ""},
      {"a reload of another shape",
       kOwner,
       kManagerPath,
       kManager,
       "Reloading",
       {},
       "u",
       kOwner,
       K::kMalformed,
       ""},
      {"a job", kOwner, kManagerPath, kManager, "JobNew", {}, "uos", kOwner, K::kIgnored, ""},
      {"a new owner",
       DBUS_SERVICE_DBUS,
       DBUS_PATH_DBUS,
       DBUS_INTERFACE_DBUS,
       "NameOwnerChanged",
       {{DBUS_TYPE_STRING, "org.freedesktop.systemd1"},
        {DBUS_TYPE_STRING, kOwner},
        {DBUS_TYPE_STRING, ":1.8"}},
       "",
       kOwner,
       K::kOwnerChanged,
       ":1.8"},
      {"the name let go",
       DBUS_SERVICE_DBUS,
       DBUS_PATH_DBUS,
       DBUS_INTERFACE_DBUS,
       "NameOwnerChanged",
       {{DBUS_TYPE_STRING, "org.freedesktop.systemd1"},
        {DBUS_TYPE_STRING, kOwner},
        {DBUS_TYPE_STRING, ""}},
       "",
       kOwner,
       K::kOwnerChanged,
       ""},
      {"another name's owner",
       DBUS_SERVICE_DBUS,
       DBUS_PATH_DBUS,
       DBUS_INTERFACE_DBUS,
       "NameOwnerChanged",
       {{DBUS_TYPE_STRING, "org.example.x"}, {DBUS_TYPE_STRING, ""}, {DBUS_TYPE_STRING, ":1.8"}},
       "",
       kOwner,
       K::kIgnored,
       ""},
      {"an owner named by a peer",
       ":1.9",
       DBUS_PATH_DBUS,
       DBUS_INTERFACE_DBUS,
       "NameOwnerChanged",
       {{DBUS_TYPE_STRING, "org.freedesktop.systemd1"},
        {DBUS_TYPE_STRING, kOwner},
        {DBUS_TYPE_STRING, ":1.9"}},
       "",
       kOwner,
       K::kIgnored,
       ""},
      {"an owner named by the current owner",
       kOwner,
       DBUS_PATH_DBUS,
       DBUS_INTERFACE_DBUS,
       "NameOwnerChanged",
       {{DBUS_TYPE_STRING, "org.freedesktop.systemd1"},
        {DBUS_TYPE_STRING, kOwner},
        {DBUS_TYPE_STRING, ":1.9"}},
       "",
       kOwner,
       K::kIgnored,
       ""},
  };
  for (const Case& c : cases) {
    dbus::Message m(dbus_message_new_signal(c.path, c.iface, c.member));
    ASSERT_TRUE(dbus_message_set_sender(m.get(), c.sender));
    if (c.args.empty()) {
      // Reloading(false) when built from a zero byte.
      ByteStream in("");
      ASSERT_TRUE(FillArgs(m.get(), c.shape, in)) << c.what;
    } else {
      DBusMessageIter it;
      dbus_message_iter_init_append(m.get(), &it);
      for (const auto& [type, text] : c.args) AppendText(&it, type, text);
    }
    const BusSignal got = DecodeSignal(m.get(), c.owner);
    EXPECT_EQ(got.kind, c.want) << c.what;
    EXPECT_EQ(c.want == K::kOwnerChanged ? got.owner : got.path, c.wantText) << c.what;
  }
  // Reloading(true) is the start of a reload, which changes nothing yet.
  dbus::Message start(dbus_message_new_signal(kManagerPath, kManager, "Reloading"));
  dbus_message_set_sender(start.get(), kOwner);
  ByteStream one("\x01");
  ASSERT_TRUE(FillArgs(start.get(), "b", one));
  EXPECT_EQ(DecodeSignal(start.get(), kOwner).kind, K::kIgnored);
}

}  // namespace
}  // namespace zendrels::events::service
