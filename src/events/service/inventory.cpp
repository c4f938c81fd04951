#include "events/service/inventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/base/format.h"
#include "common/base/text.h"
#include "common/base/unique_fd.h"
#include "events/service/file_identity.h"
#include "events/service/upstart_list.h"

namespace zendrels::events::service {
namespace {

constexpr std::string_view kServiceSuffix = ".service";
// U+25CF, which systemctl puts in front of units that failed or are not found.
constexpr std::string_view kUnitMarker = "\xE2\x97\x8F";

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

// The settings of a unit file that a service record is made from.
enum class unitKey : std::uint8_t { kExecStart, kUser, kType, kBusName };

std::optional<unitKey> wantedKey(std::string_view key) {
  if (key == "ExecStart") return unitKey::kExecStart;
  if (key == "User") return unitKey::kUser;
  if (key == "Type") return unitKey::kType;
  if (key == "BusName") return unitKey::kBusName;
  return std::nullopt;
}

// The settings a unit's file and drop-ins give, applied in order. An empty value resets a
// setting, as systemd reads it: an empty "ExecStart=" clears the commands so far, an empty
// "User=", "Type=" or "BusName=" brings back the default. A later line of the same key
// replaces an earlier one.
struct unitSettings {
  std::string execStart, user, type, busName;

  void apply(unitKey key, std::string value) {
    switch (key) {
      case unitKey::kExecStart:
        execStart = std::move(value);
        break;
      case unitKey::kUser:
        user = std::move(value);
        break;
      case unitKey::kType:
        type = std::move(value);
        break;
      case unitKey::kBusName:
        busName = std::move(value);
        break;
    }
  }

