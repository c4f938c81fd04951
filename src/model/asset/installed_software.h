#pragma once
// One installed package as the agent's asset inventory knows it, and the host agent's own
// package file.

#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "common/base/record.h"
#include "common/base/time.h"

namespace zendrels::asset {

struct InstalledSoftware {
  std::string Name;
  std::string Publisher;
  std::string Version;
  Time InstallDate;
  std::string UserName;  // "DELETE" marks a removed package in a difference
  Time LastAccessDateTime;
  std::string Kind;
  std::string Intel64Bit;
  std::string GetInfoString;
  std::string AppStore;
  std::string Location;
  std::string InstalledSizeBytes;

  bool operator==(const InstalledSoftware& other) const;
};

// Package name -> package.
using InstalledSoftwareMap = std::map<std::string, InstalledSoftware>;

inline constexpr std::string_view kDeletedMark = "DELETE";

// The part of the host agent's package file the plugin reads.
struct KestovaCfg {
  std::string Version;
};

}  // namespace zendrels::asset

namespace zendrels {
template <>
struct Record<asset::InstalledSoftware> {
  using T = asset::InstalledSoftware;
  static constexpr std::string_view name = "InstalledSoftware";
  static constexpr auto fields = std::make_tuple(
      Field("Name", &T::Name, "name"), Field("Publisher", &T::Publisher, "publisher"),
      Field("Version", &T::Version, "version"),
      Field("InstallDate", &T::InstallDate, "installDate"),
      Field("UserName", &T::UserName, "userName"),
      Field("LastAccessDateTime", &T::LastAccessDateTime, "lastAccessDateTime"),
      Field("Kind", &T::Kind, "kind"), Field("Intel64Bit", &T::Intel64Bit, "intel64Bit"),
      Field("GetInfoString", &T::GetInfoString, "getInfoString"),
      Field("AppStore", &T::AppStore, "appStore"), Field("Location", &T::Location, "location"),
      Field("InstalledSizeBytes", &T::InstalledSizeBytes, "installedSizeBytes"));
};

template <>
struct Record<asset::KestovaCfg> {
  static constexpr std::string_view name = "KestovaCfg";
  static constexpr auto fields = std::make_tuple(Field("Version", &asset::KestovaCfg::Version));
};
}  // namespace zendrels
