#include "events/service/upstart_list.h"

#include <vector>

#include "common/parser/parser.h"

namespace zendrels::events::service {
namespace {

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

std::map<std::string, std::string> parseInitctlList(std::string_view output) {
  std::map<std::string, std::string> jobs;
  std::vector<std::string_view> pieces;
  procparser::forEachLine(output, [&](std::string_view line) {
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return;
    procparser::splitLineViews(line, " ", pieces);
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