  // The type systemd gives a service whose files set none.
  std::string startupType() const {
    if (!type.empty()) return type;
    if (!busName.empty()) return "dbus";
    if (execStart.empty()) return "oneshot";
    return "simple";
  }
};

// What one file says, as far as a service record needs it.
struct fileSettings {
  bool anyLine = false;
  std::vector<std::pair<unitKey, std::string>> settings;  // in file order
};

// A file as last read. `trusted`: its identity had settled when it was read, so the same
// identity later means the same content.
struct fileMemo {
  FileIdentity id;
  bool trusted = false;
  bool exists = false;
  std::uint64_t checkedIn = 0;  // the call that last looked at it
  std::uint64_t version = 0;    // the memo's count of reads when it was last read or found gone
  std::uint64_t lookedAt = 0;   // the memo's count of notes when it was last looked at
  fileSettings content;
};

// A folder's entries as last listed: only those that may matter (unit files and drop-in
// folders in a folder of the search path, ".conf" files in a drop-in folder).
struct folderMemo {
  FileIdentity id;
  bool trusted = false;
  bool exists = false;
  std::uint64_t checkedIn = 0;
  std::uint64_t listedIn = 0;                              // the call that last listed it
  std::unordered_map<std::string, unsigned char> entries;  // name -> the entry's d_type
  // Targets of the links among the entries, read when first needed. A link cannot be
  // changed in place, only replaced, which changes the folder.
  std::unordered_map<std::string, std::optional<std::string>> links;
  // The kernel's watch of it, and the memo's count of notes when it last changed or was
  // first watched: files in it looked at since are as they were.
  int wd = -1;
  bool watchTried = false;
  std::uint64_t changedAt = 0;
};

// Where a unit file stands for the unit: nowhere, masked, or a file, named either within a
// folder of the search path or by a path of its own (the end of a link).
struct unitSource {
  enum class kind { kNone, kMasked, kFile };
  kind what = kind::kNone;
  std::size_t folder = 0;  // with an empty path: the folder of the search path holding `name`
  std::string name;        // the file's name within that folder
  std::string path;        // else: the file's path
  std::string unit;        // the unit the file is for: an alias's target name, else the name
};

// What a service's record takes from its unit files: nothing (no file, or one that
// cannot be read), nothing but its listing's members (masked), or the files' settings.
enum class completion : std::uint8_t { kNone, kMasked, kFilled };

// A service's files as last found, and what was made of them. The files systemd loads for
// it depend on the folders' listings alone unless a link led out of them; while the
// listings stay the same, only the files themselves are looked at again.
struct unitMemo {
  std::uint64_t checkedIn = 0;
  std::uint64_t layout = 0;  // the memo's layout when found; 0: to be found
  bool byListings = false;   // found from the listings alone
  unitSource src;
  std::string fileKey;  // the unit file's key in the memo of files
  // Its entry there, once found: kept as long as this memo is, since both are looked at in
  // every call that keeps them.
  fileMemo* file = nullptr;
  // The ".d" folders its drop-ins came from (folder of the search path, name), looked at
  // every call, and the drop-in files in the order they apply.
  std::vector<std::pair<std::uint8_t, std::string>> dropInDirs;
  // (the index of its folder in dropInDirs when it is a file of that folder, -1 for a
  // link, which may lead anywhere; its path)
  std::vector<std::pair<int, std::string>> dropIns;
  // The record's members as made from the files when the memo's count of reads was
  // `madeAt`.
  bool made = false;
  std::uint64_t madeAt = 0;
  completion outcome = completion::kNone;
  std::string execStart, user, startupType;
};

}  // namespace

struct UnitFileMemo::Impl {
  std::unordered_map<std::string, folderMemo> folders;  // by path
  std::unordered_map<std::string, fileMemo> files;      // by path
  std::unordered_map<std::string, unitMemo> units;      // by service name
  // Counts that date what the service memos were made from: `layout` moves whenever a
  // folder's listing is read again or a folder comes or goes, `reads` whenever a file is
  // read again or found gone.
  std::uint64_t layout = 1;
  std::uint64_t reads = 0;
  // The entries of the search path's folders by name: the folders holding each (their
  // index in the path, in order) and its d_type there. Made again whenever a listing is.
  std::unordered_map<std::string, std::vector<std::pair<std::uint8_t, unsigned char>>> byName;
  std::vector<const folderMemo*> indexed;  // the listings byName was made from
  std::uint64_t call = 0;
  Counts counts;
  // What the kernel notes of changes in the folders looked in (inotify), once the memo is
  // used a second time: in a watched folder without a note since a file was looked at, the
  // file is as it was. Without it (no inotify to be had, a folder that cannot be watched),
  // every file is looked at every call.
  UniqueFd notify;
  bool notifyTried = false;
  std::uint64_t notes = 1;
  std::unordered_map<int, std::vector<folderMemo*>> watched;  // by watch

  void watch(folderMemo& f, const std::string& path) {
    if (!notify.valid()) return;
    f.watchTried = true;
    constexpr std::uint32_t kChanges = IN_ATTRIB | IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE |
                                       IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                       IN_MOVE_SELF | IN_ONLYDIR;
    const int wd = ::inotify_add_watch(notify.get(), path.c_str(), kChanges);
    if (wd != f.wd) {
      unwatch(f);
      if (wd >= 0) {
        f.wd = wd;
        watched[wd].push_back(&f);
      }
    }
    f.changedAt = ++notes;
  }

  void unwatch(folderMemo& f) {
    if (f.wd < 0) return;
    auto it = watched.find(f.wd);
    if (it != watched.end()) {
      std::erase(it->second, &f);
      // Two paths may lead to one folder (/lib and /usr/lib), which then share the watch.
      if (it->second.empty()) {
        ::inotify_rm_watch(notify.get(), f.wd);
        watched.erase(it);
      }
    }
    f.wd = -1;
  }

