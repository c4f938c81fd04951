#pragma once
// Shared pieces of the service watcher tests: a log capture, fixture settings and a
// scratch folder, beside the clock the test drives and the fake runner that other
// watchers' tests share.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/io.h"
#include "common/env/env.h"
#include "common/logger/logger.h"
#include "common/parser/parser.h"
#include "events/fake_clock.h"
#include "events/service/settings.h"
#include "support/fake_env.h"

namespace zendrels::events::service::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kTestdata = ZR_TESTDATA_DIR;

using zendrels::testing::FakeClock;
using zendrels::testing::Plus;
using zendrels::testing::StartTime;
using zendrels::testing::SteadyStart;

// The real clock set ahead: files the test has just written count as long unchanged, as
// on a machine whose unit files were installed long ago.
class AheadClock final : public Clock {
 public:
  explicit AheadClock(std::chrono::seconds ahead) : ahead_(ahead) {}
  Time Now() const override { return Plus(Time::Now(), ahead_); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(std::chrono::steady_clock::duration d, std::stop_token token) override {
    return SystemClock()->Sleep(d, std::move(token));
  }

 private:
  std::chrono::seconds ahead_;
};

// Collects the lines of the process logger.
class LogCapture final : public Writer {
 public:
  Err Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_ += data;
    return nullptr;
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    text_.clear();
  }
  std::size_t Count(std::string_view needle) const {
    const std::string text = Text();
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Points the process logger at a fresh capture, with every level enabled.
inline std::shared_ptr<LogCapture> CaptureLog() {
  logger::Config c;
  c.LogLevel = logger::LevelTrace();
  c.Destination = logger::DestinationDiscard();
  logger::Update(c);
  auto capture = std::make_shared<LogCapture>();
  logger::Get()->SetWriter(capture);
  return capture;
}

using zendrels::testing::FakeEnv;

// Settings over a fixture: machine root, folder of fake programs, configuration path.
inline Settings FixtureSettings(const std::string& root, const std::string& bin,
                                const std::string& config_path,
                                std::shared_ptr<Clock> clock = std::make_shared<FakeClock>()) {
  Settings s = DefaultSettings();
  s.root = root;
  s.searchPath = bin;
  s.configPath = config_path;
  s.clock = std::move(clock);
  return s;
}

// A scratch folder removed with the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "zr-service-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string Path(const std::string& rel = "") const {
    return rel.empty() ? path_.string() : (path_ / rel).string();
  }

  // Writes a file, making its folders; replaces an old one in one step.
  std::string Write(const std::string& rel, const std::string& content) const {
    const fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    const fs::path tmp = p.string() + ".writing";
    std::ofstream(tmp, std::ios::binary) << content;
    fs::rename(tmp, p);
    return p.string();
  }

  std::string Mkdir(const std::string& rel) const {
    fs::create_directories(path_ / rel);
    return Path(rel);
  }

 private:
  fs::path path_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zendrels::events::service::testing
