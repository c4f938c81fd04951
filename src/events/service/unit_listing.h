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

// upstart's job listing, as "initctl list" prints it (the same from 0.6 to 1.13):
//   JOB[ (INSTANCE)] GOAL/STATE[, process PID]
// and, for each further process of the job (a pre-start or post-start script running),
//   \tNAME process PID
// on a line of its own below it. A job's instances are jobs of their own.
// Job name, its instance included ("tty (/dev/tty1)", blanks between words single), to
// its GOAL/STATE word ("start/running"). A line that starts with white space is a further
// process of the job above it and names no job; a line without a GOAL/STATE word outside
// the instance is skipped; what follows that word (the process part) is ignored. A later
// line of the same job replaces an earlier one.
std::map<std::string, std::string> ParseInitctlListing(std::string_view text);

}  // namespace zendrels::events::service