  // Takes in the notes that came since the last call.
  void drain() {
    if (!notify.valid()) return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(notify.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        // The notes can no longer be had: every file is looked at from now on.
        for (auto& [wd, fs] : watched) {
          for (folderMemo* f : fs) f->wd = -1;
        }
        watched.clear();
        notify.reset();
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          for (auto& [wd, fs] : watched) {
            for (folderMemo* f : fs) f->changedAt = ++notes;
          }
          continue;
        }
        auto it = watched.find(ev->wd);
        if (it == watched.end()) continue;
        for (folderMemo* f : it->second) f->changedAt = ++notes;
        if ((ev->mask & IN_IGNORED) != 0) {
          // The folder went (or its file system): nothing more comes from this watch.
          for (folderMemo* f : it->second) f->wd = -1;
          watched.erase(it);
        }
      }
    }
  }

  // Forgets what the last call did not look at: files and folders that are gone or no
  // longer matter.
  void prune() {
    for (auto& [path, f] : folders) {
      if (f.checkedIn != call) unwatch(f);
    }
    std::erase_if(folders, [&](const auto& kv) { return kv.second.checkedIn != call; });
    std::erase_if(files, [&](const auto& kv) { return kv.second.checkedIn != call; });
    std::erase_if(units, [&](const auto& kv) { return kv.second.checkedIn != call; });
  }
};

UnitFileMemo::UnitFileMemo() : impl_(std::make_unique<Impl>()) {}
UnitFileMemo::~UnitFileMemo() = default;
UnitFileMemo::UnitFileMemo(UnitFileMemo&&) noexcept = default;
UnitFileMemo& UnitFileMemo::operator=(UnitFileMemo&&) noexcept = default;
UnitFileMemo::Counts UnitFileMemo::counts() const {
  return impl_->counts;
}

const std::vector<std::string> kUnitSearchPath = {
    "/etc/systemd/system.control",   "/run/systemd/system.control",  "/run/systemd/transient",
    "/run/systemd/generator.early",  "/etc/systemd/system",          "/etc/systemd/system.attached",
    "/run/systemd/system",           "/run/systemd/system.attached", "/run/systemd/generator",
    "/usr/local/lib/systemd/system", "/lib/systemd/system",          "/usr/lib/systemd/system",
    "/run/systemd/generator.late",
};

