#pragma once
// Coded error records with the call stack of the point where they were made.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/base/errors.h"

namespace zendrels {

class Exception : public ErrorValue {
 public:
  // Extra data; absent for every Exception made by exception::New.
  virtual const std::optional<std::map<std::string, std::string>>& GetData() const = 0;
  virtual std::string GetErrorCode() const = 0;
  virtual Err GetInnerError() const = 0;
};

namespace exception {

// An Exception with the given code and cause; the stack starts at New's caller.
std::shared_ptr<const Exception> New(std::string code, Err inner);

// The long form of the current call stack (two lines a frame), for task guards that
// log where a failure was caught. `skip` drops that many innermost frames beyond
// this function itself.
std::string CurrentStack(int skip = 0);

}  // namespace exception
}  // namespace zendrels
