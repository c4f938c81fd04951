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

}  // namespace

bool ParseSystemctlListing(std::string_view text, const ListedUnitFn& fn) {
  // Split in place, as the line parser would with separator " ": the parser's keyed copy
  // of every line costs more than the rest of the listing's handling.
  bool anyLine = false;
  std::vector<std::string_view> v;
  procparser::forEachLine(text, [&](std::string_view line) {
    anyLine = true;
    procparser::splitLineViews(line, " ", v);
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

bool ParseInitctlListing(std::string_view text, std::map<std::string, std::string>& jobs) {
  bool anyLine = false;
  std::vector<std::string_view> v;
  procparser::forEachLine(text, [&](std::string_view line) {
    anyLine = true;
    procparser::splitLineViews(line, " ", v);
    if (v.size() < 2) return;
    if (std::find(v.begin(), v.end(), "process") != v.end()) {
      // "ssh start/running, process 812": the state stands before the process part.
      if (v.size() < 3) return;
      std::string state(v[v.size() - 3]);
      while (!state.empty() && state.back() == ',') state.pop_back();
      jobs[std::string(v[0])] = std::move(state);
      return;
    }
    // "network-interface (lo) start/running": the name may hold blanks.
    std::string name(v[0]);
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      name += ' ';
      name += v[i];
    }
    jobs[std::move(name)] = std::string(v.back());
  });
  return anyLine;
}

}  // namespace zendrels::events::service
