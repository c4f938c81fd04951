#include "events/service/inventory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "common/base/format.h"

namespace zendrels::events::service {
namespace {

constexpr std::string_view kServiceSuffix = ".service";
// U+25CF, which systemctl puts in front of units that failed or are not found.
constexpr std::string_view kUnitMarker = "\xE2\x97\x8F";

// The trees that hold unit files, in the order they are applied: a unit file found in a
// later tree replaces one of the same name found earlier.
constexpr std::string_view kUnitTrees[] = {"/etc/systemd", "/lib/systemd", "/run/systemd",
                                           "/var/lib/systemd", "/snap"};

procparser::Config listingConfig() {
  return procparser::Config{procparser::ModeSeparator, false, 0, " "};
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string withoutSuffix(std::string_view s, std::string_view suffix) {
  return std::string(hasSuffix(s, suffix) ? s.substr(0, s.size() - suffix.size()) : s);
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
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

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Walks one tree depth first, the entries of a directory in byte-wise order of their
// names, without following links into directories. False once the tree cannot be walked
// any further; what was collected until then stays. The entry types come from the
// directory itself, so that a tree of thousands of files costs no stat call per file.
bool walkUnitTree(const std::string& dir, std::vector<std::string>& out) {
  std::unique_ptr<DIR, dirCloser> d(::opendir(dir.c_str()));
  if (!d) return false;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return false;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((dir + "/" + e->d_name).c_str(), &st) != 0) return false;
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.emplace_back(name, is_dir);
  }
  d.reset();
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    std::string path = dir + "/" + name;
    if (is_dir) {
      if (!walkUnitTree(path, out)) return false;
    } else if (hasSuffix(name, kServiceSuffix)) {
      out.push_back(std::move(path));
    }
  }
  return true;
}

void walkUnitTreeRoot(const std::string& root, std::vector<std::string>& out) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (hasSuffix(root, kServiceSuffix)) out.push_back(root);
    return;
  }
  walkUnitTree(root, out);
}

// Everything a reader gives until its end, into buf, whose storage is reused from call to
// call (a vector, so that growing it does not clear what is about to be overwritten); a
// failed read ends the text as it ends the line scanner's input.
std::string_view readText(ReadCloser& r, std::vector<char>& buf) {
  if (buf.size() < 4096) buf.resize(4096);
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) buf.resize(buf.size() * 2);
    const Result<std::size_t> got = r.Read(buf.data() + used, buf.size() - used);
    const std::size_t n = got.ok() ? std::min(got.value, buf.size() - used) : 0;
    if (n == 0) break;
    used += n;
  }
  r.Close();
  return std::string_view(buf.data(), used);
}

// A program's whole output by the rules of getCommandData: a failed start or a non-zero
// exit is an error.
Result<std::string> commandText(const Settings& s, const std::string& program,
                                const std::vector<std::string>& args) {
  Result<std::string> exe = lookPath(s, program);
  if (!exe.ok()) return exe.err;
  Result<std::unique_ptr<ReadCloser>> reader = s.env->GetCommandReader(exe.value, args);
  if (!reader.ok()) {
    if (reader.value) reader.value->Close();
    return reader.err;
  }
  std::vector<char> buf;
  return std::string(readText(*reader.value, buf));
}

// The three settings a service record takes from its unit file, as views into the text.
struct unitSettings {
  std::string_view execStart, user, type;
  bool hasType = false;
};

// What reading unit files needs, kept from one file to the next.
struct unitBuffers {
  std::vector<char> text;
  std::vector<std::string_view> pieces;
};

// Reads a unit file's text into buf and calls fn(key, value) for every line that splits at
// "=" into exactly two pieces, in file order. Section headings, comments and values that
// hold "=" themselves do not, and are not settings we can read. The error is the open's,
// or "Could not read service file" for a file without any line.
template <class Fn>
Err forEachUnitSetting(const Settings& s, const std::string& path, unitBuffers& buf, Fn&& fn) {
  Result<std::unique_ptr<ReadCloser>> reader = s.env->GetFileReader(path);
  if (!reader.ok()) return reader.err;
  const std::string_view text = readText(*reader.value, buf.text);
  bool anyLine = false;
  procparser::forEachLine(text, [&](std::string_view line) {
    anyLine = true;
    procparser::splitLineViews(line, "=", buf.pieces);
    if (buf.pieces.size() == 2) fn(buf.pieces[0], buf.pieces[1]);
  });
  if (!anyLine) return MakeError("Could not read service file");
  return nullptr;
}

}  // namespace