namespace {

constexpr int kMaxLinkHops = 32;
constexpr std::uint64_t kLookAtAllEvery = 6;
constexpr int kMaxAliasDepth = 8;

std::string_view baseName(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

std::string_view dirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

std::optional<std::string> readLink(int dirfd, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 65536) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

// One call's view of the unit folders, backed by the memo: the folders of the search path
// are opened for the call only, so that their files are opened by name alone rather than
// by a path the kernel walks again from the root for each of them.
class unitSearch {
 public:
  unitSearch(const Settings& s, UnitFileMemo::Impl& memo) : s_(s), memo_(memo) {
    ++memo_.call;
    now_ = s.clock ? s.clock->Now() : Time::Now();
    // A memo used once needs no notes; one kept from call to call takes them from its second.
    if (memo_.call >= 2 && !memo_.notifyTried) {
      memo_.notifyTried = true;
      memo_.notify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    }
    memo_.drain();
    // A file changed without a note (through a hard link in another folder, or a shared
    // mapping) still keeps its identity's change: now and then every file is looked at.
    lookAtAll_ = memo_.call % kLookAtAllEvery == 0;
    for (const std::string& p : kUnitSearchPath) {
      folder f;
      f.path = s.MachinePath(p);
      f.fd = UniqueFd(::open(f.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      f.listing = &list(f.path, f.fd.get(), false);
      folders_.push_back(std::move(f));
    }
    index();
  }
  ~unitSearch() { memo_.prune(); }
  unitSearch(const unitSearch&) = delete;
  unitSearch& operator=(const unitSearch&) = delete;

  // The file systemd loads for a unit name: the first folder holding the name wins; an
  // alias stands for its target's name; an instance without a file of its own takes its
  // template's.
  unitSource resolve(std::string_view unit) {
    unitSource src = find(std::string(unit), 0);
    if (src.what == unitSource::kind::kNone && !instanceOf(unit).empty()) {
      src = find(templateOf(unit), 0);
    }
    return src;
  }

  // What a service's record takes from its unit files. Found again when a folder's listing
  // changed since or a link led out of the listings; made again when one of its files was
  // read again; each file, and each ".d" folder drawn from, is looked at every call.
  const unitMemo& complete(const std::string& name) {
    unitMemo& u = memo_.units[name];
    u.checkedIn = memo_.call;
    auto dropInFolders = [&] {
      dirs_.clear();
      for (const auto& [i, dirName] : u.dropInDirs) {
        const folder& f = folders_[i];
        dirs_.push_back(listDropInFolder(f.path + "/" + dirName, f.fd.get(), dirName.c_str()));
      }
    };
    dropInFolders();
    if (!u.byListings || u.layout != memo_.layout) {
      locate(name, u);
      dropInFolders();
    }
    const fileMemo* file = nullptr;
    std::uint64_t newest = 0;
    if (u.src.what == unitSource::kind::kFile) {
      if (u.file == nullptr) u.file = &memo_.files[u.fileKey];
      file = u.src.path.empty() ? &look(*u.file, folders_[u.src.folder].fd.get(),
                                        u.src.name.c_str(), folders_[u.src.folder].listing)
                                : &look(*u.file, AT_FDCWD, u.fileKey.c_str(), nullptr);
      newest = file->version;
    }
    drops_.clear();
    for (const auto& [dir, path] : u.dropIns) {
      const folderMemo* parent = dir >= 0 ? dirs_[static_cast<std::size_t>(dir)] : nullptr;
      drops_.push_back(&look(path, AT_FDCWD, path.c_str(), parent));
      newest = std::max(newest, drops_.back()->version);
    }
    if (!u.made || newest > u.madeAt) make(name, u, file);
    return u;
  }

 private:
  void locate(const std::string& name, unitMemo& u) {
    followedOut_ = false;
    u.src = resolve(name);
    u.fileKey.clear();
    u.file = nullptr;
    u.dropInDirs.clear();
    u.dropIns.clear();
    if (u.src.what == unitSource::kind::kFile) {
      u.fileKey = u.src.path.empty() ? folders_[u.src.folder].path + "/" + u.src.name : u.src.path;
      // Drop-ins come from the ".d" folders of every name the unit goes by.
      std::vector<std::string> dropInFolders = dropInFoldersOf(u.src.unit);
      if (u.src.unit != name) {
        for (std::string& d : dropInFoldersOf(name)) {
          if (std::find(dropInFolders.begin(), dropInFolders.end(), d) == dropInFolders.end()) {
            dropInFolders.push_back(std::move(d));
          }
        }
      }
      dropInsOf(dropInFolders, u);
    }
    u.byListings = !followedOut_;
    u.layout = memo_.layout;
    u.made = false;
  }

  void make(const std::string& name, unitMemo& u, const fileMemo* file) {
    u.made = true;
    u.madeAt = memo_.reads;
    u.execStart.clear();
    u.user.clear();
    u.startupType.clear();
    u.outcome = completion::kNone;
    if (u.src.what == unitSource::kind::kMasked) {
      u.outcome = completion::kMasked;
      return;
    }
    if (file == nullptr || !file->exists) return;
    if (file->id.size == 0) {
      u.outcome = completion::kMasked;
      return;
    }
    if (!file->content.anyLine) return;
    const std::string_view instance = instanceOf(name);
    unitSettings settings;
    auto applyAll = [&](const fileMemo& m) {
      for (const auto& [key, value] : m.content.settings)
        settings.apply(key, expandInstance(value, instance));
    };
    applyAll(*file);
    for (const fileMemo* d : drops_) {
      // A drop-in that cannot be read is left out, as systemd leaves it out. Only one with
      // content counts; one that is empty or a link to /dev/null masks those of its name in
      // folders of lower precedence and gives nothing itself.
      if (d->exists && d->content.anyLine) applyAll(*d);
    }
    u.execStart = std::string(withoutCommandPrefixes(settings.execStart));
    u.user = std::move(settings.user);
    u.startupType = settings.startupType();
    u.outcome = completion::kFilled;
  }

  // The drop-ins of a unit, in the order systemd applies them: by file name; of files of
  // the same name the one of the folder of higher precedence wins, and within one folder
  // that of the more specific ".d" folder. Also notes every ".d" folder looked in.
  void dropInsOf(const std::vector<std::string>& dropInFolders, unitMemo& u) {
    // The ".d" folders that exist, with the search path's folders holding each as bits.
    std::vector<std::pair<std::string_view, std::uint64_t>> present;
    std::string key;
    for (const std::string& d : dropInFolders) {
      key.assign(d).append(".d");
      auto it = memo_.byName.find(key);
      if (it == memo_.byName.end()) continue;
      std::uint64_t in = 0;
      for (const auto& [folder, type] : it->second) in |= std::uint64_t{1} << folder;
      present.emplace_back(d, in);
    }
    if (present.empty()) return;
    struct dropIn {
      std::size_t folder;  // in the search path
      int dir;             // in u.dropInDirs, or -1 when not a file of its own there
      std::string path;
    };
    std::map<std::string, dropIn> byName;
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      const folder& f = folders_[i];
      for (const auto& [d, in] : present) {
        if ((in & (std::uint64_t{1} << i)) == 0) continue;
        const std::string dirName = std::string(d) + ".d";
        const std::string dirPath = f.path + "/" + dirName;
        // Noted even when it is no folder now: a link may come to lead to one.
        u.dropInDirs.emplace_back(static_cast<std::uint8_t>(i), dirName);
        const folderMemo* dl = listDropInFolder(dirPath, f.fd.get(), dirName.c_str());
        if (dl == nullptr) continue;
        for (const auto& [name, type] : dl->entries) {
          if (type == DT_DIR) continue;
          const dropIn here{i, type == DT_REG ? static_cast<int>(u.dropInDirs.size()) - 1 : -1,
                            dirPath + "/" + name};
          auto [slot, fresh] = byName.try_emplace(name, here);
          if (!fresh && slot->second.folder == i) slot->second = here;
        }
      }
    }
    for (auto& [name, d] : byName) u.dropIns.emplace_back(d.dir, std::move(d.path));
  }

 public:
  // Every unit file of the search path's folders, in order.
  std::vector<std::string> unitFiles() {
    std::vector<std::string> paths;
    for (const folder& f : folders_) {
      std::vector<std::string> names;
      for (const auto& [name, type] : f.listing->entries) {
        if (!hasSuffix(name, kServiceSuffix)) continue;
        if (typeOf(f, name, type) == DT_DIR) continue;
        names.push_back(name);
      }
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) paths.push_back(f.path + "/" + n);
    }
    return paths;
  }

 private:
  struct folder {
    std::string path;
    UniqueFd fd;
    folderMemo* listing = nullptr;
  };

  static unsigned char typeFromMode(mode_t mode) {
    if (S_ISDIR(mode)) return DT_DIR;
    if (S_ISLNK(mode)) return DT_LNK;
    if (S_ISREG(mode)) return DT_REG;
    return DT_UNKNOWN;
  }

  unsigned char typeOf(const folder& f, const std::string& name, unsigned char type) const {
    if (type != DT_UNKNOWN) return type;
    struct stat st {};
    if (::fstatat(f.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return typeFromMode(st.st_mode);
  }

  // The folder's listing, read again only when its identity changed or was too fresh.
  folderMemo& list(const std::string& path, int fd, bool dropInFolder) {
    folderMemo& m = memo_.folders[path];
    if (m.checkedIn == memo_.call) return m;
    m.checkedIn = memo_.call;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (m.exists) {
        m.listedIn = memo_.call;
        ++memo_.layout;
      }
      m.exists = false;
      m.entries.clear();
      m.links.clear();
      memo_.unwatch(m);
      m.watchTried = false;
      return m;
    }
    const FileIdentity id = FileIdentity::Of(st);
    if (m.exists && m.trusted && m.id == id) {
      if (!m.watchTried) memo_.watch(m, path);
      return m;
    }
    // Watched before it is read: what changes after the listing leaves a note.
    memo_.watch(m, path);
    m.exists = true;
    m.id = id;
    m.trusted = id.SettledBy(now_);
    m.entries.clear();
    m.links.clear();
    m.listedIn = memo_.call;
    ++memo_.layout;
    ++memo_.counts.foldersListed;
    std::vector<char> dents(32 * 1024);
    for (;;) {
      const ssize_t got = ::getdents64(fd, dents.data(), dents.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // an unreadable rest of a folder holds nothing for us
      for (ssize_t off = 0; off < got;) {
        const auto* e = reinterpret_cast<const dirent64*>(dents.data() + off);
        off += e->d_reclen;
        const std::string_view name = e->d_name;
        const bool wanted = dropInFolder ? hasSuffix(name, ".conf")
                                         : hasSuffix(name, kServiceSuffix) || hasSuffix(name, ".d");
        if (wanted) m.entries.emplace(name, e->d_type);
      }
    }
    return m;
  }

  const folderMemo* listDropInFolder(const std::string& path, int parent, const char* name) {
    auto known = memo_.folders.find(path);
    if (known != memo_.folders.end() && known->second.checkedIn == memo_.call) {
      return known->second.exists ? &known->second : nullptr;
    }
    // A drop-in folder may be a link to a folder; it is followed.
    UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    folderMemo& m = list(path, fd.get(), true);
    return m.exists ? &m : nullptr;
  }

  // A link's target as a path on this machine: an absolute target lies under the root.
  std::string targetPath(std::string_view from, const std::string& target) const {
    if (target.starts_with('/')) return s_.MachinePath(target);
    return std::string(dirName(from)) + "/" + target;
  }

  // The entries of all search folders by name, made again only when a listing was.
  void index() {
    std::vector<const folderMemo*> listings;
    for (const folder& f : folders_) listings.push_back(f.listing);
    bool same = listings == memo_.indexed;
    for (const folder& f : folders_) same = same && f.listing->listedIn != memo_.call;
    if (same) return;
    memo_.byName.clear();
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      for (const auto& [name, type] : folders_[i].listing->entries) {
        memo_.byName[name].emplace_back(static_cast<std::uint8_t>(i), type);
      }
    }
    memo_.indexed = std::move(listings);
  }

  unitSource find(const std::string& name, int depth) {
    auto holders = memo_.byName.find(name);
    if (holders == memo_.byName.end()) return unitSource{};
    for (const auto& [i, listedType] : holders->second) {
      folder& f = folders_[i];
      const unsigned char type = typeOf(f, name, listedType);
      if (type == DT_DIR) continue;
      if (type != DT_LNK) {
        return unitSource{unitSource::kind::kFile, i, name, std::string(), name};
      }
      auto link = f.listing->links.find(name);
      if (link == f.listing->links.end()) {
        link = f.listing->links.emplace(name, readLink(f.fd.get(), name.c_str())).first;
      }
      if (!link->second) continue;
      unitSource src = followLink(f.path + "/" + name, *link->second, name, depth);
      if (src.what != unitSource::kind::kNone) return src;
      // A link that leads nowhere holds no unit; a later folder may.
    }
    return unitSource{};
  }

  unitSource followLink(const std::string& linkPath, std::string target, const std::string& name,
                        int depth) {
    std::string path = linkPath;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
      if (target == "/dev/null") {
        return unitSource{unitSource::kind::kMasked, 0, std::string(), std::string(), name};
      }
      path = targetPath(path, target);
      followedOut_ = true;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return unitSource{};
      if (!S_ISLNK(st.st_mode)) {
        // An alias: the unit is its target's, found by that name as any unit is.
        const std::string_view base = baseName(path);
        if (base != name && hasSuffix(base, kServiceSuffix) && depth < kMaxAliasDepth) {
          unitSource aliased = find(std::string(base), depth + 1);
          if (aliased.what != unitSource::kind::kNone) return aliased;
        }
        return unitSource{unitSource::kind::kFile, 0, std::string(), path, name};
      }
      std::optional<std::string> next = readLink(AT_FDCWD, path.c_str());
      if (!next) return unitSource{};
      target = std::move(*next);
    }
    return unitSource{};
  }

  // A file's settings, read again only when its identity changed or was too fresh; as
  // missing when it cannot be read.
  fileMemo& look(const std::string& key, int dirfd, const char* name, const folderMemo* parent) {
    return look(memo_.files[key], dirfd, name, parent);
  }
  fileMemo& look(fileMemo& m, int dirfd, const char* name, const folderMemo* parent) {
    if (m.checkedIn == memo_.call) return m;
    m.checkedIn = memo_.call;
    // No note of a change in its folder since it was looked at: as it was.
    if (parent != nullptr && parent->wd >= 0 && m.lookedAt != 0 &&
        parent->changedAt <= m.lookedAt && !lookAtAll_) {
      return m;
    }
    m.lookedAt = memo_.notes;
    ++memo_.counts.filesLookedAt;
    struct stat st {};
    if (::fstatat(dirfd, name, &st, 0) != 0 || S_ISDIR(st.st_mode)) {
      if (m.exists || m.version == 0) m.version = ++memo_.reads;
      m.exists = false;
      return m;
    }
    if (m.exists && m.trusted && m.id == FileIdentity::Of(st)) return m;
    m.version = ++memo_.reads;
    m.exists = false;
    m.content = fileSettings{};
    if (st.st_size != 0) {
      UniqueFd fd(openRetrying(dirfd, name));
      if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return m;
      ++memo_.counts.filesRead;
      const std::string_view text = readUnitText(fd.get(), text_);
      m.content.anyLine = forEachUnitSetting(text, [&](std::string_view k, std::string_view v) {
        if (const std::optional<unitKey> key = wantedKey(k)) {
          m.content.settings.emplace_back(*key, std::string(v));
        }
      });
    }
    m.exists = true;
    m.id = FileIdentity::Of(st);
    m.trusted = m.id.SettledBy(now_);
    return m;
  }

  const Settings& s_;
  UnitFileMemo::Impl& memo_;
  Time now_;
  std::vector<folder> folders_;
  std::vector<char> text_;               // reused from file to file
  std::vector<const fileMemo*> drops_;   // the drop-ins of the service being completed
  std::vector<const folderMemo*> dirs_;  // its ".d" folders, null where none is
  bool followedOut_ = false;             // a link was followed out of the listings
  bool lookAtAll_ = false;               // every file is looked at in this call
};

// Fills svc from the unit file systemd loads for it and its drop-ins. A masked unit, and
// one whose file is empty, keeps the listing's members and nothing else. False when no
// file was found or it cannot be read: svc is then left as it was.
bool completeFromUnitFile(unitSearch& search, Service& svc) {
  const unitMemo& u = search.complete(svc.Name);
  switch (u.outcome) {
    case completion::kNone:
      return false;
    case completion::kMasked:
      svc.ExecutablePath.clear();
      svc.LogOnAs.clear();
      svc.StartupType.clear();
      svc.DelayedAutoStart = false;
      return true;
    case completion::kFilled:
      break;
  }
  // The listing gave the name, display name and state; the rest is the files'.
  svc.ExecutablePath = u.execStart;
  svc.LogOnAs = u.user;
  svc.StartupType = u.startupType;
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

namespace {
// Runs systemctl's listing and hands each unit line's name and activation state to fn; an
// error when it fails or prints nothing. Split in place, as the line parser would with
// separator " ": the parser's keyed copy of every line costs more than the rest of the
// listing's handling.
template <typename F>
Err forEachListedUnit(const Settings& s, F&& fn) {
  Result<std::string> text = commandText(s, "systemctl", {"--all"});
  if (!text.ok()) return text.err;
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
      fn(v[1], v[3]);
    } else if (isASCII(v[0])) {
      fn(v[0], v[2]);
    }
  });
  if (!anyLine) return MakeError("Could not get data from command");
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
    snapshot.insert_or_assign(std::string(unit), std::move(svc));
  });
  if (err) return err;
  return snapshot;
}

