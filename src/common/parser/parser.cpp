#include "common/parser/parser.h"

#include <algorithm>
#include <cstdint>

#include "common/base/exception.h"
#include "common/base/format.h"

namespace zendrels::procparser {
namespace {

constexpr std::size_t kReadChunk = 32 * 1024;

// Length of the white-space character at the start of s (ASCII or Unicode space in
// UTF-8), 0 when s does not start with one.
std::size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  switch (b0) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    default:
      break;
  }
  if (b0 == 0xC2 && s.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // NEL, NO-BREAK SPACE
  }
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && s.size() >= 3) {
    // Joins the payload bits of a three-byte sequence: E3 80 80 gives 0x3 << 12 with two zero
    // parts, so 0x3000, the ideographic space.
    const std::uint32_t cp =
        (static_cast<std::uint32_t>(b0 & 0x0F) << 12) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1]) & 0x3F) << 6) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2]) & 0x3F));
    const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character at the end of s, 0 when none.
std::size_t SpaceAtBack(std::string_view s) {
  // Steps back over continuation bytes to a lead byte, at most three bytes because no space
  // handled here is longer. For a tail of C2 A0, length 1 sees the continuation byte A0 and moves
  // on; length 2 starts at C2 and matches. The space must fill the tail exactly, hence the
  // comparison with len.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const auto b = static_cast<unsigned char>(s[s.size() - len]);
    const bool continuation = (b & 0xC0) == 0x80;
    if (continuation && len < 3) continue;
    return SpaceAtFront(s.substr(s.size() - len)) == len ? len : 0;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (std::size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

// Length of the UTF-8 sequence starting at s[0] (1 for a stray byte).
std::size_t RuneLength(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t want = b < 0x80           ? 1
                     : (b >> 5) == 0x6  ? 2
                     : (b >> 4) == 0xE  ? 3
                     : (b >> 3) == 0x1E ? 4
                                        : 1;
  // A sequence cut off by the end of the text counts as single bytes, so the caller's
  // remove_prefix stays within the text and still advances.
  if (want > s.size()) return 1;
  for (std::size_t i = 1; i < want; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return want;
}

template <class Piece>
void AppendPiece(std::vector<Piece>& out, std::string_view piece) {
  piece = TrimSpace(piece);
  if (!piece.empty()) out.emplace_back(piece);
}

template <class Piece>
void SplitInto(std::string_view text, std::string_view sep, std::vector<Piece>& out) {
  text = TrimSpace(text);
  if (text.empty()) return;
  if (sep.empty()) {
    // No separator: every character is a piece of its own.
    while (!text.empty()) {
      const std::size_t n = RuneLength(text);
      AppendPiece(out, text.substr(0, n));
      text.remove_prefix(n);
    }
    return;
  }
  std::size_t pos = 0;
  while (true) {
    // With "," the text "a,,b" yields "a", an empty piece that AppendPiece drops, and "b".
    const std::size_t hit = text.find(sep, pos);
    if (hit == std::string_view::npos) {
      AppendPiece(out, text.substr(pos));
      return;
    }
    AppendPiece(out, text.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
}

const Err& EndOfFile() {
  static const Err err = MakeError(std::string(kEndOfFile));
  return err;
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  SplitInto(text, sep, out);
  return out;
}

void SplitLineViews(std::string_view text, std::string_view sep,
                    std::vector<std::string_view>& out) {
  out.clear();
  SplitInto(text, sep, out);
}

// Every colon splits, not just the first: "Size: 16 kB" gives Size, 16, kB, while "At: 10:30"
// gives At, 10, 30.
Line ModeKeyValueHandler::HandleLine(std::string_view line, const Config&) const {
  Line result;
  for (const auto& piece : splitLines(line, ":")) {
    for (auto& value : splitLines(piece, " ")) result.Values.push_back(std::move(value));
  }
  return result;
}

Line ModeTabularHandler::HandleLine(std::string_view line, const Config&) const {
  return Line{splitLines(line, " ")};
}

Line ModeSeparatorHandler::HandleLine(std::string_view line, const Config& cfg) const {
  return Line{splitLines(line, cfg.Separator)};
}

std::shared_ptr<const modeHandler> modeHandlerFactoryImpl::GetModeHandler(Mode mode) const {
  switch (mode) {
    case ModeKeyValue:
      return std::make_shared<ModeKeyValueHandler>();
    case ModeTabular:
      return std::make_shared<ModeTabularHandler>();
    case ModeSeparator:
      return std::make_shared<ModeSeparatorHandler>();
  }
  // Reached for a value outside the enumerators, such as the 0 of a default Config; Parse turns
  // the null into an error.
  return nullptr;
}

Err procReaderScanner::Close() {
  return reader_.Close();
}

void procReaderScanner::Fill() {
  if (input_done_) return;
  // Drop what has been handed out so the buffer holds at most one line and a chunk.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  char chunk[kReadChunk];
  const Result<std::size_t> got = reader_.Read(chunk, sizeof chunk);
  const std::size_t n = std::min(got.value, sizeof chunk);
  buf_.append(chunk, n);
  // A failed read ends the input like its end does; what came before still counts.
  if (!got.ok() || n == 0) input_done_ = true;
}

Result<std::string> procReaderScanner::ReadLine() {
  // Kept relative to start_ because Fill moves the unread bytes to the front. With start_ 10 and
  // 15 bytes buffered, scanned is 5, and after Fill the search resumes at index 5.
  std::size_t scanned = 0;  // bytes after start_ known to hold no line feed
  while (!stopped_) {
    const std::size_t lf = buf_.find('\n', start_ + scanned);
    if (lf != std::string::npos) {
      // The limit is checked before a carriage return is removed, so that byte counts towards it.
      if (lf - start_ > kMaxLineLength) break;
      std::string line = buf_.substr(start_, lf - start_);
      start_ = lf + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = buf_.size() - start_;
    // Gives up before a line feed turns up, which keeps an endless line from growing the buffer
    // without bound.
    if (scanned > kMaxLineLength) break;
    if (input_done_) {
      // Nothing left after the last line feed means no extra empty line: "a\n" is one line, not
      // two.
      if (scanned == 0) break;
      std::string line = buf_.substr(start_);
      start_ = buf_.size();
      if (line.back() == '\r') line.pop_back();
      return line;
    }
    Fill();
  }
  // Ending is permanent: later calls skip the loop and report the end again, even if the reader
  // has more input.
  stopped_ = true;
  buf_.clear();
  start_ = 0;
  return EndOfFile();
}

std::unique_ptr<procReader> procReaderFactoryImpl::GetReader(const Config&,
                                                             ReadCloser& reader) const {
  return std::make_unique<procReaderScanner>(reader);
}

Result<Data> simpleParser::Parse(const Config& cfg, ReadCloser& reader) const {
  const auto handler = ParserDependencies_.GetModeHandler(cfg.ParserMode);
  if (!handler) {
    return Errorf("no line handler for parser mode %d", static_cast<int>(cfg.ParserMode));
  }
  const auto lines = ParserDependencies_.GetReader(cfg, reader);
  Data data;
  while (true) {
    Result<std::string> next = lines->ReadLine();
    if (!next.ok()) {
      // Only this text counts as success; any other error from a reader discards the lines
      // gathered so far.
      if (ErrorText(next.err) == kEndOfFile) return data;
      return next.err;
    }
    if (cfg.IgnoreNewLine && next.value.empty()) continue;
    Line line = handler->HandleLine(next.value, cfg);
    if (!line.Values.empty()) {
      // A KeyField of 2 needs at least three values, so a line "a b" fails the parse. Lines
      // without values skip this check and get no map entry.
      if (cfg.KeyField < 0 || static_cast<std::size_t>(cfg.KeyField) >= line.Values.size()) {
        return Err(exception::New("Index out of range", nullptr));
      }
      // Copies the line, so it must come before the move into Lines below. A repeated key
      // overwrites the map entry, while Lines keeps both.
      data.Map[line.Values[static_cast<std::size_t>(cfg.KeyField)]] = line;
    }
    data.Lines.push_back(std::move(line));
  }
}

std::shared_ptr<Parser> NewParser() {
  return std::make_shared<simpleParser>(ParserDependencies{
      std::make_shared<modeHandlerFactoryImpl>(), std::make_shared<procReaderFactoryImpl>()});
}

}  // namespace zendrels::procparser
