#include "events/service/snapshot_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <filesystem>
#include <mutex>

#include "common/base/exception.h"
#include "common/base/format.h"
#include "common/base/io.h"
#include "common/base/path.h"
#include "common/base/replace.h"
#include "common/base/unique_fd.h"

namespace zendrels::events::service {
namespace {

constexpr std::string_view kConfigFileName = "zendrels_agent_plugin_cfg.json";
constexpr std::string_view kSnapshotFileName = "service_snapshot.json";
constexpr std::string_view kAssetFolder = "asset";
constexpr std::string_view kAssetSnapshotFileName = "asset_service_snapshot.json";

// Set when the asset snapshot could not be deleted after it was taken; shared by every
// service watcher of the process.
std::mutex pending_delete_mu;
bool pending_delete = false;  // guarded by pending_delete_mu

// Age in seconds, with fraction; negative for a time in the future.
double secondsSince(const Time& t, const Time& now) {
  return static_cast<double>(now.unix_sec - t.unix_sec) +
         static_cast<double>(now.nsec - t.nsec) / 1e9;
}

// Empty result.
AssetServices none() {
  return AssetServices{};
}

// Reads the whole file; `missing` is set when it does not exist.
Result<std::string> readWhole(const std::string& path, bool& missing) {
  missing = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    missing = errno == ENOENT;
    return PathError("open", path, errno);
  }
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    content.append(buf, static_cast<std::size_t>(got));
  }
  return content;
}

AssetServices readAssetSnapshotUnguarded(const std::string& tag, const Settings& s,
                                         logger::Log& log) {
  const std::string path = getAssetServiceSnapshotFilePath(s);
  if (tryAssetSnapshotDeleteRetry(tag, path, log, s)) return none();

  bool missing = false;
  Result<std::string> content = readWhole(path, missing);
  if (!content.ok()) {
    if (!missing) {
      log.Error(tag, "AssetSnapshotReadErr", "Failed to read asset service snapshot %s: %v",
                Outside(path), Outside(content.err));
    }
    return none();
  }

  assetServiceSnapshotFile file;
  Err err;
  Result<json::Value> parsed = json::ParseAll(content.value);
  if (!parsed.ok()) {
    err = parsed.err;
  } else {
    err = json::Decode(parsed.value, file);
  }
  if (err) {
    // Left in place: its producer is expected to replace it.
    log.Error(tag, "AssetSnapshotParseErr", "Invalid JSON in asset service snapshot %s: %v",
              Outside(path), Outside(err));
    return none();
  }

  const double age = secondsSince(file.Timestamp, s.clock->Now());
  if (age >= kAssetSnapshotMaxAgeSec) {
    log.Error(tag, "AssetSnapshotStale",
              "Asset snapshot found but beyond max age (%.1fs > %ds), deleting", age,
              kAssetSnapshotMaxAgeSec);
    deleteStaleAssetSnapshot(tag, path, log, s);
    return none();
  }

  tryDeleteAssetSnapshotAfterRead(tag, path, log, s);
  return parseServicesFromSnapshot(file, tag, log);
}

}  // namespace

std::string getFilePath(const Settings& s) {
  const std::string cfg = s.ConfigFilePath();
  if (cfg.empty()) return std::string(kSnapshotFileName);
  if (const std::size_t at = cfg.find(kConfigFileName); at != std::string::npos) {
    std::string path = cfg;
    path.replace(at, kConfigFileName.size(), kSnapshotFileName);
    return path;
  }
  // Any other configuration file name: beside it, never over it.
  const std::size_t slash = cfg.rfind('/');
  std::string path = (slash == std::string::npos ? std::string() : cfg.substr(0, slash + 1)) +
                     std::string(kSnapshotFileName);
  if (path == cfg) path += ".snapshot";
  return path;
}

std::string getAssetServiceSnapshotFilePath(const Settings& s) {
  const std::string cfg = s.ConfigFilePath();
  if (cfg.empty()) return std::string(kAssetSnapshotFileName);
  return JoinPath(JoinPath(DirOf(DirOf(cfg)), kAssetFolder), kAssetSnapshotFileName);
}

