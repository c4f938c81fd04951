#include "events/service/unit_resolver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/base/unique_fd.h"
#include "common/logger/logger.h"
#include "events/service/file_identity.h"
#include "events/service/unit_file.h"

namespace zendrels::events::service {
namespace {

using fso::watcher::EventSource;
using fso::watcher::RawEvent;

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string withoutSuffix(std::string_view s, std::string_view suffix) {
  return std::string(hasSuffix(s, suffix) ? s.substr(0, s.size() - suffix.size()) : s);
}

// The whole text of an open unit file, into buf, whose storage is reused from file to
// file; nullopt when it holds more than kMaxUnitFileBytes (it may have grown since its
// size was looked at), of which no more than one byte beyond is read. Unit files are
// regular files, whose reads come up short only at their end, so a read that leaves the
// buffer unfilled ends the text without a second, empty read to confirm it. A failed
// read ends the text as it ends the line scanner's input.
std::optional<std::string_view> readUnitText(int fd, std::vector<char>& buf) {
  constexpr std::size_t kMost = kMaxUnitFileBytes + 1;
  if (buf.size() < 16384) buf.resize(16384);
  std::size_t used = 0;
  for (;;) {
    const std::size_t room = std::min(buf.size(), kMost) - used;
    const ssize_t got = ::read(fd, buf.data() + used, room);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
    if (used > kMaxUnitFileBytes) return std::nullopt;
    if (static_cast<std::size_t>(got) < room) break;
    if (used == buf.size()) buf.resize(std::min(buf.size() * 2, kMost));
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

// What one file says, as far as a service record needs it.
struct FileSettings {
  bool anyLine = false;
  std::vector<std::pair<UnitKey, std::string>> settings;  // in file order
};

// A file as last read. `trusted`: its identity had settled when it was read, so the same
// identity later means the same content.
struct FileMemo {
  FileIdentity id;
  bool trusted = false;
  bool exists = false;
  std::uint64_t checkedIn = 0;  // the call that last looked at it
  std::uint64_t version = 0;    // the memo's count of reads when it was last read or found gone
  std::uint64_t lookedAt = 0;   // the memo's count of notes when it was last looked at
  FileSettings content;
  // The identity of the last oversized file found here: it is named in the log once.
  std::optional<FileIdentity> oversized;
};

// A folder's entries as last listed: only those that may matter (unit files and drop-in
// folders in a folder of the search path, ".conf" files in a drop-in folder).
struct FolderMemo {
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

// Where a unit file stands for the unit: nowhere, a link that leads nowhere (which hides
// the folders after it: the unit is not found), masked, or a file, named either within a
// folder of the search path or by a path of its own (the end of a link).
struct UnitSource {
  enum class Kind { kNone, kDangling, kMasked, kFile };
  Kind what = Kind::kNone;
  std::size_t folder = 0;    // with an empty path: the folder of the search path holding `name`
  std::string name;          // the file's name within that folder
  std::string path;          // else: the file's path
  std::string unit;          // the unit the file is for: an alias's target name, else the name
  bool viaTemplate = false;  // an instance without a file of its own: its template's
};

// What a service's record takes from its unit files: nothing (no file, or one that
// cannot be read), nothing but its listing's members (masked), or the files' settings.
enum class Completion : std::uint8_t { kNone, kMasked, kFilled };

// A service's files as last found, and what was made of them. The files systemd loads for
// it depend on the folders' listings alone unless a link led out of them; while the
// listings stay the same, only the files themselves are looked at again.
struct UnitMemo {
  std::uint64_t checkedIn = 0;
  std::uint64_t layout = 0;  // the memo's layout when found; 0: to be found
  bool byListings = false;   // found from the listings alone
  UnitSource src;
  std::string fileKey;  // the unit file's key in the memo of files
  // Its entry there, once found: kept as long as this memo is, since both are looked at in
  // every call that keeps them.
  FileMemo* file = nullptr;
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
  Completion outcome = Completion::kNone;
  std::string execStart, user, startupType;
};

}  // namespace
struct UnitFileMemo::Impl {
  std::unordered_map<std::string, FolderMemo> folders;  // by path
  std::unordered_map<std::string, FileMemo> files;      // by path
  std::unordered_map<std::string, UnitMemo> units;      // by service name
  // Counts that date what the service memos were made from: `layout` moves whenever a
  // folder's listing is read again or a folder comes or goes, `reads` whenever a file is
  // read again or found gone.
  std::uint64_t layout = 1;
  std::uint64_t reads = 0;
  // The entries of the search path's folders by name: the folders holding each (their
  // index in the path, in order) and its d_type there. Made again whenever a listing is.
  std::unordered_map<std::string, std::vector<std::pair<std::uint8_t, unsigned char>>> byName;
  std::vector<const FolderMemo*> indexed;  // the listings byName was made from
  std::uint64_t call = 0;
  Counts counts;
  // What the kernel notes of changes in the folders looked in, once the memo is used a
  // second time: in a watched folder without a note since a file was looked at, the file
  // is as it was. Without them (no source to be had, a folder that cannot be watched),
  // every file is looked at every call.
  UnitFileMemo::NoteSource openNotes;
  std::unique_ptr<EventSource> notify;
  bool notifyTried = false;
  std::uint64_t notes = 1;
  std::unordered_map<int, std::vector<FolderMemo*>> watched;  // by watch
  std::vector<RawEvent> taken;                                // reused from call to call

  void startNotes() {
    notifyTried = true;
    std::unique_ptr<EventSource> src = openNotes ? openNotes() : fso::watcher::NewInotifySource();
    if (src && !src->Open()) notify = std::move(src);
  }

  void watch(FolderMemo& f, const std::string& path) {
    if (!notify) return;
    f.watchTried = true;
    constexpr std::uint32_t kChanges = IN_ATTRIB | IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE |
                                       IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                       IN_MOVE_SELF | IN_ONLYDIR;
    const int wd = notify->AddWatch(path, kChanges);
    if (wd != f.wd) {
      unwatch(f);
      if (wd >= 0) {
        f.wd = wd;
        watched[wd].push_back(&f);
      }
    }
    f.changedAt = ++notes;
  }

  void unwatch(FolderMemo& f) {
    if (f.wd < 0) return;
    auto it = watched.find(f.wd);
    if (it != watched.end()) {
      std::erase(it->second, &f);
      // Two paths may lead to one folder (/lib and /usr/lib), which then share the watch.
      if (it->second.empty()) {
        if (notify) notify->RemoveWatch(f.wd);
        watched.erase(it);
      }
    }
    f.wd = -1;
  }

  void allChanged() {
    for (auto& [wd, fs] : watched) {
      for (FolderMemo* f : fs) f->changedAt = ++notes;
    }
  }

  // Takes in the notes that came since the last call, without waiting for more.
  void drain() {
    if (!notify) return;
    // A source that never runs dry would hold the call up: after this many reads what is
    // left counts as a change of every folder.
    constexpr int kMostReads = 64;
    for (int reads = 0;; ++reads) {
      if (reads == kMostReads) {
        allChanged();
        return;
      }
      taken.clear();
      bool more = false;
      if (Err err = notify->Read(std::chrono::milliseconds(0), taken, more)) {
        // The notes can no longer be had: every file is looked at from now on.
        for (auto& [wd, fs] : watched) {
          for (FolderMemo* f : fs) f->wd = -1;
        }
        watched.clear();
        notify.reset();
        return;
      }
      for (const RawEvent& ev : taken) {
        if ((ev.mask & IN_Q_OVERFLOW) != 0) {
          allChanged();
          continue;
        }
        auto it = watched.find(ev.wd);
        if (it == watched.end()) continue;
        for (FolderMemo* f : it->second) f->changedAt = ++notes;
        if ((ev.mask & IN_IGNORED) != 0) {
          // The folder went (or its file system): nothing more comes from this watch.
          for (FolderMemo* f : it->second) f->wd = -1;
          watched.erase(it);
        }
      }
      if (!more) return;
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

UnitFileMemo::UnitFileMemo(NoteSource notes) : impl_(std::make_unique<Impl>()) {
  impl_->openNotes = std::move(notes);
}
UnitFileMemo::~UnitFileMemo() = default;
UnitFileMemo::UnitFileMemo(UnitFileMemo&&) noexcept = default;
UnitFileMemo& UnitFileMemo::operator=(UnitFileMemo&&) noexcept = default;
UnitFileMemo::Counts UnitFileMemo::ReadCounts() const {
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
// The room kept for the text of unit files from one file to the next.
constexpr std::size_t kKeptTextBytes = 64 * 1024;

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
class UnitSearch {
 public:
  UnitSearch(const Settings& s, UnitFileMemo::Impl& memo) : s_(s), memo_(memo) {
    ++memo_.call;
    now_ = s.clock->Now();
    // A memo used once needs no notes; one kept from call to call takes them from its second.
    if (memo_.call >= 2 && !memo_.notifyTried) memo_.startNotes();
    memo_.drain();
    // A file changed without a note (through a hard link in another folder, or a shared
    // mapping) still keeps its identity's change: now and then every file is looked at.
    lookAtAll_ = memo_.call % kLookAtAllEvery == 0;
    for (const std::string& p : kUnitSearchPath) {
      SearchFolder f;
      f.path = s.MachinePath(p);
      f.fd = UniqueFd(::open(f.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      f.listing = &list(f.path, f.fd.get(), false);
      folders_.push_back(std::move(f));
    }
    index();
  }
  ~UnitSearch() { memo_.prune(); }
  UnitSearch(const UnitSearch&) = delete;
  UnitSearch& operator=(const UnitSearch&) = delete;

  // The file systemd loads for a unit name: the first folder holding the name wins; an
  // alias stands for its target's name; an instance without a file of its own takes its
  // template's. A link that leads nowhere, in whichever folder comes first, leaves the
  // unit without a file, as systemd finds none for it.
  UnitSource resolve(std::string_view unit) {
    UnitSource src = find(std::string(unit), 0);
    if (src.what == UnitSource::Kind::kNone && !InstanceOf(unit).empty()) {
      src = find(TemplateOf(unit), 0);
      src.viaTemplate = true;
    }
    return src;
  }

  // What a service's record takes from its unit files. Found again when a folder's listing
  // changed since or a link led out of the listings; made again when one of its files was
  // read again; each file, and each ".d" folder drawn from, is looked at every call.
  const UnitMemo& complete(const std::string& name) {
    UnitMemo& u = memo_.units[name];
    u.checkedIn = memo_.call;
    auto dropInFolders = [&] {
      dirs_.clear();
      for (const auto& [i, dirName] : u.dropInDirs) {
        const SearchFolder& f = folders_[i];
        dirs_.push_back(listDropInFolder(f.path + "/" + dirName, f.fd.get(), dirName.c_str()));
      }
    };
    dropInFolders();
    if (!u.byListings || u.layout != memo_.layout) {
      locate(name, u);
      dropInFolders();
    }
    const FileMemo* file = nullptr;
    std::uint64_t newest = 0;
    if (u.src.what == UnitSource::Kind::kFile) {
      if (u.file == nullptr) u.file = &memo_.files[u.fileKey];
      file = u.src.path.empty()
                 ? &look(*u.file, folders_[u.src.folder].fd.get(), u.src.name.c_str(),
                         folders_[u.src.folder].listing, u.fileKey)
                 : &look(*u.file, AT_FDCWD, u.fileKey.c_str(), nullptr, u.fileKey);
      newest = file->version;
    }
    drops_.clear();
    for (const auto& [dir, path] : u.dropIns) {
      const FolderMemo* parent = dir >= 0 ? dirs_[static_cast<std::size_t>(dir)] : nullptr;
      drops_.push_back(&look(path, AT_FDCWD, path.c_str(), parent));
      newest = std::max(newest, drops_.back()->version);
    }
    if (!u.made || newest > u.madeAt) make(name, u, file);
    return u;
  }

 private:
  void locate(const std::string& name, UnitMemo& u) {
    followedOut_ = false;
    u.src = resolve(name);
    u.fileKey.clear();
    u.file = nullptr;
    u.dropInDirs.clear();
    u.dropIns.clear();
    if (u.src.what == UnitSource::Kind::kFile) {
      u.fileKey = u.src.path.empty() ? folders_[u.src.folder].path + "/" + u.src.name : u.src.path;
      // Drop-ins come from the ".d" folders of every name the unit goes by.
      std::vector<std::string> dropInFolders = DropInFoldersOf(u.src.unit);
      if (u.src.unit != name) {
        for (std::string& d : DropInFoldersOf(name)) {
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

  void make(const std::string& name, UnitMemo& u, const FileMemo* file) {
    u.made = true;
    u.madeAt = memo_.reads;
    u.execStart.clear();
    u.user.clear();
    u.startupType.clear();
    u.outcome = Completion::kNone;
    if (u.src.what == UnitSource::Kind::kMasked) {
      u.outcome = Completion::kMasked;
      return;
    }
    if (file == nullptr || !file->exists) return;
    if (file->id.size == 0) {
      u.outcome = Completion::kMasked;
      return;
    }
    if (!file->content.anyLine) return;
    // The name specifiers stand for: the instance's for an instance, the alias's target's
    // for an alias, which systemd loads under its target's name.
    const std::string& named = u.src.viaTemplate ? name : u.src.unit;
    UnitSettings settings;
    auto applyAll = [&](const FileMemo& m) {
      for (const auto& [key, value] : m.content.settings) {
        settings.Apply(key, key == UnitKey::kType ? value : ExpandSpecifiers(value, named));
      }
    };
    applyAll(*file);
    for (const FileMemo* d : drops_) {
      // A drop-in that cannot be read is left out, as systemd leaves it out. Only one with
      // content counts; one that is empty or a link to /dev/null masks those of its name in
      // folders of lower precedence and gives nothing itself.
      if (d->exists && d->content.anyLine) applyAll(*d);
    }
    u.execStart = settings.ExecutablePath();
    u.user = settings.User();
    u.startupType = settings.StartupType();
    u.outcome = Completion::kFilled;
  }

  // The drop-ins of a unit, in the order systemd applies them: by file name; of files of
  // the same name the one of the folder of higher precedence wins, and within one folder
  // that of the more specific ".d" folder. Also notes every ".d" folder looked in.
  void dropInsOf(const std::vector<std::string>& dropInFolders, UnitMemo& u) {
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
    struct DropIn {
      std::size_t folder;  // in the search path
      int dir;             // in u.dropInDirs, or -1 when not a file of its own there
      std::string path;
    };
    std::map<std::string, DropIn> byName;
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      const SearchFolder& f = folders_[i];
      for (const auto& [d, in] : present) {
        if ((in & (std::uint64_t{1} << i)) == 0) continue;
        const std::string dirName = std::string(d) + ".d";
        const std::string dirPath = f.path + "/" + dirName;
        // Noted even when it is no folder now: a link may come to lead to one.
        u.dropInDirs.emplace_back(static_cast<std::uint8_t>(i), dirName);
        const FolderMemo* dl = listDropInFolder(dirPath, f.fd.get(), dirName.c_str());
        if (dl == nullptr) continue;
        for (const auto& [name, type] : dl->entries) {
          if (type == DT_DIR) continue;
          const DropIn here{i, type == DT_REG ? static_cast<int>(u.dropInDirs.size()) - 1 : -1,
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
    for (const SearchFolder& f : folders_) {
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
  struct SearchFolder {
    std::string path;
    UniqueFd fd;
    FolderMemo* listing = nullptr;
  };

  static unsigned char typeFromMode(mode_t mode) {
    if (S_ISDIR(mode)) return DT_DIR;
    if (S_ISLNK(mode)) return DT_LNK;
    if (S_ISREG(mode)) return DT_REG;
    return DT_UNKNOWN;
  }

  unsigned char typeOf(const SearchFolder& f, const std::string& name, unsigned char type) const {
    if (type != DT_UNKNOWN) return type;
    struct stat st {};
    if (::fstatat(f.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return typeFromMode(st.st_mode);
  }

  // The folder's listing, read again only when its identity changed or was too fresh.
  FolderMemo& list(const std::string& path, int fd, bool dropInFolder) {
    FolderMemo& m = memo_.folders[path];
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

  const FolderMemo* listDropInFolder(const std::string& path, int parent, const char* name) {
    auto known = memo_.folders.find(path);
    if (known != memo_.folders.end() && known->second.checkedIn == memo_.call) {
      return known->second.exists ? &known->second : nullptr;
    }
    // A drop-in folder may be a link to a folder; it is followed.
    UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FolderMemo& m = list(path, fd.get(), true);
    return m.exists ? &m : nullptr;
  }

  // A link's target as a path on this machine: an absolute target lies under the root.
  std::string targetPath(std::string_view from, const std::string& target) const {
    if (target.starts_with('/')) return s_.MachinePath(target);
    return std::string(dirName(from)) + "/" + target;
  }

  // The entries of all search folders by name, made again only when a listing was.
  void index() {
    std::vector<const FolderMemo*> listings;
    listings.reserve(folders_.size());
    for (const SearchFolder& f : folders_) listings.push_back(f.listing);
    bool same = listings == memo_.indexed;
    for (const SearchFolder& f : folders_) same = same && f.listing->listedIn != memo_.call;
    if (same) return;
    memo_.byName.clear();
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      for (const auto& [name, type] : folders_[i].listing->entries) {
        memo_.byName[name].emplace_back(static_cast<std::uint8_t>(i), type);
      }
    }
    memo_.indexed = std::move(listings);
  }

  UnitSource find(const std::string& name, int depth) {
    auto holders = memo_.byName.find(name);
    if (holders == memo_.byName.end()) return UnitSource{};
    for (const auto& [i, listedType] : holders->second) {
      SearchFolder& f = folders_[i];
      const unsigned char type = typeOf(f, name, listedType);
      if (type == DT_DIR) continue;
      if (type != DT_LNK) {
        return UnitSource{UnitSource::Kind::kFile, i, name, std::string(), name};
      }
      auto link = f.listing->links.find(name);
      if (link == f.listing->links.end()) {
        link = f.listing->links.emplace(name, readLink(f.fd.get(), name.c_str())).first;
      }
      if (!link->second) continue;
      // A link that leads nowhere hides the files of the folders after it.
      return followLink(f.path + "/" + name, *link->second, name, depth);
    }
    return UnitSource{};
  }

  UnitSource followLink(const std::string& linkPath, std::string target, const std::string& name,
                        int depth) {
    std::string path = linkPath;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
      if (target == "/dev/null") {
        return UnitSource{UnitSource::Kind::kMasked, 0, std::string(), std::string(), name};
      }
      path = targetPath(path, target);
      followedOut_ = true;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return dangling();
      if (!S_ISLNK(st.st_mode)) {
        // An alias: the unit is its target's, found by that name as any unit is.
        const std::string_view base = baseName(path);
        if (base != name && hasSuffix(base, kServiceSuffix) && depth < kMaxAliasDepth) {
          UnitSource aliased = find(std::string(base), depth + 1);
          if (aliased.what != UnitSource::Kind::kNone) return aliased;
        }
        return UnitSource{UnitSource::Kind::kFile, 0, std::string(), path, name};
      }
      std::optional<std::string> next = readLink(AT_FDCWD, path.c_str());
      if (!next) return dangling();
      target = std::move(*next);
    }
    return dangling();
  }

  static UnitSource dangling() {
    UnitSource src;
    src.what = UnitSource::Kind::kDangling;
    return src;
  }

  // A file's settings, read again only when its identity changed or was too fresh; as
  // missing when it cannot be read.
  FileMemo& look(const std::string& key, int dirfd, const char* name, const FolderMemo* parent) {
    return look(memo_.files[key], dirfd, name, parent, key);
  }
  FileMemo& look(FileMemo& m, int dirfd, const char* name, const FolderMemo* parent,
                 const std::string& shown) {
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
    if (!m.exists && m.oversized == FileIdentity::Of(st)) return m;
    m.version = ++memo_.reads;
    m.exists = false;
    m.content = FileSettings{};
    if (st.st_size > static_cast<off_t>(kMaxUnitFileBytes)) return oversized(m, st, shown);
    if (st.st_size != 0) {
      UniqueFd fd(openRetrying(dirfd, name));
      if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return m;
      ++memo_.counts.filesRead;
      const std::optional<std::string_view> text = readUnitText(fd.get(), text_);
      if (!text) return oversized(m, st, shown);
      m.content.anyLine = ForEachUnitSetting(*text, [&](std::string_view k, std::string_view v) {
        if (const std::optional<UnitKey> key = WantedKey(k)) {
          m.content.settings.emplace_back(*key, std::string(v));
        }
      });
      // What was read is as large as the buffer grew to, which stays for the next file: an
      // unusually large one gives its room back.
      if (text_.size() > kKeptTextBytes) std::vector<char>().swap(text_);
    }
    m.exists = true;
    m.id = FileIdentity::Of(st);
    m.trusted = m.id.SettledBy(now_);
    return m;
  }

  // A file too large to be a unit file counts as one that cannot be read, named in the
  // log once for as long as it stays as it is.
  FileMemo& oversized(FileMemo& m, const struct stat& st, const std::string& shown) {
    const FileIdentity id = FileIdentity::Of(st);
    if (m.oversized != id) {
      m.oversized = id;
      logger::Get()->Warn("", "Unit file %s is larger than %d bytes and is not read", shown,
                          kMaxUnitFileBytes);
    }
    return m;
  }

  const Settings& s_;
  UnitFileMemo::Impl& memo_;
  Time now_;
  std::vector<SearchFolder> folders_;
  std::vector<char> text_;               // reused from file to file
  std::vector<const FileMemo*> drops_;   // the drop-ins of the service being completed
  std::vector<const FolderMemo*> dirs_;  // its ".d" folders, null where none is
  bool followedOut_ = false;             // a link was followed out of the listings
  bool lookAtAll_ = false;               // every file is looked at in this call
};

// Fills svc from the unit file systemd loads for it and its drop-ins. A masked unit, and
// one whose file is empty, keeps the listing's members and nothing else. False when no
// file was found or it cannot be read: svc is then left as it was.
bool completeFromUnitFile(UnitSearch& search, Service& svc) {
  const UnitMemo& u = search.complete(svc.Name);
  switch (u.outcome) {
    case Completion::kNone:
      return false;
    case Completion::kMasked:
      svc.ExecutablePath.clear();
      svc.LogOnAs.clear();
      svc.StartupType.clear();
      svc.DelayedAutoStart = false;
      return true;
    case Completion::kFilled:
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

// A unit with a file of its own, as opposed to an instance that borrows its template's
// or a transient unit, whose file systemd made for it and removes with it.
bool hasOwnFile(const UnitSource& src, const std::string& transientFolder) {
  if (src.what != UnitSource::Kind::kFile && src.what != UnitSource::Kind::kMasked) return false;
  if (src.viaTemplate) return false;
  if (src.what == UnitSource::Kind::kMasked) return true;
  if (src.path.empty()) return kUnitSearchPath[src.folder] != "/run/systemd/transient";
  return !src.path.starts_with(transientFolder + "/");
}

}  // namespace

Service ListedService(std::string_view unit, std::string_view activeState) {
  Service svc;
  svc.Name = unit;
  svc.DisplayName = withoutSuffix(unit, kServiceSuffix);
  if (activeState == "active") {
    svc.ServiceStatus = "running";
  } else if (activeState == "inactive") {
    svc.ServiceStatus = "stopped";
  } else {
    svc.ServiceStatus = activeState;
  }
  return svc;
}

std::size_t CompleteFromUnitFiles(const Settings& s, UnitFileMemo* memo,
                                  const ServiceSnapshot& known, ServiceSnapshot& snapshot) {
  UnitFileMemo once;
  UnitSearch search(s, memo != nullptr ? *memo->impl_ : *once.impl_);
  for (auto& [name, svc] : snapshot) completeFromUnitFile(search, svc);
  // systemd lists only the units it holds in memory and drops a stopped one that nothing
  // refers to; while a unit file of its own is there the service still exists, stopped.
  // An instance or a transient unit has none: it is gone with its listing.
  const std::string transient = s.MachinePath("/run/systemd/transient");
  std::size_t kept = 0;
  for (const auto& [name, before] : known) {
    if (snapshot.contains(name) || !hasSuffix(name, kServiceSuffix) ||
        !hasOwnFile(search.resolve(name), transient)) {
      continue;
    }
    Service svc = ListedService(name, "inactive");
    completeFromUnitFile(search, svc);
    snapshot.emplace(name, std::move(svc));
    ++kept;
  }
  return kept;
}

std::vector<std::string> UnitFilePaths(const Settings& s) {
  UnitFileMemo once;
  UnitSearch search(s, *once.impl_);
  return search.unitFiles();
}

}  // namespace zendrels::events::service
