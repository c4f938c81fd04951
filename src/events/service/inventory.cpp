#include "events/service/inventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/base/format.h"
#include "common/base/text.h"
#include "common/base/unique_fd.h"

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

// A folder of the unit trees that holds unit files or drop-ins. Its descriptor stays open
// while the inventory runs, so that its files are opened by name alone rather than by a
// path the kernel walks again from the root for each of them.
struct unitFolder {
  std::string path;
  UniqueFd fd;                    // none past kMaxOpenFolders: its files are opened by path
  std::unique_ptr<char[]> names;  // the entries' names, each ended by a NUL
};

// Folders kept open at once; a machine with more folders of unit files (many .wants
// folders, say) opens the rest of its files by path, so the inventory cannot run the
// process out of descriptors.
constexpr std::size_t kMaxOpenFolders = 64;

// A unit file: its name within its folder.
struct unitFile {
  std::size_t folder;
  std::string_view name;  // in the folder's names, followed by a NUL
};

// One drop-in file: a ".conf" file in a folder named "<unit>.d".
struct dropIn {
  std::string unit;       // the folder's name without ".d": a unit name or a prefix of one
  std::string_view name;  // the file's own name, which orders drop-ins and lets one mask another
  int rank;               // the tree's standing: lower ranks mask files of the same name
  std::size_t folder;
};

// What the walk of the unit trees finds.
struct unitTreeFiles {
  std::vector<unitFolder> folders;
  std::vector<unitFile> units;  // in walk order
  std::vector<dropIn> dropIns;

  std::string pathOf(std::size_t folder, std::string_view name) const {
    std::string path = folders[folder].path;
    if (!path.empty()) path += '/';  // empty for a unit file named by a root itself
    path += name;
    return path;
  }
};

// Units of users' sessions, not system services; a user unit may share its name with a
// system unit and must not replace it.
bool isUserUnitFolder(std::string_view path) {
  return hasSuffix(path, "/systemd/user");
}

// One entry of a folder, its name at `at` in the folder's name buffer.
struct folderEntry {
  std::uint32_t at;
  std::uint32_t size;
  bool isDir;
};

// Walks one tree depth first, the entries of a directory in byte-wise order of their
// names, without following links into directories. False once the tree cannot be walked
// any further; what was collected until then stays. The entry types come from the
// directory itself, so that a tree of thousands of files costs no stat call per file.
// `dents` is the directory reading buffer, shared by the whole walk.
bool walkUnitTree(UniqueFd fd, const std::string& dir, int rank, unitTreeFiles& out,
                  std::vector<char>& dents) {
  std::string names;
  std::vector<folderEntry> entries;
  for (;;) {
    const ssize_t got = ::getdents64(fd.get(), dents.data(), dents.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    for (ssize_t off = 0; off < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(dents.data() + off);
      off += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        is_dir = S_ISDIR(st.st_mode);
      }
      entries.push_back(folderEntry{static_cast<std::uint32_t>(names.size()),
                                    static_cast<std::uint32_t>(name.size()), is_dir});
      names += name;
      names += '\0';
    }
  }
  auto nameOf = [&](const folderEntry& e) { return std::string_view(names).substr(e.at, e.size); };
  std::sort(entries.begin(), entries.end(),
            [&](const folderEntry& a, const folderEntry& b) { return nameOf(a) < nameOf(b); });

  // The folder is recorded only once it turns out to hold a file of interest; its
  // names then move into it, so the views taken below must point into the moved buffer.
  std::size_t folder = out.folders.size();
  bool recorded = false;
  auto record = [&]() -> const char* {
    if (!recorded) {
      auto buf = std::make_unique<char[]>(names.size());
      std::copy(names.begin(), names.end(), buf.get());
      folder = out.folders.size();
      out.folders.push_back(unitFolder{dir, UniqueFd(), std::move(buf)});
      recorded = true;
    }
    return out.folders[folder].names.get();
  };
  const std::string_view base = std::string_view(dir).substr(dir.rfind('/') + 1);
  const bool dropInFolder = hasSuffix(base, ".d");
  for (const folderEntry& e : entries) {
    const std::string_view name = nameOf(e);
    if (e.isDir) {
      std::string path = dir + "/" + std::string(name);
      if (isUserUnitFolder(path)) continue;
      UniqueFd sub(::openat(fd.get(), names.data() + e.at, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!sub.valid()) return false;
      if (!walkUnitTree(std::move(sub), path, rank, out, dents)) return false;
    } else if (hasSuffix(name, kServiceSuffix)) {
      const char* kept = record();
      out.units.push_back(unitFile{folder, std::string_view(kept + e.at, e.size)});
    } else if (dropInFolder && hasSuffix(name, ".conf")) {
      const char* kept = record();
      out.dropIns.push_back(
          dropIn{withoutSuffix(base, ".d"), std::string_view(kept + e.at, e.size), rank, folder});
    }
  }
  if (recorded && folder < kMaxOpenFolders) out.folders[folder].fd = std::move(fd);
  return true;
}

void walkUnitTreeRoot(const std::string& root, int rank, unitTreeFiles& out,
                      std::vector<char>& dents) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (hasSuffix(root, kServiceSuffix)) {
      // A root that is itself a unit file: a folder of one, named by the whole path.
      auto buf = std::make_unique<char[]>(root.size() + 1);
      std::copy(root.c_str(), root.c_str() + root.size() + 1, buf.get());
      const std::string_view name(buf.get(), root.size());
      out.folders.push_back(unitFolder{std::string(), UniqueFd(), std::move(buf)});
      out.units.push_back(unitFile{out.folders.size() - 1, name});
    }
    return;
  }
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return;
  walkUnitTree(std::move(fd), root, rank, out, dents);
}

