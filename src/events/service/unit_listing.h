#pragma once
// The service managers' listings read as text: "systemctl --all" and "initctl list".
// Pure: the programs are run elsewhere (inventory.h).

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace zendrels::events::service {

// Calls fn(unit, state) for every line of systemctl's listing that names a unit, with its
// activation state word. Headings, the legend and the summary pass too; they are not
// ".service" names and fall away when a snapshot is made. False for a text without any
// line.
using ListedUnitFn = std::function<void(std::string_view unit, std::string_view state)>;
bool ParseSystemctlListing(std::string_view text, const ListedUnitFn& fn);

// Job name -> state text, from initctl's listing; a later line for the same job replaces
// an earlier one. False for a text without any line.
bool ParseInitctlListing(std::string_view text, std::map<std::string, std::string>& jobs);

}  // namespace zendrels::events::service
