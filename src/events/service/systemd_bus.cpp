#include "events/service/systemd_bus.h"

#include <dbus/dbus.h>

#include <set>
#include <string_view>
#include <utility>

#include "common/base/format.h"
#include "events/service/bus_messages.h"

namespace zendrels::events::service {
namespace {

constexpr const char* kSystemd = kSystemdName;
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr std::string_view kServiceSuffix = ".service";
// How long systemd's name may be without an owner before the manager counts as gone: a
// re-exec lets go of the name and takes it again well within this.
constexpr std::chrono::milliseconds kOwnerGrace = kBusCallTimeout;

// Appends one array of strings. The element type is given on opening, so an empty list still
// yields a valid empty array, which Services needs for its first argument.
bool appendStrings(DBusMessageIter* it, const std::vector<const char*>& items) {
  DBusMessageIter arr;
  if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &arr)) {
    return false;
  }
  for (const char* s : items) {
    if (!dbus_message_iter_append_basic(&arr, DBUS_TYPE_STRING, &s)) {
      // An opened container must be closed or abandoned before its parent iterator is given up.
      dbus_message_iter_abandon_container(it, &arr);
      return false;
    }
  }
  return dbus_message_iter_close_container(it, &arr) != 0;
}

// Adds each text as a separate string argument, not as one array. A null message passes through,
// and a failed append drops the message, so a half-filled call is never returned.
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
  // Who owns systemd's name, told by the bus itself; asked for before the owner is, so
  // that a change in between is not missed. Then the manager's signals, and the
  // properties of its units, from the owner.
  for (const char* rule :
       {"type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.freedesktop.systemd1'",
        "type='signal',sender='org.freedesktop.systemd1'"}) {
    dbus::Message match = withStrings(
        dbus::NewCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch"), {rule});
    if (Result<dbus::Message> r = bus->conn_->Call(std::move(match), kBusCallTimeout, token);
        !r.ok()) {
      return r.err;
    }
  }
  // A bus without systemd answers this with the error that names it.
  Result<dbus::Message> owner = bus->conn_->Call(
      withStrings(
          dbus::NewCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner"),
          {kSystemd}),
      kBusCallTimeout, token);
  if (!owner.ok()) return owner.err;
  const char* name = nullptr;
  if (!dbus_message_has_signature(owner.value.get(), "s") ||
      !dbus_message_get_args(owner.value.get(), nullptr, DBUS_TYPE_STRING, &name,
                             DBUS_TYPE_INVALID) ||
      name == nullptr || name[0] != ':') {
    return MakeError("GetNameOwner: an answer that names no connection");
  }
  bus->owner_ = name;
  // A signal the watcher would drop unread is not kept either. Signals that came before
  // the owner was known are dropped with no harm: the first listing follows.
  bus->arrivedOwner_ = bus->owner_;
  SystemdBus* self = bus.get();
  bus->conn_->SetSignalFilter([self](DBusMessage* m) {
    const BusSignal sig = DecodeSignal(m, self->arrivedOwner_);
    if (sig.kind == BusSignal::Kind::kOwnerChanged) self->arrivedOwner_ = sig.owner;
    return sig.kind != BusSignal::Kind::kIgnored;
  });
  // Without Subscribe the manager keeps its unit signals to itself.
  if (Result<dbus::Message> r = bus->subscribe(token); !r.ok()) return r.err;
  return bus;
}

Result<dbus::Message> SystemdBus::subscribe(std::stop_token token) {
  Result<dbus::Message> r = conn_->Call(
      dbus::NewCall(owner_.c_str(), kManagerPath, kManager, "Subscribe"), kBusCallTimeout, token);
  if (r.ok()) subscribeDue_ = false;
  return r;
}

Err SystemdBus::awaitOwner(std::stop_token token) {
  absorbSignals();
  while (owner_.empty()) {
    const auto deadline = ownerGoneAt_ + kOwnerGrace;
    Result<bool> got = conn_->WaitSignal(deadline, token);
    if (!got.ok()) return got.err;
    absorbSignals();
    if (owner_.empty() &&
        (token.stop_requested() || std::chrono::steady_clock::now() >= deadline)) {
      return Errorf("%s has had no owner on the bus for %d ms", kSystemd, kOwnerGrace.count());
    }
  }
  return nullptr;
}

