#include "events/service/unit_file.h"

#include <utility>

#include "common/base/text.h"

namespace zendrels::events::service {
namespace {

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isComment(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\f\v");
  return first != std::string_view::npos && (line[first] == '#' || line[first] == ';');
}

// Whether the line ends in a backslash that no other backslash escapes.
bool continues(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

void settingOf(std::string_view line, const UnitSettingFn& fn) {
  line = TrimAsciiSpace(line);
  if (line.empty() || line.front() == '[') return;
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = TrimAsciiSpace(line.substr(0, eq));
  if (key.empty()) return;
  fn(key, TrimAsciiSpace(line.substr(eq + 1)));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ForEachUnitSetting(std::string_view text, const UnitSettingFn& fn) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  bool anyLine = false;
  std::string joined;  // a continued line so far
  bool joining = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    anyLine = true;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isComment(line)) continue;
    if (joining) {
      joined.append(line);
      line = joined;
    }
    if (continues(line)) {
      // The backslash gives way to a blank and the next line goes on from there, as it
      // stands, leading blanks and all.
      if (!joining) joined.assign(line);
      joined.back() = ' ';
      joining = true;
      continue;
    }
    settingOf(line, fn);
    joining = false;
  }
  if (joining) settingOf(joined, fn);
  return anyLine;
}

std::string_view WithoutCommandPrefixes(std::string_view command) {
  // "-" ignores a failure, "@" passes its own argv[0], ":" turns off expansion, "+", "!"
  // and "!!" change privileges; they may be combined.
  const std::size_t start = command.find_first_not_of("-@:+!");
  return start == std::string_view::npos ? std::string_view() : command.substr(start);
}

std::string_view FirstCommand(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && isBlank(value[i])) ++i;
    const std::size_t start = i;
    char quote = 0;
    for (; i < value.size(); ++i) {
      const char c = value[i];
      if (quote != 0) {
        if (c == '\\' && i + 1 < value.size()) {
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == '\\' && i + 1 < value.size()) {
        ++i;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (isBlank(c)) {
        break;
      }
    }
    if (value.substr(start, i - start) == ";") return TrimAsciiSpace(value.substr(0, start));
  }
  return TrimAsciiSpace(value);
}

std::string_view InstanceOf(std::string_view unit) {
  const std::size_t at = unit.find('@');
  if (at == std::string_view::npos || !hasSuffix(unit, kServiceSuffix)) return {};
  return unit.substr(at + 1, unit.size() - kServiceSuffix.size() - at - 1);
}

std::string TemplateOf(std::string_view unit) {
  return std::string(unit.substr(0, unit.find('@') + 1)) + std::string(kServiceSuffix);
}

std::string UnescapeUnitName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '-') {
      out += '/';
    } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hexDigit(s[i + 2]) >= 0 &&
               hexDigit(s[i + 3]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 2]) * 16 + hexDigit(s[i + 3]));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ExpandSpecifiers(std::string_view value, std::string_view unit) {
  if (value.find('%') == std::string_view::npos) return std::string(value);
  const std::string_view stem =
      hasSuffix(unit, kServiceSuffix) ? unit.substr(0, unit.size() - kServiceSuffix.size()) : unit;
  const std::size_t at = stem.find('@');
  const std::string_view prefix = stem.substr(0, at);
  const std::string_view instance =
      at == std::string_view::npos ? std::string_view() : stem.substr(at + 1);
  const std::size_t dash = prefix.rfind('-');
  const std::string_view last = dash == std::string_view::npos ? prefix : prefix.substr(dash + 1);
  // A name stands for a path with its slashes written as "-"; a lone "-" is the root.
  auto asPath = [](std::string_view escaped) {
    if (escaped == "-") return std::string("/");
    std::string path = UnescapeUnitName(escaped);
    return path.starts_with('/') ? path : "/" + path;
  };
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char spec = value[++i];
    switch (spec) {
      case 'n':
        out += unit;
        break;
      case 'N':
        out += stem;
        break;
      case 'p':
        out += prefix;
        break;
      case 'P':
        out += UnescapeUnitName(prefix);
        break;
      case 'i':
        out += instance;
        break;
      case 'I':
        out += UnescapeUnitName(instance);
        break;
      case 'j':
        out += last;
        break;
      case 'J':
        out += UnescapeUnitName(last);
        break;
      case 'f':
        out += asPath(at != std::string_view::npos ? instance : prefix);
        break;
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += spec;
    }
  }
  return out;
}

std::vector<std::string> DropInFoldersOf(std::string_view unit) {
  std::vector<std::string> folders = {"service"};
  const std::string_view stem = unit.substr(0, unit.size() - kServiceSuffix.size());
  const std::size_t at = stem.find('@');
  const std::string_view prefixPart = stem.substr(0, at);
  for (std::size_t dash = prefixPart.find('-'); dash != std::string_view::npos;
       dash = prefixPart.find('-', dash + 1)) {
    folders.push_back(std::string(prefixPart.substr(0, dash + 1)) + std::string(kServiceSuffix));
  }
  if (!InstanceOf(unit).empty()) folders.push_back(TemplateOf(unit));
  folders.emplace_back(unit);
  return folders;
}

std::optional<UnitKey> WantedKey(std::string_view key) {
  if (key == "ExecStart") return UnitKey::kExecStart;
  if (key == "User") return UnitKey::kUser;
  if (key == "Type") return UnitKey::kType;
  if (key == "BusName") return UnitKey::kBusName;
  return std::nullopt;
}

void UnitSettings::Apply(UnitKey key, std::string_view value) {
  switch (key) {
    case UnitKey::kExecStart:
      if (value.empty()) {
        firstExec_.clear();
        anyExec_ = false;
      } else if (!anyExec_) {
        firstExec_ = std::string(WithoutCommandPrefixes(FirstCommand(value)));
        anyExec_ = true;
      }
      break;
    case UnitKey::kUser:
      user_ = std::string(value);
      break;
    case UnitKey::kType:
      type_ = std::string(value);
      break;
    case UnitKey::kBusName:
      busName_ = std::string(value);
      break;
  }
}

std::string UnitSettings::ExecutablePath() const {
  return firstExec_;
}

std::string UnitSettings::StartupType() const {
  if (!type_.empty()) return type_;
  if (!busName_.empty()) return "dbus";
  if (!anyExec_) return "oneshot";
  return "simple";
}

}  // namespace zendrels::events::service
