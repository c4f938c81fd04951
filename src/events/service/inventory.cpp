#include "events/service/inventory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/base/format.h"
#include "events/service/unit_file.h"
#include "events/service/unit_listing.h"

namespace zendrels::events::service {
namespace {

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The program as found in the settings' search path; the bare name (looked up in the
// process's PATH by Env) when the settings name none.
Result<std::string> lookPath(const Settings& s, const std::string& program) {
  if (s.searchPath.empty() || program.find('/') != std::string::npos) return program;
  std::string_view rest = s.searchPath;
  for (;;) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Errorf("exec: %q: executable file not found in $PATH", program);
}

// Everything a reader gives until its end, into buf, whose storage is reused from call to
// call (a vector, so that growing it does not clear what is about to be overwritten); a
// failed read ends the text as it ends the line scanner's input. Nullopt when the text
// goes on beyond `most` bytes, of which no more than one byte beyond is read.
std::optional<std::string_view> readText(ReadCloser& r, std::vector<char>& buf,
                                         std::size_t most = SIZE_MAX - 1) {
  if (buf.size() < 4096) buf.resize(4096);
  std::size_t used = 0;
  bool over = false;
  for (;;) {
    if (used == buf.size()) buf.resize(buf.size() * 2);
    const std::size_t room = std::min(buf.size() - used, most + 1 - used);
    const Result<std::size_t> got = r.Read(buf.data() + used, room);
    const std::size_t n = got.ok() ? std::min(got.value, room) : 0;
    if (n == 0) break;
    used += n;
    if (used > most) {
      over = true;
      break;
    }
  }
  r.Close();
  if (over) return std::nullopt;
  return std::string_view(buf.data(), used);
}

// Starts a listing program under the watcher's stop and time-out; every command of the
// inventory goes through here so that none can outlive a stop.
Result<std::unique_ptr<ReadCloser>> startCommand(const Settings& s, const std::string& program,
                                                 const std::vector<std::string>& args) {
  Result<std::string> exe = lookPath(s, program);
  if (!exe.ok()) return exe.err;
  Result<std::unique_ptr<ReadCloser>> reader =
      s.env->GetCommandReader(exe.value, args, s.stop, s.commandTimeout);
  if (!reader.ok() && reader.value) reader.value->Close();
  return reader;
}

// A program's whole output by the rules of getCommandData: a failed start, a non-zero
// exit, the watcher's stop or the time-out is an error.
Result<std::string> commandText(const Settings& s, const std::string& program,
                                const std::vector<std::string>& args) {
  Result<std::unique_ptr<ReadCloser>> reader = startCommand(s, program, args);
  if (!reader.ok()) return reader.err;
  std::vector<char> buf;
  return std::string(*readText(*reader.value, buf));
}

}  // namespace

Result<procparser::Data> getCommandData(const Settings& s, const procparser::Config& cfg,
                                        const std::string& program,
                                        const std::vector<std::string>& args) {
  Result<std::unique_ptr<ReadCloser>> reader = startCommand(s, program, args);
  if (!reader.ok()) return reader.err;
  Result<procparser::Data> data = s.parser->Parse(cfg, *reader.value);
  reader.value->Close();
  return data;
}

Result<procparser::Data> getFileData(const Settings& s, const procparser::Config& cfg,
                                     const std::string& path) {
  Result<std::unique_ptr<ReadCloser>> reader = s.env->GetFileReader(path);
  if (!reader.ok()) return reader.err;
  Result<procparser::Data> data = s.parser->Parse(cfg, *reader.value);
  reader.value->Close();
  return data;
}

namespace {
// Runs systemctl's listing and hands each unit line's name and activation state to fn; an
// error when it fails or prints nothing.
Err forEachListedUnit(const Settings& s, const ListedUnitFn& fn) {
  Result<std::string> text = commandText(s, "systemctl", {"--all"});
  if (!text.ok()) return text.err;
  if (!ParseSystemctlListing(text.value, fn)) return MakeError("Could not get data from command");
  return nullptr;
}
}  // namespace

Result<std::map<std::string, std::string>> getSystemDList(const Settings& s) {
  using Units = std::map<std::string, std::string>;
  Units units;
  Err err = forEachListedUnit(s, [&](std::string_view unit, std::string_view state) {
    units.insert_or_assign(std::string(unit), std::string(state));
  });
  if (err) return Result<Units>(Units{}, std::move(err));
  return units;
}

Result<ServiceSnapshot> getSystemDServicesFromCommand(const Settings& s) {
  ServiceSnapshot snapshot;
  // A unit listed twice is as its last line says.
  Err err = forEachListedUnit(s, [&](std::string_view unit, std::string_view state) {
    if (!hasSuffix(unit, kServiceSuffix)) return;
    snapshot.insert_or_assign(std::string(unit), ListedService(unit, state));
  });
  if (err) return err;
  return snapshot;
}

std::vector<std::string> getSystemDServiceFiles(const Settings& s) {
  return UnitFilePaths(s);
}

Result<std::map<std::string, std::string>> GetSystemDServiceFileMap(const Settings& s,
                                                                    const std::string& path) {
  Result<std::unique_ptr<ReadCloser>> reader = s.env->GetFileReader(path);
  if (!reader.ok()) return reader.err;
  std::vector<char> buf;
  const std::optional<std::string_view> text = readText(*reader.value, buf, kMaxUnitFileBytes);
  if (!text) return Errorf("%s is larger than %d bytes", path, kMaxUnitFileBytes);
  std::map<std::string, std::string> pairs;
  const bool anyLine = ForEachUnitSetting(*text, [&](std::string_view key, std::string_view value) {
    pairs.insert_or_assign(std::string(key), std::string(value));
  });
  if (!anyLine) return MakeError("Could not read service file");
  return pairs;
}

Result<ServiceSnapshot> SystemDServices(const Settings& s, const ServiceSnapshot& known,
                                        UnitFileMemo* memo) {
  Result<ServiceSnapshot> listed = getSystemDServicesFromCommand(s);
  if (!listed.ok()) return listed.err;
  CompleteFromUnitFiles(s, memo, known, listed.value);
  return listed;
}

Result<std::map<std::string, std::string>> getInitctlListMap(const Settings& s) {
  using Jobs = std::map<std::string, std::string>;
  // The raw text: a line's leading tab is what marks it as no job of its own.
  Result<std::string> text = commandText(s, "initctl", {"list"});
  if (!text.ok()) return Result<Jobs>(Jobs{}, text.err);
  if (text.value.empty()) {
    return Result<Jobs>(Jobs{}, MakeError("Could not get data from command"));
  }
  return ParseInitctlListing(text.value);
}

Result<ServiceSnapshot> UpstartServices(const Settings& s) {
  Result<std::map<std::string, std::string>> jobs = getInitctlListMap(s);
  ServiceSnapshot snapshot;
  for (const auto& [job, state] : jobs.value) {
    Service svc;
    svc.Name = job;
    svc.DisplayName = job;
    if (state.starts_with("start/") || state.starts_with("process")) {
      svc.ServiceStatus = "running";
    } else if (state.starts_with("stop/")) {
      svc.ServiceStatus = "stopped";
    } else {
      svc.ServiceStatus = state;
    }
    snapshot[job] = std::move(svc);
  }
  return Result<ServiceSnapshot>(std::move(snapshot), jobs.err);
}

Result<ServiceSnapshot> getServiceSnapshot(const Settings& s, const ServiceSnapshot& known,
                                           UnitFileMemo* memo) {
  if (pathExists(s.MachinePath("/run/systemd/system"))) return SystemDServices(s, known, memo);
  if (pathExists(s.MachinePath("/sbin/initctl"))) return UpstartServices(s);
  return MakeError("Unsupported service manager");
}

}  // namespace zendrels::events::service