namespace {

// The file a path finally names: links followed, a relative target taken from the
// link's own folder. A missing target is where the file is to be made.
Result<std::string> resolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return PathError("readlink", path, errno);
    target.resize(static_cast<std::size_t>(n));
    path = target.starts_with('/') ? target : JoinPath(DirOf(path), target);
  }
  return PathError("open", path, ELOOP);
}

// Where no file may be created beside the snapshot but the snapshot itself may be
// written: truncate, write, sync. A stop in the middle leaves it incomplete, which the
// next start reports and recovers from.
Err writeInPlace(const std::string& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return PathError("open", path, errno);
  if (::ftruncate(fd.get(), 0) != 0) return PathError("truncate", path, errno);
  if (const int err = WriteAll(fd.get(), content)) return PathError("write", path, err);
  if (::fsync(fd.get()) != 0) return PathError("sync", path, errno);
  if (fd.reset() != 0) return PathError("close", path, errno);
  return nullptr;
}

}  // namespace

Err WriteFileReplacing(const std::string& link_path, std::string_view content) {
  // A snapshot path that is a link stays one: the file it points at is written.
  Result<std::string> resolved = resolveLinks(link_path);
  if (!resolved.ok()) return resolved.err;
  const std::string& path = resolved.value;
  const std::string dir = DirOf(path);
  std::string tmp =
      JoinPath(dir, "." + std::filesystem::path(path).filename().string() + ".tmp-XXXXXX");
  UniqueFd fd(::mkstemp(tmp.data()));
  if (!fd.valid()) return writeInPlace(path, content);
  PendingFile pending(tmp);

  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (::fchmod(fd.get(), mode) != 0) return PathError("chmod", tmp, errno);

  if (const int err = WriteAll(fd.get(), content)) return PathError("write", tmp, err);
  if (::fsync(fd.get()) != 0) return PathError("sync", tmp, errno);
  if (fd.reset() != 0) return PathError("close", tmp, errno);
  if (const int err = pending.RenameOver(path)) return PathError("rename", tmp, err);
  // Make the rename itself durable; the content is already in place if this fails.
  SyncFolder(dir);
  return nullptr;
}

namespace {

// Bytes a JSON string literal of the shared writer carries unchanged.
constexpr bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// A string literal as the shared writer makes it: copied whole when every byte stands as
// it is (names, states and paths nearly always do), else through the writer's escaping.
void appendText(std::string& out, std::string_view v) {
  if (std::all_of(v.begin(), v.end(),
                  [](char c) { return plainByte(static_cast<unsigned char>(c)); })) {
    out += '"';
    out += v;
    out += '"';
  } else {
    json::internal::AppendString(out, v);
  }
}

// A member that is left out when empty, as the record marks it; `key` is the member's
// name with its quotes and colon.
void appendOmitEmpty(std::string& out, bool& first, std::string_view key, std::string_view v) {
  if (v.empty()) return;
  if (!first) out += ',';
  first = false;
  out += key;
  appendText(out, v);
}

void appendMember(std::string& out, bool& first, std::string_view key, bool v) {
  if (!first) out += ',';
  first = false;
  out += key;
  out += v ? "true" : "false";
}

template <class I>
void appendMember(std::string& out, bool& first, std::string_view key, I v) {
  if (!first) out += ',';
  first = false;
  out += key;
  json::internal::AppendInteger(out, v);
}

}  // namespace

