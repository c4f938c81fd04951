/*
 * Supplies the fixed-text error behind MakeError: the text moves into an immutable object that
 * copies of the Err share.
 */
#include "common/base/errors.h"

namespace zendrels {
namespace {

class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Err MakeError(std::string text) {
  return std::make_shared<const TextError>(std::move(text));
}

}  // namespace zendrels