std::vector<std::string> getSystemDServiceFiles(const Settings& s) {
  UnitFileMemo memo;
  unitSearch search(s, memo.impl());
  return search.unitFiles();
}

std::string_view withoutCommandPrefixes(std::string_view command) {
  // "-" ignores a failure, "@" passes its own argv[0], ":" turns off expansion, "+", "!"
  // and "!!" change privileges; they may be combined.
  const std::size_t start = command.find_first_not_of("-@:+!");
  return start == std::string_view::npos ? std::string_view() : command.substr(start);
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

namespace {
void keepUnlisted(unitSearch& search, const ServiceSnapshot& known, ServiceSnapshot& snapshot);
}  // namespace

Result<ServiceSnapshot> SystemDServices(const Settings& s, const ServiceSnapshot& known,
                                        UnitFileMemo* memo) {
  Result<ServiceSnapshot> listed = getSystemDServicesFromCommand(s);
  if (!listed.ok()) return listed.err;
  ServiceSnapshot& snapshot = listed.value;
  UnitFileMemo once;
  unitSearch search(s, memo != nullptr ? memo->impl() : once.impl());
  for (auto& [name, svc] : snapshot) completeFromUnitFile(search, svc);
  keepUnlisted(search, known, snapshot);
  return listed;
}

void keepKnownUnlisted(const Settings& s, const ServiceSnapshot& known, UnitFileMemo* memo,
                       ServiceSnapshot& snapshot) {
  UnitFileMemo once;
  unitSearch search(s, memo != nullptr ? memo->impl() : once.impl());
  keepUnlisted(search, known, snapshot);
}

namespace {
void keepUnlisted(unitSearch& search, const ServiceSnapshot& known, ServiceSnapshot& snapshot) {
  // systemd lists only the units it holds in memory and drops a stopped one that nothing
  // refers to; while its unit file is there the service still exists, stopped.
  for (const auto& [name, before] : known) {
    if (snapshot.contains(name) || !hasSuffix(name, kServiceSuffix) ||
        search.resolve(name).what == unitSource::kind::kNone) {
      continue;
    }
    Service svc;
    svc.Name = name;
    svc.DisplayName = withoutSuffix(name, kServiceSuffix);
    svc.ServiceStatus = "stopped";
    completeFromUnitFile(search, svc);
    snapshot.emplace(name, std::move(svc));
  }
}
}  // namespace

Result<std::map<std::string, std::string>> getInitctlListMap(const Settings& s) {
  using Jobs = std::map<std::string, std::string>;
  // The raw text: a line's leading tab is what marks it as no job of its own.
  Result<std::string> text = commandText(s, "initctl", {"list"});
  if (!text.ok()) return Result<Jobs>(Jobs{}, text.err);
  if (text.value.empty()) {
    return Result<Jobs>(Jobs{}, MakeError("Could not get data from command"));
  }
  return parseInitctlList(text.value);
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
