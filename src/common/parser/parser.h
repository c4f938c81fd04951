#pragma once
// Line-oriented text parser: turns command output or a small file into lines of values,
// with a map from one chosen value of each line to that line.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/base/errors.h"
#include "common/base/io.h"
#include "common/base/record.h"

namespace zendrels::procparser {

// How a line is split into values.
enum Mode : int {
  ModeKeyValue = 10,   // "Key:  value unit" -> Key, value, unit
  ModeTabular = 20,    // runs of blanks separate values
  ModeSeparator = 30,  // Config::Separator separates values
};

// The parser's settings.
struct Config {
  Mode ParserMode{};
  bool IgnoreNewLine = false;  // skip lines of length 0 (a line of blanks is not skipped)
  int KeyField = 0;            // position of the value that keys a line in Data::Map
  std::string Separator;       // read by ModeSeparator only

  friend bool operator==(const Config&, const Config&) = default;
};

struct Line {
  std::vector<std::string> Values;

  friend bool operator==(const Line&, const Line&) = default;
};

struct Data {
  std::vector<Line> Lines;          // in input order, lines without values included
  std::map<std::string, Line> Map;  // key value -> the last line with that key

  friend bool operator==(const Data&, const Data&) = default;
};

// The longest line the reader accepts; a longer one ends the input.
inline constexpr std::size_t kMaxLineLength = 65536;

// The text of the error that ends every line reader.
inline constexpr std::string_view kEndOfFile = "End of File";

// Trims the text; splits it at every occurrence of sep; trims each piece and drops the
// empty ones. A blank separator thus treats a run of blanks as one.
std::vector<std::string> splitLines(std::string_view text, std::string_view sep);
// The same pieces as views into text, in `out` (cleared first), so that a caller splitting
// many lines allocates nothing per line.
void SplitLineViews(std::string_view text, std::string_view sep,
                    std::vector<std::string_view>& out);

// Calls fn with every line of a text read whole, as the line scanner hands them out: a
// line ends at "\n" or "\r\n", a last line without a line end counts, and a line longer
// than kMaxLineLength ends the input.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (end - pos > kMaxLineLength) return;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    fn(line);
  }
}

class modeHandler {
 public:
  virtual ~modeHandler() = default;
  virtual Line HandleLine(std::string_view line, const Config& cfg) const = 0;
};

class ModeKeyValueHandler final : public modeHandler {
 public:
  Line HandleLine(std::string_view line, const Config& cfg) const override;
};

class ModeTabularHandler final : public modeHandler {
 public:
  Line HandleLine(std::string_view line, const Config& cfg) const override;
};

class ModeSeparatorHandler final : public modeHandler {
 public:
  Line HandleLine(std::string_view line, const Config& cfg) const override;
};

class modeHandlerFactory {
 public:
  virtual ~modeHandlerFactory() = default;
  // The handler of the mode; null for a value that names no mode.
  virtual std::shared_ptr<const modeHandler> GetModeHandler(Mode mode) const = 0;
};

class modeHandlerFactoryImpl final : public modeHandlerFactory {
 public:
  std::shared_ptr<const modeHandler> GetModeHandler(Mode mode) const override;
};

// Reads one line at a time.
class procReader {
 public:
  virtual ~procReader() = default;
  // Closes the underlying reader.
  virtual Err Close() = 0;
  // The next line without its line end; the error "End of File" once no further line
  // can be read (end of input, a read failure or an over-long line).
  virtual Result<std::string> ReadLine() = 0;
};

// A line scanner over a reader it does not own. A line ends at "\n" or "\r\n"; a last
// line without a line end still counts; lines longer than kMaxLineLength end the input.
class procReaderScanner final : public procReader {
 public:
  explicit procReaderScanner(ReadCloser& reader) : reader_(reader) {}
  Err Close() override;
  Result<std::string> ReadLine() override;

 private:
  void Fill();  // reads more input into buf_, or notes that the input is done

  ReadCloser& reader_;
  std::string buf_;
  std::size_t start_ = 0;  // first byte of buf_ not yet handed out
  bool input_done_ = false;
  bool stopped_ = false;
};

class procReaderFactory {
 public:
  virtual ~procReaderFactory() = default;
  virtual std::unique_ptr<procReader> GetReader(const Config& cfg, ReadCloser& reader) const = 0;
};

class procReaderFactoryImpl final : public procReaderFactory {
 public:
  std::unique_ptr<procReader> GetReader(const Config& cfg, ReadCloser& reader) const override;
};

// The two factories a parser draws on; either can be replaced, e.g. by a fake in tests.
struct ParserDependencies {
  std::shared_ptr<const modeHandlerFactory> ModeHandlerFactory;
  std::shared_ptr<const procReaderFactory> ProcReaderFactory;

  std::shared_ptr<const modeHandler> GetModeHandler(Mode mode) const {
    return ModeHandlerFactory->GetModeHandler(mode);
  }
  std::unique_ptr<procReader> GetReader(const Config& cfg, ReadCloser& reader) const {
    return ProcReaderFactory->GetReader(cfg, reader);
  }
};

class Parser {
 public:
  virtual ~Parser() = default;
  // Parses all lines of the reader, which stays open. A key position outside a line's
  // values fails the whole parse with the Exception "Index out of range"; a read failure
  // or an over-long line only ends the input early.
  virtual Result<Data> Parse(const Config& cfg, ReadCloser& reader) const = 0;
};

class simpleParser final : public Parser {
 public:
  explicit simpleParser(ParserDependencies deps) : ParserDependencies_(std::move(deps)) {}
  Result<Data> Parse(const Config& cfg, ReadCloser& reader) const override;

  ParserDependencies ParserDependencies_;
};

// A simpleParser over the standard factories.
std::shared_ptr<Parser> NewParser();

}  // namespace zendrels::procparser

template <>
struct zendrels::Record<zendrels::procparser::Config> {
  using T = zendrels::procparser::Config;
  static constexpr auto fields = std::make_tuple(
      Field("ParserMode", &T::ParserMode), Field("IgnoreNewLine", &T::IgnoreNewLine),
      Field("KeyField", &T::KeyField), Field("Separator", &T::Separator));
};

template <>
struct zendrels::Record<zendrels::procparser::Line> {
  static constexpr auto fields = std::make_tuple(Field("Values", &procparser::Line::Values));
};

template <>
struct zendrels::Record<zendrels::procparser::Data> {
  static constexpr auto fields = std::make_tuple(Field("Lines", &procparser::Data::Lines),
                                                 Field("Map", &procparser::Data::Map));
};
