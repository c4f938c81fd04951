#include "common/base/errors.h"

#include "common/base/format.h"

namespace zendrels {
namespace {

class textError final : public ErrorValue {
 public:
  explicit textError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

void ErrorValue::Format(std::string& out, const FormatSpec& spec) const {
  // An error is its text whatever the verb, so "%d" of an error still says what went wrong.
  switch (spec.verb) {
    case 'q':
    case 'x':
    case 'X':
      fmt_detail::AppendText(out, Error(), spec);
      break;
    default: {
      FormatSpec text = spec;
      text.verb = 's';
      fmt_detail::AppendText(out, Error(), text);
    }
  }
}

Err MakeError(std::string text) {
  return std::make_shared<const textError>(std::move(text));
}

}  // namespace zendrels
