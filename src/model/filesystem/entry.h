/*
 * Describes one path on disk as a record: whether it exists, and, when they are known, its
 * attributes. The two Record tables give the JSON keys and decide which members may be left out
 * when empty, so a reader of the output has to take a missing key as the empty value.
 */
#pragma once
// A file-system object as the agent's data model describes it.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/base/record.h"
#include "common/base/time.h"

namespace zendrels::model::filesystem {

struct Attributes {
  bool IsDirectory = false;
  std::int64_t SizeInBytes = 0;
  // Optional keeps an unknown time apart from a default Time, which is a real value and prints as
  // 0001-01-01T00:00:00Z.
  std::optional<Time> Created;
  std::optional<Time> LastModified;
  std::optional<Time> LastAccessed;
  std::string FileVersion;
  std::string ProductVersion;
  std::int64_t FileCount = 0;
  std::int64_t DirCount = 0;
};

struct Entry {
  std::string Path;
  bool Exists = false;
  std::string Platform;
  // Absent as a whole when there is nothing to describe, rather than present with zeros.
  std::optional<::zendrels::model::filesystem::Attributes> Attributes;
};

}  // namespace zendrels::model::filesystem

namespace zendrels {

template <>
struct Record<model::filesystem::Attributes> {
  static constexpr std::string_view name = "Attributes";
  using A = model::filesystem::Attributes;
  // SizeInBytes alone has no kOmitEmpty, so a zero-length file still states its size.
  static constexpr auto fields =
      std::make_tuple(Field("IsDirectory", &A::IsDirectory, "isDirectory", kOmitEmpty),
                      Field("SizeInBytes", &A::SizeInBytes, "sizeInBytes"),
                      Field("Created", &A::Created, "created", kOmitEmpty),
                      Field("LastModified", &A::LastModified, "lastModified", kOmitEmpty),
                      Field("LastAccessed", &A::LastAccessed, "lastAccessed", kOmitEmpty),
                      Field("FileVersion", &A::FileVersion, "fileVersion", kOmitEmpty),
                      Field("ProductVersion", &A::ProductVersion, "productVersion", kOmitEmpty),
                      Field("FileCount", &A::FileCount, "fileCount", kOmitEmpty),
                      Field("DirCount", &A::DirCount, "dirCount", kOmitEmpty));
};

template <>
struct Record<model::filesystem::Entry> {
  static constexpr std::string_view name = "Entry";
  using E = model::filesystem::Entry;
  static constexpr auto fields =
      std::make_tuple(Field("Path", &E::Path, "path"), Field("Exists", &E::Exists, "exists"),
                      Field("Platform", &E::Platform, "platform"),
                      Field("Attributes", &E::Attributes, "attributes", kOmitEmpty));
};

}  // namespace zendrels
