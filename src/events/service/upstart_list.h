#pragma once
// upstart's job listing, as "initctl list" prints it (the same from 0.6 to 1.13):
//   JOB[ (INSTANCE)] GOAL/STATE[, process PID]
// and, for each further process of the job (a pre-start or post-start script running),
//   \tNAME process PID
// on a line of its own below it. A job's instances are jobs of their own.

#include <map>
#include <string>
#include <string_view>

namespace zendrels::events::service {

// Job name, its instance included ("tty (/dev/tty1)", blanks between words single), to
// its GOAL/STATE word ("start/running"). A line that starts with white space is a further
// process of the job above it and names no job; a line without a GOAL/STATE word outside
// the instance is skipped; what follows that word (the process part) is ignored. A later
// line of the same job replaces an earlier one.
std::map<std::string, std::string> parseInitctlList(std::string_view output);

}  // namespace zendrels::events::service
