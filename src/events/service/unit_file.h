#pragma once
// The grammar of systemd's unit files and unit names: a file's text to its settings, and
// the rules that say which files apply to a unit. Pure: nothing here reads a file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendrels::events::service {

inline constexpr std::string_view kServiceSuffix = ".service";

// The most of one unit file or drop-in that is read; a larger one counts as unreadable.
inline constexpr std::size_t kMaxUnitFileBytes = std::size_t{1} << 20;

// Calls fn(key, value) for every assignment of a unit file's text, in file order, as
// systemd reads them: a line that ends in an unescaped backslash goes on in the next
// (the backslash becomes a blank, comment lines in between are skipped); a comment line
// ("#" or ";") and a section heading are no settings; the key is what stands before the
// first "=", the value all after it, both trimmed, so a value keeps its own "=" signs.
// False for a text without any line.
using UnitSettingFn = std::function<void(std::string_view key, std::string_view value)>;
bool ForEachUnitSetting(std::string_view text, const UnitSettingFn& fn);

// A command line of ExecStart without the prefixes that change how systemd runs it
// ("-", "@", ":", "+", "!", "!!").
std::string_view WithoutCommandPrefixes(std::string_view command);

// The first command of one ExecStart value: systemd takes a lone ";" between words as the
// end of one command and the start of the next. Blanks around it are dropped.
std::string_view FirstCommand(std::string_view value);

// The instance part of "name@instance.service"; empty for any other unit.
std::string_view InstanceOf(std::string_view unit);

// "name@.service" for "name@instance.service".
std::string TemplateOf(std::string_view unit);

// Undoes systemd's escaping of a name: "-" stands for "/", "\xNN" for the byte NN.
std::string UnescapeUnitName(std::string_view s);

// A value with the specifiers filled in that name the unit ("%n", "%N", "%p", "%P", "%i",
// "%I", "%j", "%J", "%f"); "%%" is a plain "%". Specifiers that need the running host or
// the unit's file stay as written.
std::string ExpandSpecifiers(std::string_view value, std::string_view unit);

// The drop-in folders that apply to a unit, by the name each has without ".d": the
// folder of all services, those of the name's prefixes up to each "-"
// ("a-b-c.service": "a-.service", "a-b-.service"), that of the template for an instance,
// and the unit's own.
std::vector<std::string> DropInFoldersOf(std::string_view unit);

// The settings of a unit file that a service record is made from.
enum class UnitKey : std::uint8_t { kExecStart, kUser, kType, kBusName };
std::optional<UnitKey> WantedKey(std::string_view key);

// The settings a unit's file and drop-ins give, applied in order. ExecStart is a list: an
// empty value empties it, any other adds its commands; what runs first is the first
// command after the last empty one. An empty "User=", "Type=" or "BusName=" brings back
// the default; otherwise a later line of the same key replaces an earlier one.
class UnitSettings {
 public:
  void Apply(UnitKey key, std::string_view value);
  // The first command as the file writes it, prefixes stripped; empty when none.
  std::string ExecutablePath() const;
  const std::string& User() const { return user_; }
  // The type systemd gives a service whose files set none.
  std::string StartupType() const;

 private:
  std::string firstExec_, user_, type_, busName_;
  bool anyExec_ = false;
};

}  // namespace zendrels::events::service
