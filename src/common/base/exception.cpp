#include "common/base/exception.h"

#include <backtrace.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/base/format.h"

namespace zendrels {
namespace {

constexpr std::size_t kMaxFrames = 32;
// Frames captured beyond kMaxFrames to cover our own frames before the caller's.
constexpr std::size_t kSpareFrames = 8;

// Return addresses, innermost first. Names are looked up only when rendered, since
// most errors are never printed with their stack.
struct stack {
  std::vector<const void*> pcs;
};

// Captures the stack from the frame whose return address is `first` (the caller of
// our entry point), then drops `skip` more. Should `first` not show up, the `own`
// frames of ours between callers and that caller are counted off instead.
[[gnu::noinline]] stack callers(const void* first, std::size_t skip, std::size_t own) {
  boost::stacktrace::stacktrace trace(0, kMaxFrames + kSpareFrames + skip);
  std::vector<const void*> all;
  all.reserve(trace.size());
  for (const auto& f : trace) all.push_back(f.address());
  std::size_t begin = 1 + own;  // 1: callers itself
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == first) {
      begin = i;
      break;
    }
  }
  begin = std::min(all.size(), begin + skip);
  std::size_t end = std::min(all.size(), begin + kMaxFrames);
  stack s;
  s.pcs.assign(all.begin() + static_cast<std::ptrdiff_t>(begin),
               all.begin() + static_cast<std::ptrdiff_t>(end));
  return s;
}

void IgnoreError(void*, const char*, int) {}

// One symbol table for the whole process: it is costly to build and libbacktrace
// never frees it, so per-thread copies would grow with every thread that renders a stack.
backtrace_state* SymbolState() {
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
  return state;
}

struct frameInfo {
  std::string function;
  std::string file;
  int line = 0;
  int reports = 0;  // debug-info entries for the address: more than one when inlined
  bool found = false;
};

int PcInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* info = static_cast<frameInfo*>(data);
  if (function == nullptr) return 0;
  // Inlined calls are reported innermost first; the innermost is the code that ran.
  if (info->reports++ == 0) {
    info->function = function;
    info->file = file != nullptr ? file : "";
    info->line = line;
    info->found = true;
  }
  return 0;
}

void SymInfo(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  if (symname != nullptr) *static_cast<std::string*>(data) = symname;
}

frameInfo Resolve(const void* pc) {
  frameInfo info;
  backtrace_state* state = SymbolState();
  if (state == nullptr || pc == nullptr) return info;
  // A return address points after the call; one byte back lies within the call's line.
  auto addr = reinterpret_cast<std::uintptr_t>(pc) - 1;
  backtrace_pcinfo(state, addr, PcInfo, IgnoreError, &info);
  // Debug info often names a member function without its class; the symbol table has
  // the full name of the function that holds the address, which is the one that ran
  // unless the code there was inlined.
  if (info.reports <= 1) {
    std::string symbol;
    backtrace_syminfo(state, addr, SymInfo, IgnoreError, &symbol);
    if (!symbol.empty()) {
      info.function = std::move(symbol);
      info.found = true;
    }
  }
  if (info.found) info.function = boost::core::demangle(info.function.c_str());
  return info;
}

void formatStack(std::string& out, const void* pc) {
  frameInfo f = Resolve(pc);
  if (!f.found) {
    out += "\t\tunknown:0\n";
    return;
  }
  out += "\t\t";
  out += f.function;
  out += "\n\t";
  out += f.file.empty() ? "unknown" : f.file;
  out += ':';
  out += std::to_string(f.line);
  out += '\n';
}

class exceptionImpl final : public Exception {
 public:
  exceptionImpl(std::string errorCode, Err inner, stack callers,
                std::optional<std::map<std::string, std::string>> data)
      : errorCode_(std::move(errorCode)),
        inner_(std::move(inner)),
        callers_(std::move(callers)),
        data_(std::move(data)) {}

  std::string Error() const override { return errorCode_; }
  const std::optional<std::map<std::string, std::string>>& GetData() const override {
    return data_;
  }
  std::string GetErrorCode() const override { return errorCode_; }
  Err GetInnerError() const override { return inner_; }

  void Format(std::string& out, const FormatSpec& spec) const override {
    if (spec.verb == 's') {
      out += errorCode_;
      out += '\n';
      return;
    }
    if (spec.verb != 'v') return;
    FormatSpec same;
    same.verb = 'v';
    same.plus = spec.plus;
    out += errorCode_;
    out += '\n';
    if (data_ && !data_->empty()) {
      out += "\tdata-";
      FormatValue(out, *data_, same);
      out += '\n';
    }
    const std::size_t frames =
        spec.plus ? callers_.pcs.size() : std::min<std::size_t>(1, callers_.pcs.size());
    for (std::size_t i = 0; i < frames; ++i) formatStack(out, callers_.pcs[i]);
    if (inner_) {
      inner_->Format(out, same);
      out += '\n';
    }
  }

 private:
  std::string errorCode_;
  Err inner_;
  stack callers_;
  std::optional<std::map<std::string, std::string>> data_;
};

[[gnu::noinline]] std::shared_ptr<const exceptionImpl> newException(
    std::string code, Err inner, std::optional<std::map<std::string, std::string>> data,
    const void* first) {
  stack s = callers(first, 0, 2);
  return std::make_shared<const exceptionImpl>(std::move(code), std::move(inner), std::move(s),
                                               std::move(data));
}

}  // namespace

namespace exception {

[[gnu::noinline]] std::shared_ptr<const Exception> New(std::string code, Err inner) {
  return newException(std::move(code), std::move(inner), std::nullopt, __builtin_return_address(0));
}

[[gnu::noinline]] std::string CurrentStack(int skip) {
  stack s = callers(__builtin_return_address(0), skip > 0 ? static_cast<std::size_t>(skip) : 0, 1);
  std::string out;
  for (const void* pc : s.pcs) formatStack(out, pc);
  return out;
}

}  // namespace exception
}  // namespace zendrels
