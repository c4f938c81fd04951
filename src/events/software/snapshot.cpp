#include <re2/re2.h>

#include <cstddef>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "common/base/exception.h"
#include "common/base/format.h"
#include "common/base/io.h"
#include "common/base/text.h"
#include "common/env/env.h"
#include "common/logger/logger.h"
#include "common/parser/parser.h"
#include "common/sync/sync.h"
#include "events/software/software.h"

namespace zendrels::events::software {

using asset::InstalledSoftware;
using asset::InstalledSoftwareMap;

namespace {

// Runs a package program through the machine's runner and collects its standard output.
// `completed` tells whether the program ran to an exit status of its own, success or not,
// rather than failing to start, dying of a signal or being stopped. No time-out of its own:
// the snapshot's bounds the whole collection and ends the command through the token.
Result<std::string> runProgram(const Env& runner, const std::string& program,
                               const std::vector<std::string>& args, std::stop_token stop,
                               bool& completed) {
  Result<std::unique_ptr<ReadCloser>> run =
      runner.GetCommandReader(program, args, std::move(stop), kNoCommandTimeout);
  completed = run.ok() || IsExitStatus(run.err);
  std::string output;
  if (run.value) {
    output = std::move(ReadAll(*run.value).value);
    run.value->Close();
  }
  return Result<std::string>(std::move(output), run.err);
}

// A package program's answer: through the memo when there is one.
Result<std::string> query(const SoftwareSettings& settings, PackageQueryMemo* memo,
                          const std::string& program, const std::vector<std::string>& args,
                          std::stop_token stop) {
  const Env& runner = *settings.Runner;
  const auto run = [&runner](const std::string& p, const std::vector<std::string>& a,
                             std::stop_token s, bool& completed) {
    return runProgram(runner, p, a, std::move(s), completed);
  };
  if (memo == nullptr) {
    bool completed = false;
    return run(program, args, std::move(stop), completed);
  }
  return memo->Run(program, args, std::move(stop), run);
}

bool Stopped(const Err& err) {
  return err == CommandStoppedError();
}

// The whole collection behind one snapshot.
Result<InstalledSoftwareMap> collect(const std::string& tag, const SoftwareSettings& settings,
                                     std::stop_token stop, PackageQueryMemo* memo) {
  auto output = query(settings, memo, settings.DpkgQuery, DpkgQueryArgs(settings.Root), stop);
  bool fromDpkg = true;
  if (!output.ok()) {
    if (Stopped(output.err)) return output.err;
    fromDpkg = false;
    output = query(settings, memo, settings.Rpm, RpmQueryArgs(settings.Root), stop);
    if (!output.ok()) return output.err;
  }
  InstalledSoftwareMap packages;
  if (Err err = fromDpkg ? ParseInstalledSoftware(output.value, packages)
                         : ParseRpmInstalledSoftware(output.value, packages)) {
    return err;
  }

  auto custom = getCustomInstalledSoftware(settings, stop, memo);
  if (!custom.ok()) {
    if (Stopped(custom.err) || stop.stop_requested()) return custom.err;
    logger::Get()->Error(tag, "Unable to fetch Data",
                         "Issue occurred while getting custom installed softwares. Reason : %+v",
                         custom.err);
  } else if (custom.value) {
    std::string name = custom.value->Name;
    packages.insert_or_assign(std::move(name), std::move(*custom.value));
  }
  return packages;
}

// Reads the package file's top-level members, keeping only a string "version" member.
// Returning false from any callback ends the parse there; what was read stays.
class KestovaCfgReader {
 public:
  using json = nlohmann::json;

  explicit KestovaCfgReader(asset::KestovaCfg& out) : out_(out) {}

  // A null document, or a null member, reads nothing.
  bool null() { return true; }
  bool boolean(bool) { return Scalar(); }
  bool number_integer(json::number_integer_t) { return Scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar(); }
  bool binary(json::binary_t&) { return Scalar(); }
  bool string(json::string_t& s) {
    if (depth_ == 1 && isVersion_) {
      out_.Version = s;
      return true;
    }
    return Scalar();
  }
  bool start_object(std::size_t) {
    if (!Nested()) return false;
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    // An array is no object: at the top it is a fault like any other non-object.
    if (depth_ == 0 || !Nested()) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) isVersion_ = EqualsLower(k, "version");
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // A scalar is fine inside a skipped member; at the top, or as the version, it is not.
  bool Scalar() const { return depth_ > 1 || (depth_ == 1 && !isVersion_); }
  bool Nested() const { return depth_ != 1 || !isVersion_; }

  static bool EqualsLower(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  }

