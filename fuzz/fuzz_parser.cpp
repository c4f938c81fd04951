// The line parser over command output and small files, in each of its three modes. The
// first bytes choose the mode, the key position, whether empty lines are skipped and the
// separator; the rest is the text.

#include "common/base/io.h"
#include "common/parser/parser.h"
#include "fuzz_support.h"

using namespace zendrels;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<procparser::Parser> parser = procparser::NewParser();
  static constexpr procparser::Mode kModes[] = {procparser::ModeKeyValue, procparser::ModeTabular,
                                                procparser::ModeSeparator};
  fuzz::Steer steer(data, size);
  procparser::Config cfg;
  const std::uint8_t flags = steer.Byte();
  cfg.ParserMode = kModes[flags % 3];
  cfg.IgnoreNewLine = (flags & 0x80) != 0;
  // A few positions past the usual ones, and below zero, to reach "Index out of range".
  cfg.KeyField = static_cast<int>(steer.Byte() % 8) - 2;
  const std::size_t sepLen = steer.Byte() % 4;
  for (std::size_t i = 0; i < sepLen; ++i) cfg.Separator.push_back(static_cast<char>(steer.Byte()));

  std::unique_ptr<ReadCloser> reader = MakeStringReader(std::string(steer.Rest()));
  Result<procparser::Data> parsed = parser->Parse(cfg, *reader);
  if (parsed.ok()) {
    for (const auto& [key, line] : parsed.value.Map) {
      const int at = cfg.KeyField;
      if (at < 0 || static_cast<std::size_t>(at) >= line.Values.size() ||
          line.Values[static_cast<std::size_t>(at)] != key) {
        std::abort();
      }
    }
  }
  return 0;
}
