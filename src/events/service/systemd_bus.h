#pragma once
// The services as systemd's manager lists them on the system bus: one kept connection,
// subscribed to the manager's signals, which say when the listing may have changed. The
// bus gives the names and states; the rest of a record comes from the unit files
// (CompleteFromUnitFiles), as when polling.
//
// Only the connection that owns systemd's name now is believed: calls go to its unique
// name, and signals from anyone else are dropped unread. When the name moves (a re-exec,
// a restart), the new owner is subscribed to and listed at once.

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "common/dbus/bus.h"
#include "events/service/inventory.h"
#include "model/asset/service.h"

namespace zendrels::events::service {

// How long one bus call may take before the bus counts as not answering.
inline constexpr std::chrono::milliseconds kBusCallTimeout{5000};

class SystemdBus {
 public:
  // Connects to the bus at address, checks that systemd's manager is on it and
  // subscribes to its signals.
  static Result<std::unique_ptr<SystemdBus>> Connect(const std::string& address,
                                                     std::stop_token token);

  // The services as listed, with their names and states. Listed again when a signal said
  // something may have changed or the last listing is older than maxAge; otherwise the
  // last listing is still true, since the manager signals every change to a subscriber.
  Result<ServiceSnapshot> Services(std::stop_token token,
                                   std::chrono::steady_clock::duration maxAge);

  // Whether Services(token, maxAge) would answer with the last listing as it stands: no
  // signal since said anything may have changed, and the listing is younger than maxAge.
  bool ListingCurrent(std::chrono::steady_clock::duration maxAge);

  // Waits for a signal that may change what Services() gives, until deadline; true when
  // one came. An error when the connection is lost.
  Result<bool> WaitChange(std::chrono::steady_clock::time_point deadline, std::stop_token token);

  // The ways of listing, newest first: ListUnitsByPatterns (systemd 230 and later),
  // ListUnitsFiltered (213 and later), ListUnits. An older manager answers the newer ones
  // UnknownMethod; the first that works is kept for the owner.
  enum class Listing { kByPatterns, kFiltered, kAll };

 private:
  explicit SystemdBus(std::unique_ptr<dbus::Connection> c) : conn_(std::move(c)) {}
  Result<dbus::Message> listUnits(std::stop_token token);
  Result<dbus::Message> subscribe(std::stop_token token);
  // Waits, within the grace of a re-exec, for systemd's name to have an owner again.
  Err awaitOwner(std::stop_token token);
  // Applies what the kept signals say; true when any may change the services.
  bool absorbSignals();

  std::unique_ptr<dbus::Connection> conn_;
  std::string owner_;  // the unique name owning systemd's; empty while nobody does
  // The owner as the signals that have arrived tell it, which is owner_ once the kept
  // signals are absorbed: what the connection keeps of them.
  std::string arrivedOwner_;
  std::chrono::steady_clock::time_point ownerGoneAt_{};
  bool subscribeDue_ = false;  // the owner is new and does not know us yet
  Listing method_ = Listing::kByPatterns;
  bool dirty_ = true;
  std::chrono::steady_clock::time_point listedAt_{};
  ServiceSnapshot last_;
};

}  // namespace zendrels::events::service