std::string EncodeSnapshot(const ServiceSnapshot& snapshot) {
  // The members' fixed text and the lengths of the strings: what the file takes but for
  // escapes, so that the text is built in one allocation.
  constexpr std::size_t kFixedPerService = 320;
  std::size_t size = 2;
  for (const auto& [key, svc] : snapshot) {
    size += kFixedPerService + key.size() + svc.Name.size() + svc.DisplayName.size() +
            svc.ExecutablePath.size() + svc.StartupType.size() + svc.ServiceStatus.size() +
            svc.LogOnAs.size();
  }
  std::string out;
  out.reserve(size);
  out += '{';
  bool firstService = true;
  for (const auto& [key, svc] : snapshot) {
    if (!firstService) out += ',';
    firstService = false;
    appendText(out, key);
    out += ":{";
    bool first = true;
    appendOmitEmpty(out, first, "\"serviceName\":", svc.Name);
    appendOmitEmpty(out, first, "\"displayName\":", svc.DisplayName);
    appendOmitEmpty(out, first, "\"executablePath\":", svc.ExecutablePath);
    appendOmitEmpty(out, first, "\"startupType\":", svc.StartupType);
    appendMember(out, first, "\"isNewService\":", svc.IsNewService);
    appendOmitEmpty(out, first, "\"serviceStatus\":", svc.ServiceStatus);
    appendOmitEmpty(out, first, "\"logOnAs\":", svc.LogOnAs);
    appendMember(out, first, "\"stopEnableAction\":", svc.StopEnableAction);
    appendMember(out, first, "\"delayedAutoStart\":", svc.DelayedAutoStart);
    appendMember(out, first, "\"win32ExitCode\":", svc.Win32ExitCode);
    appendMember(out, first, "\"serviceSpecificExitCode\":", svc.ServiceSpecificExitCode);
    appendMember(out, first, "\"winServiceType\":", svc.WinServiceType);
    out += '}';
  }
  out += '}';
  return out;
}

namespace {

// Whether the file at path still holds exactly what the memo says was written.
bool stillAsWritten(const std::string& path, SnapshotFileMemo& memo, const Settings& s) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !(FileIdentity::Of(st) == memo.id)) return false;
  if (memo.confirmed) return true;
  // Written too recently for its identity to tell: a change in the same tick of the file
  // system's clock would leave it as it was. The bytes decide, once.
  bool missing = false;
  Result<std::string> now_there = readWhole(path, missing);
  if (!now_there.ok() || now_there.value != EncodeSnapshot(memo.snapshot)) return false;
  struct stat after {};
  if (::stat(path.c_str(), &after) != 0 || !(FileIdentity::Of(after) == memo.id)) return false;
  memo.confirmed = memo.id.SettledBy(s.clock->Now());
  return true;
}

void writeSnapshot(const std::string& tag, const std::string& path, const ServiceSnapshot& snapshot,
                   SnapshotFileMemo* memo) {
  if (Err err = WriteFileReplacing(path, EncodeSnapshot(snapshot))) {
    if (memo != nullptr) memo->written = false;
    logger::Get()->Error(tag, "Unable to dump snapshot into file",
                         "Dump service Snapshot into Json file failed with %v", Outside(err));
    return;
  }
  if (memo == nullptr) return;
  struct stat st {};
  memo->written = ::stat(path.c_str(), &st) == 0;
  memo->confirmed = false;
  memo->id = FileIdentity::Of(st);
  memo->snapshot = snapshot;
}

}  // namespace

void dumpSnapshotIntoFile(const std::string& tag, const ServiceSnapshot& snapshot,
                          const Settings& s, SnapshotFileMemo* memo) {
  const std::string path = getFilePath(s);
  // The same snapshot makes the same text: comparing the records costs less than writing
  // the text out again.
  if (memo != nullptr && memo->written && memo->snapshot == snapshot &&
      stillAsWritten(path, *memo, s)) {
    return;
  }
  writeSnapshot(tag, path, snapshot, memo);
}

bool KeepSnapshotFile(const std::string& tag, const Settings& s, SnapshotFileMemo& memo) {
  if (!memo.written) return false;
  const std::string path = getFilePath(s);
  if (!stillAsWritten(path, memo, s)) writeSnapshot(tag, path, memo.snapshot, &memo);
  return true;
}

