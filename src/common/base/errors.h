#pragma once
// Errors travel as values. An `Err` is a shared, immutable error object; an empty
// `Err` means success. `Result<T>` pairs a value with such an error. Errors know nothing
// of printing; the printf engine (format.h), one level up, knows how to print them.

#include <memory>
#include <string>
#include <utility>

namespace zendrels {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error text.
  virtual std::string Error() const = 0;
};

using Err = std::shared_ptr<const ErrorValue>;

// A plain error whose text is fixed.
Err MakeError(std::string text);

// Text of an error, empty for success.
inline std::string ErrorText(const Err& e) {
  return e ? e->Error() : std::string();
}

template <class T>
struct Result {
  T value{};
  Err err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Result(Err e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Result(T v, Err e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err; }
  explicit operator bool() const { return ok(); }
};

}  // namespace zendrels
