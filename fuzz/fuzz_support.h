#pragma once
// Shared pieces of the fuzz targets: a logger that formats every line and drops it (so the
// formatting of hostile input is exercised without filling a disk), and a scratch folder
// for the readers that only take a path.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/logger.h"

namespace zendrels::fuzz {

inline void QuietLogger() {
  logger::Config c;
  c.LogLevel = logger::LevelTrace();
  c.Destination = logger::DestinationDiscard();
  logger::Update(c);
}

// A folder for this process's files, in memory when /dev/shm is there; removed at exit.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/zr-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ::abort();
    return tmpl;
  }();
  static const struct Remover {
    ~Remover() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remover;
  return dir;
}

inline void WriteWhole(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) ::abort();
}

// The input's records: pieces between `sep`, at most `most` of them (the last one keeps
// the rest).
inline std::vector<std::string_view> Split(std::string_view s, char sep, std::size_t most) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < most) {
    const auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

// A name the file system takes as one entry of a folder.
inline std::string EntryName(std::string_view raw) {
  raw = raw.substr(0, 64);
  if (raw.empty() || raw == "." || raw == "..") return std::string(1, '_');
  std::string name(raw);
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  return name;
}

// Takes leading bytes off the input to steer a target; 0 once the input is used up.
class Steer {
 public:
  Steer(const std::uint8_t* data, std::size_t size)
      : data_(reinterpret_cast<const char*>(data), size) {}
  std::uint8_t Byte() {
    if (data_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  std::string_view Rest() const { return data_; }

 private:
  std::string_view data_;
};

}  // namespace zendrels::fuzz
