#pragma once
// The command-line application around the main action, and the version record it
// prints for "Version".

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/errors.h"
#include "common/base/io.h"
#include "common/base/record.h"
#include "common/base/time.h"

namespace zendrels::app {

struct SymanticVersion {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  std::int64_t Build = 0;

  std::string String() const;
};

struct FixedFileInfo {
  SymanticVersion FileVersion;
  SymanticVersion ProductVersion;
  std::string FileType;
};

struct StringFileInfo {
  std::string Description;
  std::string LegalCopyright;
  std::string Filename;
  std::string ProductVersion;
  std::string ProductName;
};

struct Metadata {
  ::zendrels::app::FixedFileInfo FixedFileInfo;
  ::zendrels::app::StringFileInfo StringFileInfo;
  Time RunningSince;
  Time CompiledOn;
  std::string BuildSHA;
};

struct Version {
  std::string Name;
  std::string FileVersion;
  std::string ProductVersion;
  Time LastModifiedOn;
  std::string BuildSHA;
  Time CompiledOn;
  Time RunningSince;
};

// The main action: given the arguments the framework left over.
using Execute = std::function<Err(const std::vector<std::string>&)>;

// A further command beside "Version", in its group. It takes exactly one argument and
// optionally one flag, writes its own output and returns the process's exit status.
struct Command {
  std::string Name;
  std::string Usage;
  std::string ArgName;  // as help shows it
  std::string ArgUsage;
  std::function<int(const std::string& arg, bool flag)> Action;
  std::string Flag;  // such as "--strict"; empty: none
  std::string FlagUsage;
};

// Builds the application and runs it over args (args[0] is the program path). Returns
// the error of whatever ran; `exit_code` receives the framework's own status when it
// ended the run itself (help, version flag, bad flag) and the status of a `commands`
// entry that ran, else stays unchanged. A command's own run, and any mistake in the command
// line, never come back as an error: each reports for itself, on the standard streams.
Err Create(const Execute& action, const std::vector<std::string>& args, int* exit_code = nullptr,
           const std::vector<Command>& commands = {});

// The process's metadata (built on the first call); the error only on the first call.
Result<const Metadata*> GetMetadata();
Result<Version> CreateVersion();
// Writes the version record's JSON form, without a line end.
Err WriteVersion(Writer& w);

}  // namespace zendrels::app

namespace zendrels {

template <>
struct Record<app::SymanticVersion> {
  static constexpr std::string_view name = "SymanticVersion";
  static constexpr auto fields =
      std::make_tuple(Field("Major", &app::SymanticVersion::Major, "major"),
                      Field("Minor", &app::SymanticVersion::Minor, "minor"),
                      Field("Patch", &app::SymanticVersion::Patch, "patch"),
                      Field("Build", &app::SymanticVersion::Build, "build"));
};

template <>
struct Record<app::FixedFileInfo> {
  static constexpr std::string_view name = "FixedFileInfo";
  static constexpr auto fields = std::make_tuple(
      Field("FileVersion", &app::FixedFileInfo::FileVersion, "FileVersion"),
      Field("ProductVersion", &app::FixedFileInfo::ProductVersion, "ProductVersion"),
      Field("FileType", &app::FixedFileInfo::FileType, "FileType"));
};

template <>
struct Record<app::StringFileInfo> {
  static constexpr std::string_view name = "StringFileInfo";
  static constexpr auto fields = std::make_tuple(
      Field("Description", &app::StringFileInfo::Description, "FileDescription"),
      Field("LegalCopyright", &app::StringFileInfo::LegalCopyright, "LegalCopyright"),
      Field("Filename", &app::StringFileInfo::Filename, "OriginalFilename"),
      Field("ProductVersion", &app::StringFileInfo::ProductVersion, "ProductVersion"),
      Field("ProductName", &app::StringFileInfo::ProductName, "ProductName"));
};

template <>
struct Record<app::Metadata> {
  static constexpr std::string_view name = "Metadata";
  static constexpr auto fields =
      std::make_tuple(Field("FixedFileInfo", &app::Metadata::FixedFileInfo, "FixedFileInfo"),
                      Field("StringFileInfo", &app::Metadata::StringFileInfo, "StringFileInfo"),
                      Field("RunningSince", &app::Metadata::RunningSince, "RunningSince"),
                      Field("CompiledOn", &app::Metadata::CompiledOn, "CompiledOn"),
                      Field("BuildSHA", &app::Metadata::BuildSHA, "BuildSHA"));
};

template <>
struct Record<app::Version> {
  static constexpr std::string_view name = "Version";
  static constexpr auto fields =
      std::make_tuple(Field("Name", &app::Version::Name, "name"),
                      Field("FileVersion", &app::Version::FileVersion, "file_version"),
                      Field("ProductVersion", &app::Version::ProductVersion, "product_version"),
                      Field("LastModifiedOn", &app::Version::LastModifiedOn, "lastModifiedOn"),
                      Field("BuildSHA", &app::Version::BuildSHA, "build_sha"),
                      Field("CompiledOn", &app::Version::CompiledOn, "compiled_on"),
                      Field("RunningSince", &app::Version::RunningSince, "running_since"));
};

}  // namespace zendrels
