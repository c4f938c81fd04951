#include "events/service/systemd_bus.h"

#include <dbus/dbus.h>

#include <set>
#include <string_view>
#include <utility>

#include "common/base/format.h"

namespace zendrels::events::service {
namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr std::string_view kUnitPathPrefix = "/org/freedesktop/systemd1/unit/";
constexpr std::string_view kServiceSuffix = ".service";

// Reading a message's arguments, tolerant of any shape: what is not of the expected type
// reads as empty, so a bus peer's odd answer gives an incomplete record, never a crash.
std::string stringAt(DBusMessageIter* it) {
  const int t = dbus_message_iter_get_arg_type(it);
  if (t != DBUS_TYPE_STRING && t != DBUS_TYPE_OBJECT_PATH) return {};
  const char* s = nullptr;
  dbus_message_iter_get_basic(it, &s);
  return s != nullptr ? std::string(s) : std::string();
}

// The n-th (from 0) member of a struct, as text.
std::vector<std::string> structStrings(DBusMessageIter* structIt, std::size_t count) {
  std::vector<std::string> out;
  DBusMessageIter f;
  dbus_message_iter_recurse(structIt, &f);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(stringAt(&f));
    if (!dbus_message_iter_next(&f)) break;
  }
  out.resize(count);
  return out;
}

bool appendStrings(DBusMessageIter* it, const std::vector<const char*>& items) {
  DBusMessageIter arr;
  if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &arr)) {
    return false;
  }
  for (const char* s : items) {
    if (!dbus_message_iter_append_basic(&arr, DBUS_TYPE_STRING, &s)) {
      dbus_message_iter_abandon_container(it, &arr);
      return false;
    }
  }
  return dbus_message_iter_close_container(it, &arr) != 0;
}

dbus::Message withStrings(dbus::Message m, std::initializer_list<const char*> args) {
  if (!m) return m;
  for (const char* a : args) {
    if (!dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &a, DBUS_TYPE_INVALID)) return {};
  }
  return m;
}

}  // namespace

Result<std::unique_ptr<SystemdBus>> SystemdBus::Connect(const std::string& address,
                                                        std::stop_token token) {
  Result<std::unique_ptr<dbus::Connection>> c =
      dbus::Connection::Open(address, kBusCallTimeout, token);
  if (!c.ok()) return c.err;
  std::unique_ptr<SystemdBus> bus(new SystemdBus(std::move(c.value)));
  // The manager's signals, and the properties of its units, come from its one sender.
  dbus::Message match =
      withStrings(dbus::NewCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch"),
                  {"type='signal',sender='org.freedesktop.systemd1'"});
  if (Result<dbus::Message> r = bus->conn_->Call(std::move(match), kBusCallTimeout, token);
      !r.ok()) {
    return r.err;
  }
  // Without Subscribe the manager keeps its unit signals to itself; a bus without
  // systemd answers this with the error that names it.
  if (Result<dbus::Message> r = bus->conn_->Call(
          dbus::NewCall(kSystemd, kManagerPath, kManager, "Subscribe"), kBusCallTimeout, token);
      !r.ok()) {
    return r.err;
  }
  return bus;
}

bool SystemdBus::ListingCurrent(std::chrono::steady_clock::duration maxAge) {
  absorbSignals();
  return !dirty_ && std::chrono::steady_clock::now() - listedAt_ < maxAge;
}

Result<ServiceSnapshot> SystemdBus::Services(std::stop_token token,
                                             std::chrono::steady_clock::duration maxAge) {
  if (ListingCurrent(maxAge)) return last_;
  const auto now = std::chrono::steady_clock::now();
  ++listings_;
  dbus::Message call = dbus::NewCall(kSystemd, kManagerPath, kManager, "ListUnitsByPatterns");
  if (call) {
    DBusMessageIter it;
    dbus_message_iter_init_append(call.get(), &it);
    if (!appendStrings(&it, {}) || !appendStrings(&it, {"*.service"})) call.reset();
  }
  Result<dbus::Message> listed = conn_->Call(std::move(call), kBusCallTimeout, token);
  if (!listed.ok()) return listed.err;

  // The bus gives the listing and the states; the members that come from the unit files
  // are the resolver's, as when polling, so that both sources make the same record.
  ServiceSnapshot snapshot;
  DBusMessageIter it, units;
  if (dbus_message_iter_init(listed.value.get(), &it) &&
      dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
    dbus_message_iter_recurse(&it, &units);
    while (dbus_message_iter_get_arg_type(&units) == DBUS_TYPE_STRUCT) {
      // (name, description, load state, active state, ...)
      const std::vector<std::string> f = structStrings(&units, 4);
      dbus_message_iter_next(&units);
      const std::string& name = f[0];
      if (name.size() <= kServiceSuffix.size() || !name.ends_with(kServiceSuffix)) continue;
      snapshot[name] = ListedService(name, f[3]);
    }
  }
  dirty_ = false;
  listedAt_ = now;
  last_ = snapshot;
  return snapshot;
}

bool SystemdBus::absorbSignals() {
  bool changed = false;
  for (dbus::Message& m : conn_->TakeSignals()) {
    DBusMessage* raw = m.get();
    const char* path = dbus_message_get_path(raw);
    if (dbus_message_is_signal(raw, DBUS_INTERFACE_PROPERTIES, "PropertiesChanged")) {
      if (path != nullptr && std::string_view(path).starts_with(kUnitPathPrefix)) {
        changed = true;
      }
    } else if (dbus_message_is_signal(raw, kManager, "UnitNew") ||
               dbus_message_is_signal(raw, kManager, "UnitRemoved")) {
      changed = true;
    } else if (dbus_message_is_signal(raw, kManager, "Reloading")) {
      DBusMessageIter it;
      dbus_bool_t active = TRUE;
      if (dbus_message_iter_init(raw, &it) &&
          dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_BOOLEAN) {
        dbus_message_iter_get_basic(&it, &active);
      }
      // The end of a daemon-reload: every unit's files were read again.
      if (!active) changed = true;
    }
  }
  if (changed) dirty_ = true;
  return changed;
}

Result<bool> SystemdBus::WaitChange(std::chrono::steady_clock::time_point deadline,
                                    std::stop_token token) {
  for (;;) {
    Result<bool> got = conn_->WaitSignal(deadline, token);
    if (!got.ok()) return got.err;
    if (!got.value) return false;
    if (absorbSignals()) return true;
  }
}

}  // namespace zendrels::events::service
