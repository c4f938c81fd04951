#pragma once
// A command runner whose programs print canned output; files are the real ones.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/base/io.h"
#include "common/env/env.h"

namespace zendrels::testing {

// A program not in `programs` fails to start. A run that should have ended with an exit
// status of its own carries ExitStatusError(N) as its error.
class FakeEnv final : public Env {
 public:
  struct Run {
    std::string output;
    Err err;
  };
  // Set before the first run, or through Set while another task may run them.
  std::map<std::string, Run> programs;
  // Every call, the program first; read through Calls() while another task may run them.
  mutable std::vector<std::vector<std::string>> calls;

  void Set(const std::string& program, Run run) {
    std::lock_guard lock(mu_);
    programs.insert_or_assign(program, std::move(run));
  }
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls;
  }

  Result<std::string> ExecuteBash(const std::string&, std::stop_token,
                                  std::chrono::steady_clock::duration) const override {
    return MakeError("not used");
  }
  Result<std::unique_ptr<ReadCloser>> GetCommandReader(
      const std::string& program, const std::vector<std::string>& args, std::stop_token,
      std::chrono::steady_clock::duration) const override {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    std::lock_guard lock(mu_);
    calls.push_back(std::move(call));
    auto it = programs.find(program);
    if (it == programs.end()) {
      return Result<std::unique_ptr<ReadCloser>>(MakeStringReader(""),
                                                 MakeError("exec: not found"));
    }
    return Result<std::unique_ptr<ReadCloser>>(MakeStringReader(it->second.output), it->second.err);
  }
  Result<std::unique_ptr<ReadCloser>> GetDirectoryFileCount(
      const std::string&, const std::vector<std::vector<std::string>>&) const override {
    return MakeError("not used");
  }
  Result<std::string> GetExeDir() const override { return MakeError("not used"); }
  Result<std::unique_ptr<ReadCloser>> GetFileReader(const std::string& path) const override {
    return OpenFileReader(path);
  }

 private:
  mutable std::mutex mu_;
};

}  // namespace zendrels::testing