Result<procparser::Data> getCommandData(const Settings& s, const procparser::Config& cfg,
                                        const std::string& program,
                                        const std::vector<std::string>& args) {
  Result<std::string> exe = lookPath(s, program);
  if (!exe.ok()) return exe.err;
  Result<std::unique_ptr<ReadCloser>> reader = s.env->GetCommandReader(exe.value, args, s.stop, s.commandTimeout);
  if (!reader.ok()) {
    if (reader.value) reader.value->Close();
    return reader.err;
  }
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

Result<std::map<std::string, std::string>> getSystemDList(const Settings& s) {
  using Units = std::map<std::string, std::string>;
  // Split in place, as the line parser would with separator " ": the parser's keyed copy
  // of every line costs more than the rest of the listing's handling.
  Result<std::string> text = commandText(s, "systemctl", {"--all"});
  if (!text.ok()) return Result<Units>(Units{}, text.err);
  Units units;
  bool anyLine = false;
  std::vector<std::string_view> v;
  procparser::forEachLine(text.value, [&](std::string_view line) {
    anyLine = true;
    procparser::splitLineViews(line, " ", v);
    if (v.size() < 4) return;
    // Headings, the legend and the summary pass here too; they are not ".service" names
    // and fall away when the snapshot is made.
    if (isASCII(v[0])) {
      units.insert_or_assign(std::string(v[0]), std::string(v[2]));
    } else if (v[0] == kUnitMarker) {
      units.insert_or_assign(std::string(v[1]), std::string(v[3]));
    }
  });
  if (!anyLine) return Result<Units>(Units{}, MakeError("Could not get data from command"));
  return units;
}

Result<ServiceSnapshot> getSystemDServicesFromCommand(const Settings& s) {
  ServiceSnapshot snapshot;
  Result<std::map<std::string, std::string>> units = getSystemDList(s);
  if (!units.ok()) return units.err;
  for (const auto& [unit, state] : units.value) {
    if (!hasSuffix(unit, kServiceSuffix)) continue;
    Service svc;
    svc.Name = unit;
    svc.DisplayName = withoutSuffix(unit, kServiceSuffix);
    if (state == "active") {
      svc.ServiceStatus = "running";
    } else if (state == "inactive") {
      svc.ServiceStatus = "stopped";
    } else {
      svc.ServiceStatus = state;
    }
    snapshot[unit] = std::move(svc);
  }
  return snapshot;
}

std::vector<std::string> getSystemDServiceFiles(const Settings& s) {
  std::vector<std::string> paths;
  for (std::string_view tree : kUnitTrees) walkUnitTreeRoot(s.MachinePath(tree), paths);
  return paths;
}

Result<std::map<std::string, std::string>> GetSystemDServiceFileMap(const Settings& s,
                                                                    const std::string& path) {
  unitBuffers buf;
  std::map<std::string, std::string> pairs;
  Err err = forEachUnitSetting(s, path, buf, [&](std::string_view key, std::string_view value) {
    pairs.insert_or_assign(std::string(key), std::string(value));
  });
  if (err) return err;
  return pairs;
}

Result<ServiceSnapshot> SystemDServices(const Settings& s) {
  Result<ServiceSnapshot> listed = getSystemDServicesFromCommand(s);
  if (!listed.ok()) return listed.err;
  ServiceSnapshot& snapshot = listed.value;
  unitBuffers buf;  // one set for every unit file
  for (const std::string& path : getSystemDServiceFiles(s)) {
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    // Only listed units are completed, so the file of an unlisted unit is not even read.
    auto entry = snapshot.find(std::string(name));
    if (entry == snapshot.end()) continue;
    unitSettings u;
    Err err = forEachUnitSetting(s, path, buf, [&](std::string_view key, std::string_view value) {
      // A later line of the same key replaces an earlier one.
      if (key == "ExecStart") {
        u.execStart = value;
      } else if (key == "User") {
        u.user = value;
      } else if (key == "Type") {
        u.type = value;
        u.hasType = true;
      }
    });
    if (err) continue;
    Service& svc = entry->second;
    // The listing gave the name, display name and state; the rest is the file's.
    svc.ExecutablePath = u.execStart;
    svc.LogOnAs = u.user;
    svc.StartupType = u.hasType ? u.type : std::string_view("simple");
    svc.DelayedAutoStart = svc.StartupType == "idle";
    svc.IsNewService = false;
    svc.StopEnableAction = false;
    svc.Win32ExitCode = 0;
    svc.ServiceSpecificExitCode = 0;
    svc.WinServiceType = 0;
  }
  return listed;
}

Result<std::map<std::string, std::string>> getInitctlListMap(const Settings& s) {
  using Jobs = std::map<std::string, std::string>;
  Result<procparser::Data> data = getCommandData(s, listingConfig(), "initctl", {"list"});
  if (!data.ok()) return Result<Jobs>(Jobs{}, data.err);
  if (data.value.Lines.empty()) {
    return Result<Jobs>(Jobs{}, MakeError("Could not get data from command"));
  }
  Jobs jobs;
  for (const procparser::Line& line : data.value.Lines) {
    const std::vector<std::string>& v = line.Values;
    if (v.size() < 2) continue;
    if (std::find(v.begin(), v.end(), "process") != v.end()) {
      // "ssh start/running, process 812": the state stands before the process part.
      if (v.size() < 3) continue;
      std::string state = v[v.size() - 3];
      while (!state.empty() && state.back() == ',') state.pop_back();
      jobs[v[0]] = std::move(state);
      continue;
    }
    // "network-interface (lo) start/running": the name may hold blanks.
    std::string name = v[0];
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      name += ' ';
      name += v[i];
    }
    jobs[std::move(name)] = v.back();
  }
  return jobs;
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

Result<ServiceSnapshot> getServiceSnapshot(const Settings& s) {
  if (pathExists(s.MachinePath("/run/systemd/system"))) return SystemDServices(s);
  if (pathExists(s.MachinePath("/sbin/initctl"))) return UpstartServices(s);
  return MakeError("Unsupported service manager");
}

}  // namespace zendrels::events::service
