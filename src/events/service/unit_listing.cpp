#include "events/service/unit_listing.h"

#include <algorithm>
#include <vector>

#include "common/parser/parser.h"

namespace zendrels::events::service {
namespace {

// U+25CF, which systemctl puts in front of units that failed or are not found.
constexpr std::string_view kUnitMarker = "\xE2\x97\x8F";

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool isWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isWordChar(c)) return false;
  }
  return true;
}

// "start/running" or, before a process part, "start/running,": the goal/state word without
// its commas, or empty when the piece is no such word (an instance's "/dev/tty1" is none).
std::string_view goalState(std::string_view piece) {
  while (!piece.empty() && piece.back() == ',') piece.remove_suffix(1);
  const std::size_t slash = piece.find('/');
  if (slash == std::string_view::npos) return {};
  if (!isWord(piece.substr(0, slash)) || !isWord(piece.substr(slash + 1))) return {};
  return piece;
}

}  // namespace

bool ParseSystemctlListing(std::string_view text, const ListedUnitFn& fn) {
  // Split in place, as the line parser would with separator " ": the parser's keyed copy
  // of every line costs more than the rest of the listing's handling.
  bool anyLine = false;
  std::vector<std::string_view> v;
  procparser::ForEachLine(text, [&](std::string_view line) {
    anyLine = true;
    procparser::SplitLineViews(line, " ", v);
    if (v.size() < 4) return;
    // In the C or POSIX locale systemctl puts "*" where it otherwise puts the black
    // circle; an ASCII first piece is a unit name only when it is not that marker.
    if (v[0] == "*" || v[0] == kUnitMarker) {
      fn(v[1], v[3]);
    } else if (isASCII(v[0])) {
      fn(v[0], v[2]);
    }
  });
  return anyLine;
}

std::map<std::string, std::string> ParseInitctlListing(std::string_view text) {
  std::map<std::string, std::string> jobs;
  std::vector<std::string_view> pieces;
  procparser::ForEachLine(text, [&](std::string_view line) {
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return;
    procparser::SplitLineViews(line, " ", pieces);
    std::string name;
    bool inInstance = false;
    for (std::string_view piece : pieces) {
      // The instance, in parentheses after the job's name, may hold anything, slashes too.
      if (!name.empty() && !inInstance && piece.front() == '(') inInstance = true;
      if (!inInstance && !name.empty()) {
        if (const std::string_view state = goalState(piece); !state.empty()) {
          jobs.insert_or_assign(std::move(name), std::string(state));
          return;
        }
      }
      if (inInstance && piece.back() == ')') inInstance = false;
      if (!name.empty()) name += ' ';
      name += piece;
    }
  });
  return jobs;
}

}  // namespace zendrels::events::service
