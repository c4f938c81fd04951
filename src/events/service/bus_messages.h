#pragma once
// What systemd's manager says on the bus, read from its messages: the listing replies and the
// signals. Pure functions of a message, so that any message a
// peer can send (one built in memory in the tests and the fuzz target) can be put to them.
// Each checks the message's signature before it reads a field: a message of another shape
// is an error of that message, never a record with fields left empty or made up.

#include <dbus/dbus.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/base/errors.h"

namespace zendrels::events::service {

inline constexpr const char* kSystemdName = "org.freedesktop.systemd1";
inline constexpr std::string_view kUnitPathPrefix = "/org/freedesktop/systemd1/unit/";

// The one reply signature of ListUnits, ListUnitsFiltered and ListUnitsByPatterns:
// (name, description, load state, active state, sub state, following, unit path, job id,
// job type, job path).
inline constexpr const char* kUnitListSignature = "a(ssssssouso)";

struct ListedUnit {
  std::string name;
  std::string loadState;
  std::string activeState;
  std::string path;
};

// The units of a listing reply. ListUnits and ListUnitsFiltered give every kind of unit:
// the caller keeps the services.
Result<std::vector<ListedUnit>> DecodeUnitList(DBusMessage* reply);

// A signal as the watcher takes it.
struct BusSignal {
  enum class Kind {
    kIgnored,       // not systemd's, or nothing that changes a service
    kUnitChanged,   // PropertiesChanged of a unit: path
    kUnitListed,    // UnitNew or UnitRemoved: path
    kReloaded,      // the end of a daemon-reload
    kOwnerChanged,  // systemd's bus name has a new owner (empty: none)
    kMalformed,     // the manager's, of a shape it never sends: what changed is unknown
  };
  Kind kind = Kind::kIgnored;
  std::string path;
  std::string owner;
};

// Only the bus itself tells who owns systemd's name, and only that owner tells of units:
// any other connection may address a signal to us with systemd's paths and members.
BusSignal DecodeSignal(DBusMessage* m, std::string_view owner);

}  // namespace zendrels::events::service
