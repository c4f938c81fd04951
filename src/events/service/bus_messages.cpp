/*
 * Turns D-Bus messages into unit records and watcher signals. The signature is compared as a whole
 * first, because libdbus's iterators leave it to the caller to read each field as the type it has.
 * Signals are then sorted by sender: the bus for a change of owner, the current owner for
 * everything else. No state is kept here; a kOwnerChanged result carries the name that later calls
 * need as owner.
 */
#include "events/service/bus_messages.h"

#include <cstring>
#include <memory>

#include "common/base/format.h"

namespace zendrels::events::service {
namespace {

constexpr const char* kManagerIface = "org.freedesktop.systemd1.Manager";

std::string signatureOf(DBusMessage* m) {
  const char* sig = dbus_message_get_signature(m);
  return sig != nullptr ? std::string(sig) : std::string();
}

// The text at it; the caller has checked the type (s or o).
std::string textAt(DBusMessageIter* it) {
  const char* s = nullptr;
  // libdbus hands out a pointer into the message, so the text is copied to outlive it.
  dbus_message_iter_get_basic(it, &s);
  return s != nullptr ? std::string(s) : std::string();
}

Err wrongShape(std::string_view what, std::string_view want, const std::string& got) {
  return Errorf("%s of signature %q, not %q", std::string(what), got, std::string(want));
}

}  // namespace

Result<std::vector<ListedUnit>> DecodeUnitList(DBusMessage* reply) {
  const std::string sig = signatureOf(reply);
  if (sig != kUnitListSignature) return wrongShape("unit listing", kUnitListSignature, sig);
  std::vector<ListedUnit> units;
  DBusMessageIter it, array;
  dbus_message_iter_init(reply, &it);
  dbus_message_iter_recurse(&it, &array);
  // The type turns invalid at the end of the array, so an empty listing gives an empty vector and
  // no error.
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
    DBusMessageIter f;
    dbus_message_iter_recurse(&array, &f);
    // The first seven members are six strings and the object path, all of which textAt can read;
    // the job id after them is a number, so reading stops before it.
    std::string fields[7];
    for (std::string& field : fields) {
      field = textAt(&f);
      dbus_message_iter_next(&f);
    }
    units.push_back(ListedUnit{std::move(fields[0]), std::move(fields[2]), std::move(fields[3]),
                               std::move(fields[6])});
    dbus_message_iter_next(&array);
  }
  return units;
}

BusSignal DecodeSignal(DBusMessage* m, std::string_view owner) {
  BusSignal out;
  if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL) return out;
  const char* senderText = dbus_message_get_sender(m);
  const std::string_view sender = senderText != nullptr ? senderText : "";
  const std::string sig = signatureOf(m);
  if (dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
    if (sender != DBUS_SERVICE_DBUS || sig != "sss") return out;
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    if (textAt(&it) != kSystemdName) return out;
    // The arguments are name, old owner and new owner, so two steps reach the last: from
    // (systemd's name, ":1.5", ":1.9") the owner is ":1.9".
    dbus_message_iter_next(&it);
    dbus_message_iter_next(&it);
    out.kind = BusSignal::Kind::kOwnerChanged;
    out.owner = textAt(&it);
    return out;
  }
  // Without the empty test, a message with no sender would match while systemd's name has no
  // owner.
  if (owner.empty() || sender != owner) return out;
  const char* pathText = dbus_message_get_path(m);
  const std::string_view path = pathText != nullptr ? pathText : "";
  // Each of the manager's signals that matter, with the one shape it has.
  struct KnownSignal {
    const char* iface;
    const char* member;
    const char* signature;
  };
  static constexpr KnownSignal kKnown[] = {
      {DBUS_INTERFACE_PROPERTIES, "PropertiesChanged", "sa{sv}as"},
      {kManagerIface, "UnitNew", "so"},
      {kManagerIface, "UnitRemoved", "so"},
      {kManagerIface, "Reloading", "b"},
  };
  for (const KnownSignal& k : kKnown) {
    if (!dbus_message_is_signal(m, k.iface, k.member)) continue;
    // Only a signal known by interface and member can be malformed; others from the owner end up
    // as kIgnored.
    if (sig != k.signature) {
      out.kind = BusSignal::Kind::kMalformed;
      return out;
    }
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    if (std::strcmp(k.member, "PropertiesChanged") == 0) {
      // The manager's own properties (its job counters, say) change no service.
      if (!path.starts_with(kUnitPathPrefix)) return out;
      out.kind = BusSignal::Kind::kUnitChanged;
      out.path = path;
    } else if (std::strcmp(k.member, "Reloading") == 0) {
      // libdbus writes a whole dbus_bool_t, which is wider than a C++ bool.
      dbus_bool_t active = TRUE;
      dbus_message_iter_get_basic(&it, &active);
      // Only its end means every unit's files were read again.
      if (!active) out.kind = BusSignal::Kind::kReloaded;
    } else {
      // Steps over the unit name to its object path.
      dbus_message_iter_next(&it);
      out.kind = BusSignal::Kind::kUnitListed;
      out.path = textAt(&it);
    }
    return out;
  }
  return out;
}

}  // namespace zendrels::events::service