unitTreeFiles walkUnitTrees(const Settings& s) {
  // A drop-in under /etc masks one of the same name under /run, which masks one under
  // /lib, as systemd ranks its unit folders.
  constexpr int kDropInRank[] = {0, 2, 1, 3, 4};
  static_assert(std::size(kDropInRank) == std::size(kUnitTrees));
  unitTreeFiles files;
  std::vector<char> dents(32 * 1024);
  for (std::size_t i = 0; i < std::size(kUnitTrees); ++i) {
    walkUnitTreeRoot(s.MachinePath(kUnitTrees[i]), kDropInRank[i], files, dents);
  }
  return files;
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
  return std::string(readText(*reader.value, buf));
}

// The three settings a service record takes from its unit file and drop-ins. An empty
// value resets a setting, as systemd reads it: an empty "ExecStart=" clears the commands
// so far, an empty "User=" or "Type=" brings back the default.
struct unitSettings {
  std::string execStart, user, type;

  static bool wanted(std::string_view key) {
    return key == "ExecStart" || key == "User" || key == "Type";
  }

  void apply(std::string_view key, std::string value) {
    // A later line of the same key replaces an earlier one.
    if (key == "ExecStart") {
      execStart = std::move(value);
    } else if (key == "User") {
      user = std::move(value);
    } else if (key == "Type") {
      type = std::move(value);
    }
  }
};

// What reading unit files needs, kept from one file to the next.
struct unitBuffers {
  std::vector<char> text;
};

// The whole text of an open unit file, into buf, whose storage is reused from file to
// file. Unit files are regular files, whose reads come up short only at their end, so a
// read that leaves the buffer unfilled ends the text without a second, empty read to
// confirm it. A failed read ends the text as it ends the line scanner's input.
std::string_view readUnitText(int fd, std::vector<char>& buf) {
  if (buf.size() < 16384) buf.resize(16384);
  std::size_t used = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buf.data() + used, buf.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
    if (used < buf.size()) break;
    buf.resize(buf.size() * 2);
  }
  return std::string_view(buf.data(), used);
}