std::optional<ServiceSnapshot> readSnapshotFromFile(const std::string& tag, const Settings& s) {
  auto log = logger::Get();
  Result<std::string> content = ReadFile(getFilePath(s));
  if (!content.ok()) {
    log->Error(tag, "Unable to read snapshot from file",
               "Read service snapshot from Json file failed with %v", Outside(content.err));
  }
  Result<json::Value> parsed = json::ParseAll(content.value);
  if (!parsed.ok()) {
    log->Error(tag, "Unable to read snapshot from file", "UnMarshaling to Json failed with %v",
               Outside(parsed.err));
    return std::nullopt;
  }
  if (parsed.value.is_null()) return std::nullopt;
  ServiceSnapshot snapshot;
  if (Err err = json::Decode(parsed.value, snapshot)) {
    // A member of the wrong type stays zero and the rest is kept; anything but an object
    // holds no snapshot at all.
    log->Error(tag, "Unable to read snapshot from file", "UnMarshaling to Json failed with %v",
               Outside(err));
    if (!parsed.value.is_object()) return std::nullopt;
  }
  return snapshot;
}

bool AssetSnapshotDeletePending() {
  std::lock_guard lock(pending_delete_mu);
  return pending_delete;
}

bool tryAssetSnapshotDeleteRetry(const std::string& tag, const std::string& path, logger::Log& log,
                                 const Settings& s) {
  std::lock_guard lock(pending_delete_mu);
  if (!pending_delete) return false;
  // Tried once more only: should it fail again, the file is read again next time and by
  // then its age decides.
  pending_delete = false;
  const int rc = s.removeFile(path);
  if (rc != 0 && rc != ENOENT) {
    log.Error(tag, "AssetSnapshotDeleteErr", "Failed to delete asset snapshot (retrying) %s: %v",
              path, PathError("remove", path, rc));
  }
  return true;
}

void deleteStaleAssetSnapshot(const std::string& tag, const std::string& path, logger::Log& log,
                              const Settings& s) {
  const int rc = s.removeFile(path);
  if (rc != 0 && rc != ENOENT) {
    log.Error(tag, "AssetSnapshotDeleteErr", "Failed to delete stale asset snapshot %s: %v", path,
              PathError("remove", path, rc));
  }
}

void tryDeleteAssetSnapshotAfterRead(const std::string& tag, const std::string& path,
                                     logger::Log& log, const Settings& s) {
  const int rc = s.removeFile(path);
  if (rc == 0 || rc == ENOENT) return;
  log.Error(tag, "AssetSnapshotDeleteErr",
            "Failed to delete asset snapshot %s: %v (will retry on next poll)", path,
            PathError("remove", path, rc));
  std::lock_guard lock(pending_delete_mu);
  pending_delete = true;
}

ServiceSnapshot parseServiceMap(const json::Value& object) {
  ServiceSnapshot services;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it.value().is_object()) continue;
    Service svc;
    if (json::Decode(it.value(), svc)) continue;
    services[it.key()] = std::move(svc);
  }
  return services;
}

std::vector<Service> parseServiceSlice(const json::Value& array) {
  std::vector<Service> services;
  for (const json::Value& element : array) {
    if (!element.is_object()) continue;
    Service svc;
    if (json::Decode(element, svc)) continue;
    services.push_back(std::move(svc));
  }
  return services;
}

AssetServices parseServicesFromSnapshot(const assetServiceSnapshotFile& file,
                                        const std::string& tag, logger::Log& log) {
  AssetServices out;
  if (file.Services.is_null()) return out;
  if (file.Services.is_object()) {
    out.map = parseServiceMap(file.Services);
    out.found = !out.map->empty();
  } else if (file.Services.is_array()) {
    out.list = parseServiceSlice(file.Services);
    out.found = !out.list->empty();
  } else {
    log.Error(tag, "AssetSnapshotParseErr", "Unexpected services type in asset snapshot");
  }
  return out;
}

AssetServices readAssetServiceSnapshot(const std::string& tag, const Settings& s) {
  auto log = logger::Get();
  try {
    return readAssetSnapshotUnguarded(tag, s, *log);
  } catch (const std::exception& e) {
    log->Error(tag, "AssetSnapshotPanic", "Panic in readAssetServiceSnapshot: %v StackTrace: %s",
               e.what(), exception::CurrentStack());
  } catch (...) {
    log->Error(tag, "AssetSnapshotPanic", "Panic in readAssetServiceSnapshot: %v StackTrace: %s",
               "unknown failure", exception::CurrentStack());
  }
  return none();
}

}  // namespace zendrels::events::service
