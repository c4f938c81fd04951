/*
 * Checks a configuration text against the field tables of Config and Event and collects notes
 * about what would be ignored or misread. LintConfig walks the parsed main document with one
 * Linter, then decodes it to learn its include names, and reads, trial-decodes and walks each
 * include with a Linter of its own. The Linters append to one shared vector, so notes come out in
 * walking order. Which checks a member gets is settled at compile time by the C++ type of its
 * field.
 */
#include "model/config/config_lint.h"

#include <cctype>
#include <string_view>
#include <type_traits>

#include "common/json/json.h"
#include "common/logger/logger_json.h"
#include "model/config/config.h"

namespace zendrels::config {
namespace {

// The event types some part of the plugin takes on this platform; any other is stored and
// never watched.
constexpr std::string_view kEventTypes[] = {"process", "service",    "linuxInstalledSoftware",
                                            "disk",    "filesystem", "registry"};
// Upper case, because Level folds the configured word with Upper before comparing.
constexpr std::string_view kLevelWords[] = {"OFF",  "FATAL", "ERROR", "WARN",
                                            "INFO", "DEBUG", "TRACE"};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for a negative value other than EOF, so a byte above 0x7F has to pass
    // through unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Join(std::string_view base, std::string_view member) {
  return base.empty() ? std::string(member) : std::string(base) + "." + std::string(member);
}

template <class T>
struct IsVector : std::false_type {};
template <class U>
struct IsVector<std::vector<U>> : std::true_type {
  using Item = U;
};

class Linter {
 public:
  Linter(std::string file, std::vector<LintNote>& notes) : file_(std::move(file)), notes_(notes) {}

  void Note(std::string path, std::string what) {
    notes_.push_back({file_, std::move(path), std::move(what)});
  }

  // Each key is matched against T's fields without regard to letter case, and the first match
  // decides the type it is checked as. The path keeps the key as the file spells it.
  template <Described T>
  void Object(const json::Value& v, const std::string& path) {
    if (!v.is_object()) return;  // the loader has refused any other type already
    for (const auto& [key, member] : v.items()) {
      bool known = false;
      ForEachField<T>([&](const auto& f) {
        if (known || !EqualFold(key, f.json)) return;
        known = true;
        Member<typename std::decay_t<decltype(f)>::Member>(member, Join(path, key));
      });
      if (!known) Note(Join(path, key), "unknown member, ignored");
    }
    if constexpr (std::is_same_v<T, Event>) EventType(v, path);
  }

 private:
  template <class M>
  void Member(const json::Value& v, const std::string& path) {
    if constexpr (std::is_same_v<M, logger::LogLevel>) {
      Level(v, path);
    } else if constexpr (Described<M>) {
      Object<M>(v, path);
    } else if constexpr (IsVector<M>::value) {
      // Item exists only in the vector specialisation, so this test must stay nested inside the
      // IsVector branch. A vector of plain values, such as strings, gets no check of its elements.
      if constexpr (Described<typename IsVector<M>::Item>) {
        if (!v.is_array()) return;
        for (std::size_t i = 0; i < v.size(); ++i) {
          Object<typename IsVector<M>::Item>(v[i], path + "[" + std::to_string(i) + "]");
        }
      }
    }
  }

  void Level(const json::Value& v, const std::string& path) {
    if (v.is_null()) return;
    if (!v.is_string()) {
      Note(path, "a level is a word in quotes such as \"INFO\", not " + std::string(v.type_name()) +
                     " " + v.dump() + "; it reads as INFO");
      return;
    }
    // "info" becomes INFO and passes, while "WARNING" matches no entry and is noted.
    const std::string word = Upper(v.get<std::string>());
    for (std::string_view w : kLevelWords) {
      if (word == w) return;
    }
    Note(path, "unknown level " + v.dump() +
                   " reads as INFO; the levels are OFF, FATAL, ERROR, WARN, INFO, DEBUG, TRACE");
  }

  // The comparison is exact, so "Process" is noted although "process" is known. Only the first
  // string member named type, in whatever letter case, is judged; an event without one gets no
  // note.
  void EventType(const json::Value& event, const std::string& path) {
    for (const auto& [key, type] : event.items()) {
      if (!EqualFold(key, "type") || !type.is_string()) continue;
      const std::string t = type.get<std::string>();
      for (std::string_view known : kEventTypes) {
        if (t == known) return;
      }
      std::string list;
      for (std::string_view known : kEventTypes)
        list += (list.empty() ? "" : ", ") + std::string(known);
      Note(Join(path, key), "event type " + type.dump() + " is watched by no part of the plugin (" +
                                list + "; letter case counts)");
      return;
    }
  }

  std::string file_;
  // A reference, so the vector must outlive the Linter.
  std::vector<LintNote>& notes_;
};

}  // namespace

std::string LintNote::String() const {
  return file + ": " + (path.empty() ? std::string() : path + ": ") + what;
}

std::vector<LintNote> LintConfig(const std::string& file, const std::string& text,
                                 const FileReader& read) {
  std::vector<LintNote> notes;
  auto doc = json::ParseFirst(text);
  if (!doc) return notes;
  Linter main(file, notes);
  main.Object<Config>(doc.value, "");

  Config cfg;
  // Without a decoded Config there are no include names to follow, so only the notes of the walk
  // above are returned.
  if (json::Decode(doc.value, cfg)) return notes;
  for (std::size_t i = 0; i < cfg.Includes.size(); ++i) {
    const std::string& inc = cfg.Includes[i];
    const std::string where = "includes[" + std::to_string(i) + "]";
    auto content = read(inc);
    if (!content) {
      main.Note(where, "include file " + inc + " cannot be read, skipped: " + content.err->Error());
      continue;
    }
    auto parsed = json::ParseAll(content.value);
    std::string broken;
    if (!parsed) {
      broken = parsed.err->Error();
    } else if (!parsed.value.is_object()) {
      broken = std::string("it holds ") + parsed.value.type_name() +
               ", not an object whose members are lists of events";
    } else {
      // A trial decode: the events are discarded and only the error counts. The first member that
      // fails marks the whole include as skipped, and its members are then not walked, so it
      // yields a single note.
      for (const auto& [key, list] : parsed.value.items()) {
        std::vector<Event> events;
        if (Err err = json::Decode(list, events)) {
          broken = key + ": " + err->Error();
          break;
        }
      }
    }
    if (!broken.empty()) {
      main.Note(where, "include file " + inc + " is skipped: " + broken);
      continue;
    }
    Linter included(inc, notes);
    for (const auto& [key, list] : parsed.value.items()) {
      for (std::size_t j = 0; j < list.size(); ++j) {
        included.Object<Event>(list[j], key + "[" + std::to_string(j) + "]");
      }
    }
  }
  return notes;
}

}  // namespace zendrels::config
