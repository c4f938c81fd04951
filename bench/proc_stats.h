#pragma once
// What the whole-process benchmarks read of a running plugin: files whole, CPU time from
// /proc, percentiles of their samples.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zendrels::bench {

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// utime + stime (and with children, cutime + cstime) in milliseconds.
inline double CpuMs(pid_t pid, bool children = false) {
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 17 && in >> f; ++i) {
    if (i == 14 || i == 15 || (children && (i == 16 || i == 17))) ticks += std::stod(f);
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Time on the CPU of every thread of the process, in nanoseconds (schedstat: finer than
// the clock ticks of stat).
inline double TasksCpuNs(pid_t pid) {
  double ns = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(dir, ec)) {
    ns += std::strtod(ReadWhole(t.path().string() + "/schedstat").c_str(), nullptr);
  }
  return ns;
}

// The p-th percentile (0-100) of the samples, nearest rank.
inline double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace zendrels::bench
