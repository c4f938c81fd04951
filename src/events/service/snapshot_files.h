#pragma once
// The two files of the service watcher: its own snapshot, which carries the baseline
// across restarts, and the asset snapshot that another agent component may leave for it
// to take as a baseline. Both are found from the configuration file's path.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/record.h"
#include "common/base/time.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "events/service/file_identity.h"
#include "events/service/settings.h"
#include "model/asset/service.h"

namespace zendrels::events::service {

using asset::Service;
using asset::ServiceSnapshot;

// An asset snapshot older than this is not taken.
inline constexpr int kAssetSnapshotMaxAgeSec = 20;

std::string getFilePath(const Settings& s);
// The snapshot file's text: exactly what the shared JSON writer makes of the snapshot,
// without its generic walk over the record's members, as it is written every poll.
std::string EncodeSnapshot(const ServiceSnapshot& snapshot);

// What the last write of the snapshot file left: the snapshot it holds, and the identity
// (device, inode, size, modification and change times) of the file right after it.
struct SnapshotFileMemo {
  ServiceSnapshot snapshot;
  FileIdentity id;
  bool written = false;
  // The file was found holding the bytes at a time when its identity had settled, so that
  // the same identity later means the same bytes.
  bool confirmed = false;
};

// Writes the snapshot; a failure is logged and the caller goes on. With a memo the write
// is left out when the snapshot is the one the last write left and the file is still the one
// written then, unchanged; a file deleted, replaced or edited since is written again.
void dumpSnapshotIntoFile(const std::string& tag, const ServiceSnapshot& snapshot,
                          const Settings& s, SnapshotFileMemo* memo = nullptr);
// The same for a snapshot known to be the one last written with this memo: the file is
// written again from the memo only when it was deleted, replaced or edited since.
// A memo without a successful write makes it a no-op; false then, true otherwise.
bool KeepSnapshotFile(const std::string& tag, const Settings& s, SnapshotFileMemo& memo);
// The snapshot of the file; none when it is missing, unreadable or not a JSON object.
std::optional<ServiceSnapshot> readSnapshotFromFile(const std::string& tag, const Settings& s);

std::string getAssetServiceSnapshotFilePath(const Settings& s);

// The asset snapshot as written by its producer.
// NOLINTNEXTLINE(bugprone-exception-escape): what it sees is inside nlohmann::json's destructor.
struct assetServiceSnapshotFile {
  Time Timestamp;
  json::Value Services;
};

// What an asset snapshot held: at most one of the two shapes, and whether it held any
// service at all.
struct AssetServices {
  std::optional<ServiceSnapshot> map;
  std::optional<std::vector<Service>> list;
  bool found = false;
};

// Takes a fresh asset snapshot and deletes it; never fails (problems are logged).
AssetServices readAssetServiceSnapshot(const std::string& tag, const Settings& s);

// The steps of readAssetServiceSnapshot, exposed for tests.
bool tryAssetSnapshotDeleteRetry(const std::string& tag, const std::string& path, logger::Log& log,
                                 const Settings& s);
void deleteStaleAssetSnapshot(const std::string& tag, const std::string& path, logger::Log& log,
                              const Settings& s);
void tryDeleteAssetSnapshotAfterRead(const std::string& tag, const std::string& path,
                                     logger::Log& log, const Settings& s);
AssetServices parseServicesFromSnapshot(const assetServiceSnapshotFile& file,
                                        const std::string& tag, logger::Log& log);
ServiceSnapshot parseServiceMap(const json::Value& object);
std::vector<Service> parseServiceSlice(const json::Value& array);

// Whether a delete of the asset snapshot waits for the next read (tests).
bool AssetSnapshotDeletePending();

// Writes content to path through a temporary file in the same folder that is flushed to
// disk and renamed over it, so that readers see the old or the new content, never a
// part. A new file gets mode 0644, an existing one keeps its mode. Where the folder
// allows no new file, the file is rewritten in place (truncated, written, synced). A path
// that is a symbolic link keeps the link: its target is written.
Err WriteFileReplacing(const std::string& path, std::string_view content);

}  // namespace zendrels::events::service

namespace zendrels {
template <>
struct Record<events::service::assetServiceSnapshotFile> {
  using T = events::service::assetServiceSnapshotFile;
  static constexpr std::string_view name = "assetServiceSnapshotFile";
  static constexpr auto fields = std::make_tuple(Field("Timestamp", &T::Timestamp, "timestamp"),
                                                 Field("Services", &T::Services, "services"));
};
}  // namespace zendrels