Result<dbus::Message> SystemdBus::listUnits(std::stop_token token) {
  for (;;) {
    const char* member = method_ == Listing::kByPatterns ? "ListUnitsByPatterns"
                         : method_ == Listing::kFiltered ? "ListUnitsFiltered"
                                                         : "ListUnits";
    dbus::Message call = dbus::NewCall(owner_.c_str(), kManagerPath, kManager, member);
    if (call && method_ != Listing::kAll) {
      // Units in any state; only ListUnitsByPatterns can keep to the services itself.
      DBusMessageIter it;
      dbus_message_iter_init_append(call.get(), &it);
      if (!appendStrings(&it, {}) ||
          (method_ == Listing::kByPatterns && !appendStrings(&it, {"*.service"}))) {
        call.reset();
      }
    }
    Result<dbus::Message> listed = conn_->Call(std::move(call), kBusCallTimeout, token);
    if (!listed.ok() && method_ != Listing::kAll &&
        dbus::ErrorName(listed.err) == DBUS_ERROR_UNKNOWN_METHOD) {
      method_ = method_ == Listing::kByPatterns ? Listing::kFiltered : Listing::kAll;
      continue;
    }
    return listed;
  }
}

// Takes in waiting signals before looking at dirty_, so this query can itself drop cached
// properties. A maxAge of zero never counts as current.
bool SystemdBus::ListingCurrent(std::chrono::steady_clock::duration maxAge) {
  absorbSignals();
  return !dirty_ && std::chrono::steady_clock::now() - listedAt_ < maxAge;
}

Result<ServiceSnapshot> SystemdBus::Services(std::stop_token token,
                                             std::chrono::steady_clock::duration maxAge) {
  if (ListingCurrent(maxAge)) return last_;
  if (Err e = awaitOwner(token)) return e;
  if (subscribeDue_) {
    if (Result<dbus::Message> r = subscribe(token); !r.ok()) return r.err;
  }
  const auto now = std::chrono::steady_clock::now();
  Result<dbus::Message> listed = listUnits(token);
  if (!listed.ok()) return listed.err;
  Result<std::vector<ListedUnit>> units = DecodeUnitList(listed.value.get());
  if (!units.ok()) return units.err;

  // The bus gives the listing and the states; the members that come from the unit files
  // are the resolver's, as when polling, so that both sources make the same record.
  ServiceSnapshot snapshot;
  for (const ListedUnit& unit : units.value) {
    const std::string& name = unit.name;
    if (name.size() <= kServiceSuffix.size() || !name.ends_with(kServiceSuffix)) continue;
    snapshot[name] = ListedService(name, unit.activeState);
  }
  dirty_ = false;
  listedAt_ = now;
  last_ = snapshot;
  return snapshot;
}

bool SystemdBus::absorbSignals() {
  bool changed = false;
  for (dbus::Message& m : conn_->TakeSignals()) {
    const BusSignal sig = DecodeSignal(m.get(), owner_);
    switch (sig.kind) {
      case BusSignal::Kind::kIgnored:
        break;
      case BusSignal::Kind::kUnitChanged:
      case BusSignal::Kind::kUnitListed:
        changed = true;
        break;
      case BusSignal::Kind::kReloaded:
      case BusSignal::Kind::kMalformed:
        // Every unit's files were read again, or a unit changed and which is unknown.
        changed = true;
        break;
      case BusSignal::Kind::kOwnerChanged:
        if (sig.owner == owner_) break;
        // A new manager knows nothing of us and may be another version: subscribe, find
        // the way of listing it answers and read every unit again.
        owner_ = sig.owner;
        method_ = Listing::kByPatterns;
        subscribeDue_ = !owner_.empty();
        if (owner_.empty()) {
          ownerGoneAt_ = std::chrono::steady_clock::now();
        } else {
          changed = true;
        }
        break;
    }
  }
  if (changed) dirty_ = true;
  return changed;
}

Result<bool> SystemdBus::WaitChange(std::chrono::steady_clock::time_point deadline,
                                    std::stop_token token) {
  for (;;) {
    // A manager away past the grace of a re-exec is a lost one.
    const auto until = owner_.empty() ? std::min(deadline, ownerGoneAt_ + kOwnerGrace) : deadline;
    Result<bool> got = conn_->WaitSignal(until, token);
    if (!got.ok()) return got.err;
    if (got.value && absorbSignals()) return true;
    if (owner_.empty() && std::chrono::steady_clock::now() >= ownerGoneAt_ + kOwnerGrace) {
      return Errorf("%s has had no owner on the bus for %d ms", kSystemd, kOwnerGrace.count());
    }
    if (!got.value) return false;
  }
}

}  // namespace zendrels::events::service