int openRetrying(int dirfd, const char* path) {
  int fd = -1;
  do {
    fd = ::openat(dirfd, path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Calls fn(key, value) for every line of a unit file's text that holds "=", in file
// order: the key is what stands before the first "=", the value all after it, so a value
// keeps its own "=" signs ("--address=systemd:"). Section headings and lines without "="
// are not settings. False for a text without any line.
template <class Fn>
bool forEachUnitSetting(std::string_view text, Fn&& fn) {
  bool anyLine = false;
  procparser::forEachLine(text, [&](std::string_view line) {
    anyLine = true;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = TrimAsciiSpace(line.substr(0, eq));
    if (key.empty()) return;
    fn(key, TrimAsciiSpace(line.substr(eq + 1)));
  });
  return anyLine;
}

// Reads one file of the walk and hands its settings to fn; false when it cannot be
// opened or holds no line.
template <class Fn>
bool applyUnitFile(const unitTreeFiles& files, std::size_t folder, std::string_view name,
                   unitBuffers& buf, Fn&& fn) {
  const unitFolder& f = files.folders[folder];
  // name is followed by a NUL in the folder's names.
  UniqueFd fd(f.fd.valid() ? openRetrying(f.fd.get(), name.data())
                           : openRetrying(AT_FDCWD, files.pathOf(folder, name).c_str()));
  if (!fd.valid()) return false;
  const std::string_view text = readUnitText(fd.get(), buf.text);
  fd.reset();
  return forEachUnitSetting(text, fn);
}

// The instance part of "name@instance.service"; empty for any other unit.
std::string_view instanceOf(std::string_view unit) {
  const std::size_t at = unit.find('@');
  if (at == std::string_view::npos || !hasSuffix(unit, kServiceSuffix)) return {};
  return unit.substr(at + 1, unit.size() - kServiceSuffix.size() - at - 1);
}

// "name@.service" for "name@instance.service".
std::string templateOf(std::string_view unit) {
  return std::string(unit.substr(0, unit.find('@') + 1)) + std::string(kServiceSuffix);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes systemd's escaping of a name: "-" stands for "/", "\xNN" for the byte NN.
std::string unescapeUnitName(std::string_view s) {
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

// A value of an instance's settings with "%i" (the instance as named) and "%I" (the
// instance unescaped) filled in; "%%" is a plain "%", other specifiers stay as written.
std::string expandInstance(std::string_view value, std::string_view instance) {
  if (instance.empty() || value.find('%') == std::string_view::npos) return std::string(value);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char spec = value[++i];
    if (spec == 'i') {
      out += instance;
    } else if (spec == 'I') {
      out += unescapeUnitName(instance);
    } else if (spec == '%') {
      out += '%';
    } else {
      out += '%';
      out += spec;
    }
  }
  return out;
}

// The drop-in folders that apply to a unit, by the name each has without ".d": the
// folder of all services, those of the name's prefixes up to each "-"
// ("a-b-c.service": "a-.service", "a-b-.service"), that of the template for an instance,
// and the unit's own.
std::vector<std::string> dropInFoldersOf(std::string_view unit) {
  std::vector<std::string> folders = {"service"};
  const std::string_view stem = unit.substr(0, unit.size() - kServiceSuffix.size());
  const std::size_t at = stem.find('@');
  const std::string_view prefixPart = stem.substr(0, at);
  for (std::size_t dash = prefixPart.find('-'); dash != std::string_view::npos;
       dash = prefixPart.find('-', dash + 1)) {
    folders.push_back(std::string(prefixPart.substr(0, dash + 1)) + std::string(kServiceSuffix));
  }
  if (!instanceOf(unit).empty()) folders.push_back(templateOf(unit));
  folders.emplace_back(unit);
  return folders;
}

// The unit files and drop-ins found, ready to be looked up by unit name.
class unitIndex {
 public:
  explicit unitIndex(unitTreeFiles files) : files_(std::move(files)) {
    // The file of a name collected last wins.
    byName_.reserve(files_.units.size());
    for (std::size_t i = 0; i < files_.units.size(); ++i) {
      const std::string_view name = files_.units[i].name;
      byName_[name.substr(name.rfind('/') + 1)] = i;
    }
    for (std::size_t i = 0; i < files_.dropIns.size(); ++i) {
      dropInsByUnit_[files_.dropIns[i].unit].push_back(i);
    }
  }

  // The unit's own file, or for an instance without one its template's; null if neither
  // was found.
  const unitFile* unitFileOf(std::string_view unit) const {
    if (auto it = byName_.find(unit); it != byName_.end()) return &files_.units[it->second];
    if (instanceOf(unit).empty()) return nullptr;
    if (auto it = byName_.find(templateOf(unit)); it != byName_.end()) {
      return &files_.units[it->second];
    }
    return nullptr;
  }

  // The unit's drop-ins in the order systemd applies them: by file name, a file masking
  // those of the same name in folders of lower standing.
  std::vector<const dropIn*> dropInsOf(std::string_view unit) const {
    if (dropInsByUnit_.empty()) return {};
    std::map<std::string_view, const dropIn*> byName;
    for (const std::string& folder : dropInFoldersOf(unit)) {
      auto it = dropInsByUnit_.find(folder);
      if (it == dropInsByUnit_.end()) continue;
      for (std::size_t i : it->second) {
        const dropIn& d = files_.dropIns[i];
        auto [slot, fresh] = byName.try_emplace(d.name, &d);
        if (!fresh && d.rank < slot->second->rank) slot->second = &d;
      }
    }
    std::vector<const dropIn*> ordered;
    for (const auto& [name, d] : byName) ordered.push_back(d);
    return ordered;
  }

  const unitTreeFiles& files() const { return files_; }

 private:
  unitTreeFiles files_;
  std::unordered_map<std::string_view, std::size_t> byName_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> dropInsByUnit_;
};

// Fills svc from its unit file and drop-ins; false when no file for it was found or the
// file cannot be read, in which case svc is left as it was.
bool completeFromUnitFile(const unitIndex& index, unitBuffers& buf, Service& svc) {
  const unitFile* file = index.unitFileOf(svc.Name);
  if (file == nullptr) return false;
  const std::string_view instance = instanceOf(svc.Name);
  unitSettings u;
  auto apply = [&](std::string_view key, std::string_view value) {
    if (unitSettings::wanted(key)) u.apply(key, expandInstance(value, instance));
  };
  if (!applyUnitFile(index.files(), file->folder, file->name, buf, apply)) return false;
  // A drop-in that cannot be read is left out, as systemd leaves it out.
  for (const dropIn* d : index.dropInsOf(svc.Name)) {
    (void)applyUnitFile(index.files(), d->folder, d->name, buf, apply);
  }
  // The listing gave the name, display name and state; the rest is the files'.
  svc.ExecutablePath = std::move(u.execStart);
  svc.LogOnAs = std::move(u.user);
  svc.StartupType = u.type.empty() ? std::string("simple") : std::move(u.type);
  svc.DelayedAutoStart = svc.StartupType == "idle";
  svc.IsNewService = false;
  svc.StopEnableAction = false;
  svc.Win32ExitCode = 0;
  svc.ServiceSpecificExitCode = 0;
  svc.WinServiceType = 0;
  return true;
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
    // In the C or POSIX locale systemctl puts "*" where it otherwise puts the black
    // circle; an ASCII first piece is a unit name only when it is not that marker.
    if (v[0] == "*" || v[0] == kUnitMarker) {
      units.insert_or_assign(std::string(v[1]), std::string(v[3]));
    } else if (isASCII(v[0])) {
      units.insert_or_assign(std::string(v[0]), std::string(v[2]));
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
  const unitTreeFiles files = walkUnitTrees(s);
  std::vector<std::string> paths;
  paths.reserve(files.units.size());
  for (const unitFile& f : files.units) paths.push_back(files.pathOf(f.folder, f.name));
  return paths;
}

Result<std::map<std::string, std::string>> GetSystemDServiceFileMap(const Settings& s,
                                                                    const std::string& path) {
  Result<std::unique_ptr<ReadCloser>> reader = s.env->GetFileReader(path);
  if (!reader.ok()) return reader.err;
  std::vector<char> buf;
  std::map<std::string, std::string> pairs;
  const bool anyLine = forEachUnitSetting(
      readText(*reader.value, buf), [&](std::string_view key, std::string_view value) {
        pairs.insert_or_assign(std::string(key), std::string(value));
      });
  if (!anyLine) return MakeError("Could not read service file");
  return pairs;
}

Result<ServiceSnapshot> SystemDServices(const Settings& s, const ServiceSnapshot& known) {
  Result<ServiceSnapshot> listed = getSystemDServicesFromCommand(s);
  if (!listed.ok()) return listed.err;
  ServiceSnapshot& snapshot = listed.value;
  const unitIndex index(walkUnitTrees(s));
  unitBuffers buf;  // one set for every unit file
  for (auto& [name, svc] : snapshot) completeFromUnitFile(index, buf, svc);
  // systemd lists only the units it holds in memory and drops a stopped one that nothing
  // refers to; while its unit file is there the service still exists, stopped.
  for (const auto& [name, before] : known) {
    if (snapshot.contains(name) || !hasSuffix(name, kServiceSuffix) ||
        index.unitFileOf(name) == nullptr) {
      continue;
    }
    Service svc;
    svc.Name = name;
    svc.DisplayName = withoutSuffix(name, kServiceSuffix);
    svc.ServiceStatus = "stopped";
    completeFromUnitFile(index, buf, svc);
    snapshot.emplace(name, std::move(svc));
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

Result<ServiceSnapshot> getServiceSnapshot(const Settings& s, const ServiceSnapshot& known) {
  if (pathExists(s.MachinePath("/run/systemd/system"))) return SystemDServices(s, known);
  if (pathExists(s.MachinePath("/sbin/initctl"))) return UpstartServices(s);
  return MakeError("Unsupported service manager");
}

}  // namespace zendrels::events::service
