// What systemd's manager, or anyone on the bus, may send the service watcher: a reply or a
// signal of any shape, from any sender. The input steers the message's kind, sender, path
// and member, names its signature and then gives its values (see tests/support/bus_fill.h),
// so every message the bus lets through can be reached. A reply is believed only in its
// one shape, and a signal that tells of units only from the name's owner.

#include <cstdlib>
#include <string>

#include "common/dbus/bus.h"
#include "events/service/bus_messages.h"
#include "fuzz_support.h"
#include "support/bus_fill.h"

using namespace zendrels;
using namespace zendrels::events::service;

namespace {

constexpr const char* kOwner = ":1.7";

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameUnits(const Result<std::vector<ListedUnit>>& a, const Result<std::vector<ListedUnit>>& b) {
  if (a.ok() != b.ok() || a.value.size() != b.value.size()) return false;
  for (std::size_t i = 0; i < a.value.size(); ++i) {
    const ListedUnit &x = a.value[i], &y = b.value[i];
    if (x.name != y.name || x.loadState != y.loadState || x.activeState != y.activeState ||
        x.path != y.path) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Steer steer(data, size);
  const std::uint8_t kind = steer.Byte();
  // The signature: the bytes up to a zero byte.
  std::string_view rest = steer.Rest();
  const std::size_t end = rest.find('\0');
  const std::string signature(rest.substr(0, std::min<std::size_t>(end, 255)));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  testing::ByteStream values(rest);

  static constexpr const char* kSenders[] = {kOwner, ":1.9", DBUS_SERVICE_DBUS, nullptr};
  const char* sender = kSenders[(kind >> 1) % 4];
  if ((kind & 1) == 0) {
    dbus::Message m(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
    if (!m) return 0;
    if (sender != nullptr) dbus_message_set_sender(m.get(), sender);
    if (!testing::FillArgs(m.get(), signature.c_str(), values)) return 0;
    const auto units = DecodeUnitList(m.get());
    check(!units.ok() || signature == kUnitListSignature);
    check(sameUnits(units, DecodeUnitList(m.get())));
    return 0;
  }
  struct SignalMember {
    const char* path;
    const char* iface;
    const char* name;
  };
  static constexpr SignalMember kMembers[] = {
      {"/org/freedesktop/systemd1/unit/a_2eservice", DBUS_INTERFACE_PROPERTIES,
       "PropertiesChanged"},
      {"/org/freedesktop/systemd1", DBUS_INTERFACE_PROPERTIES, "PropertiesChanged"},
      {"/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "UnitNew"},
      {"/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "UnitRemoved"},
      {"/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "Reloading"},
      {"/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "JobRemoved"},
      {DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameOwnerChanged"},
      {"/", "org.example.Other", "NameOwnerChanged"},
  };
  const SignalMember& which = kMembers[(kind >> 3) % std::size(kMembers)];
  dbus::Message m(dbus_message_new_signal(which.path, which.iface, which.name));
  if (!m) return 0;
  if (sender != nullptr) dbus_message_set_sender(m.get(), sender);
  if (!testing::FillArgs(m.get(), signature.c_str(), values)) return 0;
  const std::string_view owner = (kind & 0x40) != 0 ? "" : kOwner;
  const BusSignal got = DecodeSignal(m.get(), owner);
  const std::string from = sender != nullptr ? sender : "";
  switch (got.kind) {
    case BusSignal::Kind::kIgnored:
      break;
    case BusSignal::Kind::kOwnerChanged:
      check(from == DBUS_SERVICE_DBUS && signature == "sss");
      break;
    case BusSignal::Kind::kUnitChanged:
      check(got.path.starts_with(kUnitPathPrefix));
      [[fallthrough]];
    default:
      check(!owner.empty() && from == owner);
  }
  const BusSignal again = DecodeSignal(m.get(), owner);
  check(again.kind == got.kind && again.path == got.path && again.owner == got.owner);
  return 0;
}