  asset::KestovaCfg& out_;
  int depth_ = 0;
  bool isVersion_ = false;
};

}  // namespace

std::vector<std::string> DpkgQueryArgs(const std::string& root) {
  // ${Status} last: an empty maintainer still drops the line, as it always did.
  std::vector<std::string> args = {"-W", "-f='${Package}\t${Version}\t${Maintainer}\t${Status}\n'"};
  if (!root.empty()) args.insert(args.begin(), "--admindir=" + root + "/var/lib/dpkg");
  return args;
}

std::vector<std::string> RpmQueryArgs(const std::string& root) {
  // [EPOCH:]VERSION-RELEASE, as dpkg's version reads: most updates of a release change
  // the release alone, and an epoch outranks any version.
  std::vector<std::string> args = {
      "-qa", "--queryformat",
      "'%{NAME}\t%|EPOCH?{%{EPOCH}:}:{}|%{VERSION}-%{RELEASE}\t%{DISTRIBUTION}\n'"};
  if (!root.empty()) args.insert(args.begin(), {"--root", root});
  return args;
}

namespace {

// One word for bash, whatever the path holds.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

SoftwareSettings SettingsFor(const Machine& machine) {
  SoftwareSettings s;
  s.Runner = machine.env;
  if (machine.root.empty()) return s;
  s.Root = machine.root;
  // The host agent's package file stays the plugin's own: the agent that started it is
  // where the plugin runs, not on the host.
  s.AgentListedCommand = "dpkg-query --admindir=" + shellQuoted(machine.root + "/var/lib/dpkg") +
                         " -W | grep -i Kestova";
  for (std::string& path : s.PackageDatabase) path = machine.root + path;
  return s;
}

namespace {

// Calls take(values) for every line of a package query's output, split as the line
// parser's scanner and its separator split (procparser::splitLines with a tab) would: the
// parser's Parse would also keep a keyed copy of every line, which a 5,000-package list
// pays for in allocations and nothing here reads.
template <typename Take>
void forEachPackageLine(std::string_view output, Take take) {
  std::size_t pos = 0;
  while (pos < output.size()) {
    const std::size_t lf = output.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? output.size() : lf;
    if (end - pos > procparser::kMaxLineLength) break;  // an over-long line ends the input
    std::string_view line = output.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;

    std::vector<std::string> values = procparser::splitLines(line, "\t");
    // The closing quote, or a package with an empty field.
    if (values.size() < 3) continue;
    values[0].erase(0, values[0].find_first_not_of('\''));
    take(values);
  }
}

InstalledSoftware packageOf(std::vector<std::string>& values) {
  InstalledSoftware sw;
  sw.Name = values[0];
  sw.Version = std::move(values[1]);
  sw.Publisher = std::move(values[2]);
  return sw;
}

// dpkg's "want flag status" triple: the package is installed when dpkg has configured it,
// whatever is wanted of it (a held package is installed). Removed-but-not-purged
// (config-files), half-installed, unpacked, not-installed and the like are not. A
// configured package whose triggers are still to run is as installed as it was before
// they were queued, which every upgrade of a package it triggers does for a moment.
bool dpkgInstalled(std::string_view status) {
  const std::size_t blank = status.rfind(' ');
  if (blank == std::string_view::npos) return false;
  const std::string_view state = status.substr(blank + 1);
  return state == "installed" || state == "triggers-pending" || state == "triggers-awaited";
}

}  // namespace

Err ParseInstalledSoftware(std::string_view output, InstalledSoftwareMap& into) {
  forEachPackageLine(output, [&](std::vector<std::string>& values) {
    // Four values or the line had an empty field: no package without a maintainer.
    if (values.size() < 4 || !dpkgInstalled(values[3])) return;
    std::string name = values[0];
    // dpkg lists in name order, so the end is nearly always the place.
    into.insert_or_assign(into.end(), std::move(name), packageOf(values));
  });
  return nullptr;
}

Err ParseRpmInstalledSoftware(std::string_view output, InstalledSoftwareMap& into) {
  // Installonly packages (the kernel above all) are installed side by side under one
  // name; so, rarely, is any package installed with --oldpackage. A name listed with
  // more than one version keys each instance by name and version, so every instance
  // counts and one more, or one fewer, is one change; other names key by name alone,
  // and the later of two lines with the same version wins (multilib pairs).
  std::map<std::string, std::vector<InstalledSoftware>> byName;
  forEachPackageLine(output, [&](std::vector<std::string>& values) {
    auto& instances = byName[values[0]];
    InstalledSoftware sw = packageOf(values);
    for (auto& have : instances) {
      if (have.Version == sw.Version) {
        have = std::move(sw);
        return;
      }
    }
    instances.push_back(std::move(sw));
  });
  for (auto& [name, instances] : byName) {
    if (instances.size() == 1) {
      into.insert_or_assign(name, std::move(instances.front()));
      continue;
    }
    for (auto& sw : instances) into.insert_or_assign(name + " " + sw.Version, std::move(sw));
  }
  return nullptr;
}

std::vector<InstalledSoftware> diffInstalledSoftwareSnapShot(InstalledSoftwareMap& baseline,
                                                             const InstalledSoftwareMap& current) {
  std::vector<InstalledSoftware> changed;
  std::vector<InstalledSoftware> removed;
  // Both maps are ordered by name: one merge walk, updating the baseline as it goes.
  auto b = baseline.begin();
  auto c = current.begin();
  while (b != baseline.end() || c != current.end()) {
    if (c == current.end() || (b != baseline.end() && b->first < c->first)) {
      InstalledSoftware gone = b->second;
      gone.UserName = asset::kDeletedMark;
      removed.push_back(std::move(gone));
      b = baseline.erase(b);
    } else if (b == baseline.end() || c->first < b->first) {
      changed.push_back(c->second);
      baseline.emplace_hint(b, c->first, c->second);
      ++c;
    } else {
      if (!(b->second == c->second)) {
        changed.push_back(c->second);
        b->second = c->second;
      }
      ++b;
      ++c;
    }
  }
  changed.insert(changed.end(), std::make_move_iterator(removed.begin()),
                 std::make_move_iterator(removed.end()));
  return changed;
}

Err unmarshalJSONForKestovaCfg(std::string_view data, asset::KestovaCfg& out) {
  KestovaCfgReader reader(out);
  try {
    nlohmann::json::sax_parse(data, &reader, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception&) {
    // A fault only ends the reading; the file is the host agent's and may be mid-write.
  }
  return nullptr;
}

std::string VersionOf(std::string_view text) {
  // The dots are not escaped: they match any character, so 1-2-3 is a version too.
  static const RE2 kVersion("(\\d+.\\d+.\\d+)");
  std::string match;
  if (RE2::PartialMatch(text, kVersion, &match)) return match;
  return {};
}

Result<std::optional<InstalledSoftware>> getCustomInstalledSoftware(
    const SoftwareSettings& settings, std::stop_token token, PackageQueryMemo* memo) {
  using Out = Result<std::optional<InstalledSoftware>>;
  auto listed = query(settings, memo, "bash", {"-c", settings.AgentListedCommand}, token);
  if (Stopped(listed.err)) return Out(listed.err);
  if (listed.ok() && !TrimAsciiSpace(listed.value).empty()) return Out(std::nullopt);

  // The host agent's file may be anything, a FIFO nobody writes among them: the read must
  // not outlive a stop.
  auto data = ReadFileStoppable(settings.PackageFile, token);
  if (!data.ok()) return Out(data.err);
  asset::KestovaCfg cfg;
  unmarshalJSONForKestovaCfg(data.value, cfg);
  InstalledSoftware sw;
  sw.Name = "Kestova";
  sw.Publisher = "Halvik";
  sw.Version = VersionOf(cfg.Version);
  return Out(std::optional<InstalledSoftware>(std::move(sw)));
}

Result<InstalledSoftwareMap> createInstalledSoftwareSnapShot(
    const std::string& tag, const SoftwareSettings& settings, std::stop_token token,
    const std::shared_ptr<PackageQueryMemo>& memo) {
  const logger::LogPtr log = logger::Get();
  // Capacity 1: the collector's hand-over never waits, whether anyone still takes it or not.
  Channel<Result<InstalledSoftwareMap>> done(1);
  if (memo) memo->Begin();
  std::jthread collector([&, memo](std::stop_token stop) {
    Result<InstalledSoftwareMap> result;
    try {
      result = collect(tag, settings, stop, memo.get());
      if (memo && result.ok()) memo->Commit();
    } catch (const std::exception& e) {
      log->Error(tag, "Unable to fetch Data",
                 "Error while fetching Install Software information,Error is %v, stack trace is %s",
                 e.what(), exception::CurrentStack());
      result = Errorf("installed software collection failed: %s", e.what());
    } catch (...) {
      log->Error(tag, "Unable to fetch Data",
                 "Error while fetching Install Software information,Error is %v, stack trace is %s",
                 "unknown failure", exception::CurrentStack());
      result = MakeError("installed software collection failed");
    }
    done.TryPut(std::move(result));
  });

  auto got = done.TakeFor(settings.QueryTimeout, token);
  if (got.status == ChanStatus::kOk) {
    if (!got.value->ok()) return got.value->err;
    log->Debug(tag, "Installed Softwares collected successfully");
    return std::move(*got.value);
  }
  // Cut short: stopping the collector kills and reaps the command it is running and ends
  // its wait for the package file (a read that hangs stays with the file reader), so the
  // join is short and nothing of this snapshot but that one read outlives the call.
  collector.request_stop();
  collector.join();
  if (got.status == ChanStatus::kStopped) return MakeError("Installed Software query stopped");
  log->Error(tag, "Unable to fetch Data", "Install Software command timeout.");
  return MakeError("Installed Software query timeout");
}

}  // namespace zendrels::events::software
