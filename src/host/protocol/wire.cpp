// The HTTP/1.1 wire form: reading goes through Boost.Beast's parser, fed from our own
// reads; writing is done by hand because the agent expects the lines in one fixed order.

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>

#include "host/protocol/protocol.h"

// GCC (notably with sanitizers on) takes the parser's boost::optional members for
// possibly uninitialised; the warning points into Boost's headers, not at our code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>

namespace zendrels::protocol {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kReadChunk = 4096;

// Stands for a message that began and then broke off, or for a response that never began.
const Err& ErrUnexpectedEOF() {
  static const Err err = MakeError("unexpected EOF");
  return err;
}

std::string ToString(boost::beast::string_view v) {
  return std::string(v.data(), v.size());
}

// The two limit errors are worded here so that they name the configured number. A partial message
// is what the parser reports when the stream ends too early, so it maps to the same error that
// Feed returns itself.
Err ParseError(const boost::beast::error_code& ec, std::string_view kind,
               const ReadLimits& limits) {
  if (ec == http::error::header_limit) {
    return MakeError("http: " + std::string(kind) + " header block exceeds the limit of " +
                     std::to_string(limits.HeaderLimit) + " bytes");
  }
  if (ec == http::error::body_limit) {
    return MakeError("http: " + std::string(kind) + " body exceeds the limit of " +
                     std::to_string(limits.BodyLimit) + " bytes");
  }
  if (ec == http::error::partial_message) return ErrUnexpectedEOF();
  return MakeError("malformed HTTP " + std::string(kind) + ": " + ec.message());
}

// Feeds the parser from `in` until `done` holds for it. Bytes the parser has not taken
// yet stay in `pending` and are offered again together with the next read, because Beast
// wants the whole header block in one piece; they also carry over from one call to the
// next, so a message can be read in steps (head first, body later).
struct FeedState {
  std::string pending;
  // Tells an end of stream before the message, which gives eofBeforeStart, from one in the middle
  // of it.
  bool anyByte = false;
};

template <class Parser, class Done>
Err Feed(Stream& in, Parser& parser, FeedState& st, Done done, std::string_view kind,
         const ReadLimits& limits, const Err& eofBeforeStart) {
  std::array<char, kReadChunk> chunk{};
  // Exceptions, such as a failed allocation while a body grows, are returned as an Err, so callers
  // have one kind of failure to handle.
  try {
    for (;;) {
      // Testing done before each put matters for the head-only step: body bytes that came in the
      // same read stay in pending for the later call.
      while (!st.pending.empty() && !done(parser)) {
        boost::beast::error_code ec;
        const std::size_t used =
            parser.put(boost::asio::const_buffer(st.pending.data(), st.pending.size()), ec);
        st.pending.erase(0, used);
        // Not a failure: the header block is still incomplete, and its bytes wait in pending for
        // the next read.
        if (ec == http::error::need_more) break;
        if (ec) return ParseError(ec, kind, limits);
        // No progress and no error: leave the loop and read more, as offering the same bytes again
        // would spin forever.
        if (used == 0) break;
      }
      if (done(parser)) return nullptr;

      auto got = in.Read(chunk.data(), chunk.size());
      if (!got.ok()) return got.err;
      if (got.value == 0) {
        if (!st.anyByte) return eofBeforeStart;
        boost::beast::error_code ec;
        // A response with neither a length nor chunked coding ends with the stream, and this call
        // completes it. For a message cut short of its declared end it reports an error instead.
        parser.put_eof(ec);
        if (ec) return ParseError(ec, kind, limits);
        return done(parser) ? nullptr : ErrUnexpectedEOF();
      }
      st.anyByte = true;
      st.pending.append(chunk.data(), got.value);
    }
  } catch (const std::exception& e) {
    return MakeError("reading HTTP " + std::string(kind) + ": " + e.what());
  }
}

template <class Parser>
Err Feed(Stream& in, Parser& parser, std::string_view kind, const ReadLimits& limits,
         const Err& eofBeforeStart) {
  // Dropped on return, together with any bytes received after the end of the message; that fits a
  // connection which carries one message each way.
  FeedState st;
  return Feed(
      in, parser, st, [](const Parser& p) { return p.is_done(); }, kind, limits, eofBeforeStart);
}

// Beast's own message containers keep each header value in at most 64 KiB, but a plugin
// request carries its whole payload in one header line; this parser hands the parts
// straight to our records instead.
template <bool isRequest>
class Collector final : public http::basic_parser<isRequest> {
 public:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  explicit Collector(const ReadLimits& limits) : bodyLimit_(limits.BodyLimit) {
    this->header_limit(limits.HeaderLimit);
    this->body_limit(limits.BodyLimit);
    // Lets one put run on from the header into the body. RequestReader turns it off to stop after
    // the head.
    this->eager(true);
  }

  // Set only when a request is parsed, as status is only for a response.
  std::string target;
  int status = 0;
  Headers headers;
  std::string body;

 private:
  void on_request_impl(http::verb, string_view, string_view t, int, error_code&) override {
    // The view points into the parser's input and is valid only during the callback, so the text
    // is copied.
    target = ToString(t);
  }
  void on_response_impl(int code, string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    // Appending keeps repeated headers in the order received, and the canonical name makes
    // "x-request-id" and "X-Request-Id" share one entry.
    headers[CanonicalHeaderKey(ToString(name))].push_back(ToString(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The declared length is only the peer's word, so the reservation is capped at the body limit;
    // chunked bodies declare none and grow as they arrive.
    if (length) body.reserve(static_cast<std::size_t>(std::min(*length, bodyLimit_)));
  }
  std::size_t on_body_impl(string_view part, error_code&) override {
    body.append(part.data(), part.size());
    // The count tells the parser how much was taken; here it is the whole part.
    return part.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view part, error_code&) override {
    body.append(part.data(), part.size());
    return part.size();
  }
  void on_finish_impl(error_code&) override {}

  // Kept beside the parser's own limit, because RequestReader raises that one to the maximum while
  // it reads the head.
  std::uint64_t bodyLimit_;
};

// Header values never span lines on our wire.
std::string CleanValue(std::string_view v) {
  // Line breaks become spaces before trimming, so those at the ends vanish too: "\r\n a\r\nb"
  // gives "a  b". A break left in place would end the header line early.
  std::string s(v);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  const auto first = s.find_first_not_of(" \t");
  // A blank value has no first character to cut from, so it becomes empty here.
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Values from this size on go to a stream in a write of their own, straight from the
// caller's text: a full process table in a header must not be copied into the request.
constexpr std::size_t kLargeValue = 64 * 1024;

// Where a message's text goes: a string, or a stream that gets the small pieces gathered
// into one write and each large value in a write of its own.
class WireSink {
 public:
  explicit WireSink(std::string& into) : into_(&into) {}
  explicit WireSink(Stream& out) : out_(&out) {}

  void Add(std::string_view s) { (into_ != nullptr ? *into_ : pending_).append(s); }

  // A header value as CleanValue gives it, without a copy when it needs no change of
  // its bytes (no line breaks: only the blanks around it are dropped).
  void AddValue(std::string_view v) {
    if (v.find_first_of("\r\n") != std::string_view::npos) {
      Add(CleanValue(v));
      return;
    }
    const auto first = v.find_first_not_of(" \t");
    if (first == std::string_view::npos) return;
    v = v.substr(first, v.find_last_not_of(" \t") - first + 1);
    if (out_ == nullptr || v.size() < kLargeValue) {
      Add(v);
      return;
    }
    flush();
    if (!err_) err_ = out_->Write(v);
  }

  Err Finish() {
    flush();
    return err_;
  }

 private:
  void flush() {
    if (out_ != nullptr && !err_ && !pending_.empty()) err_ = out_->Write(pending_);
    pending_.clear();
  }

  std::string* into_ = nullptr;
  Stream* out_ = nullptr;
  std::string pending_;
  Err err_;
};

// The entries sorted by name, one line per value; `extra`, when given, stands at its
// name's place as if it were one of them (replacing an entry of that name).
void WriteEntries(WireSink& out, const Headers& headers,
                  std::initializer_list<std::string_view> skip,
                  const HeaderValue* extra = nullptr) {
  auto line = [&](std::string_view name, std::string_view v) {
    out.Add(name);
    out.Add(": ");
    out.AddValue(v);
    out.Add("\r\n");
  };
  bool extraDone = extra == nullptr;
  for (const auto& [name, values] : headers) {
    bool skipped = false;
    for (auto s : skip) skipped = skipped || name == s;
    if (skipped) continue;
    if (!extraDone && std::string_view(name) >= extra->name) {
      line(extra->name, extra->value);
      extraDone = true;
      if (name == extra->name) continue;
    }
    for (const auto& v : values) line(name, v);
  }
  if (!extraDone) line(extra->name, extra->value);
}

void WriteEntries(std::string& out, const Headers& headers,
                  std::initializer_list<std::string_view> skip) {
  WireSink sink(out);
  WriteEntries(sink, headers, skip);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // The unsigned type keeps both indexes within 0 to 15: 0x2f gives 2 and 15, so "%2F".
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
}

bool IsTokenByte(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

const Err& ErrEOF() {
  // One object for the whole process, because IsEOF compares against it.
  static const Err err = MakeError("EOF");
  return err;
}

bool IsEOF(const Err& err) {
  return err && err == ErrEOF();
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // The next character starts a word only after a dash: "WWW-authenticate" becomes
    // "Www-Authenticate".
    upper = c == '-';
  }
  return out;
}

Result<Request> ReadRequest(Stream& in, const ReadLimits& limits) {
  Collector<true> parser(limits);
  // A stream that ends before the first byte gives ErrEOF, so a caller can tell a peer that sent
  // nothing from a broken request.
  if (Err err = Feed(in, parser, "request", limits, ErrEOF())) return err;

  Request req;
  req.Path = std::move(parser.target);
  req.Headers = std::move(parser.headers);
  // "Content-Length: 0" therefore gives a body that is present but empty, while a request without
  // framing has none.
  if (parser.content_length().has_value() || parser.chunked()) req.Body = std::move(parser.body);
  return req;
}

struct RequestReader::State {
  State(Stream& s, const ReadLimits& l) : in(s), limits(l), parser(l) {
    // The head alone decides the route; the body and its limit matter only to a route
    // that reads it.
    parser.eager(false);
    // With a lower limit the parser would reject a large "Content-Length" while still reading the
    // head.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  // Borrowed: the stream must live until the last ReadHead or ReadBody call.
  Stream& in;
  ReadLimits limits;
  Collector<true> parser;
  FeedState feed;
  bool headDone = false;
  // Outcome of the first ReadBody, errors included, since the bytes can be taken from the stream
  // only once.
  std::optional<Result<std::string>> body;
};

RequestReader::RequestReader(Stream& in, ReadLimits limits)
    : s_(std::make_unique<State>(in, limits)) {}

// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares that type.
RequestReader::~RequestReader() = default;

Result<Request> RequestReader::ReadHead() {
  if (s_->headDone) return Err(MakeError("protocol: request head already read"));
  auto headDone = [](const Collector<true>& p) { return p.is_header_done(); };
  if (Err err = Feed(s_->in, s_->parser, s_->feed, headDone, "request", s_->limits, ErrEOF())) {
    return err;
  }
  // Set only on success, so after a failed head HasBody stays false and ReadBody returns an error.
  s_->headDone = true;
  Request req;
  req.Path = std::move(s_->parser.target);
  req.Headers = s_->parser.headers;
  return req;
}

bool RequestReader::HasBody() const {
  return s_->headDone && (s_->parser.content_length().has_value() || s_->parser.chunked());
}

Result<std::string> RequestReader::ReadBody() {
  if (!s_->headDone) return Err(MakeError("protocol: request body read before its head"));
  if (s_->body) {
    if (!s_->body->ok()) return *s_->body;
    return Err(MakeError("protocol: request body already handed over"));
  }
  auto& p = s_->parser;
  const auto length = p.content_length();
  if (length && *length > s_->limits.BodyLimit) {
    s_->body = Result<std::string>(ParseError(http::error::body_limit, "request", s_->limits));
    return *s_->body;
  }
  p.body_limit(s_->limits.BodyLimit);
  p.eager(true);
  auto isDone = [](const Collector<true>& c) { return c.is_done(); };
  if (Err err = Feed(s_->in, p, s_->feed, isDone, "request", s_->limits, ErrUnexpectedEOF())) {
    s_->body = Result<std::string>(err);
    p.body = std::string();  // what came of it is of no use now
    return *s_->body;
  }
  // Handed over, not kept: a large body is held once, by the caller.
  s_->body = Result<std::string>(std::string());
  return Result<std::string>(std::move(p.body));
}

Result<Response> ReadResponse(Stream& in, const ReadLimits& limits) {
  Collector<false> parser(limits);
  // An answer is due here, so even an end before the first byte counts as unexpected.
  if (Err err = Feed(in, parser, "response", limits, ErrUnexpectedEOF())) return err;

  Response resp;
  resp.Status = parser.status;
  resp.Headers = std::move(parser.headers);
  // Set for every response, unlike for a request: without content it is an empty string.
  resp.Body = std::move(parser.body);
  resp.TransactionID = resp.Headers.GetKeyValue(kHeaderRequestID);
  return resp;
}

std::string EscapeTarget(std::string_view path) {
  // The fragment is cut first, so a "?" behind the "#" starts no query: "/a#b?c" gives "/a".
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  std::string_view query;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q);
    path = path.substr(0, q);
  }

  std::string out;
  if (path.empty() || path.front() != '/') out += '/';
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c == '%') {
      // The bound makes sure both digits exist. "/a%2Fb" stays as it is, while "/50%" becomes
      // "/50%25" and "/a%zz" becomes "/a%25zz".
      if (i + 2 < path.size() && IsHex(path[i + 1]) && IsHex(path[i + 2])) {
        out += path.substr(i, 3);
        i += 2;
      } else {
        AppendPercent(out, c);
      }
    } else if (IsAlnum(c) || std::string_view("-._~!$&'()*+,;=:@/[]").find(static_cast<char>(c)) !=
                                 std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendPercent(out, c);
    }
  }
  // The query goes out as given, except for bytes that would break the start line.
  for (char ch : query) {
    const auto c = static_cast<unsigned char>(ch);
    // A space would end the target early, so "?q=a b" goes out as "?q=a%20b". A "%" is left alone,
    // which keeps existing escapes.
    if (c <= 0x20 || c >= 0x7f) {
      AppendPercent(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

void EmitRequest(WireSink& out, const HTTPRequest& req, const HeaderValue* extra) {
  out.Add(req.Method);
  out.Add(" ");
  out.Add(req.Target);
  out.Add(" HTTP/1.1\r\n");
  out.Add("Host: ");
  out.Add(CleanValue(req.Host));
  out.Add("\r\n");
  if (auto ua = CleanValue(req.Headers.GetKeyValue(kHeaderUserAgent)); !ua.empty()) {
    out.Add("User-Agent: ");
    out.Add(ua);
    out.Add("\r\n");
  }
  out.Add("Content-Length: ");
  out.Add(std::to_string(req.Body ? req.Body->size() : 0));
  out.Add("\r\n");
  WriteEntries(out, req.Headers,
               {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"}, extra);
  out.Add("\r\n");
  if (req.Body) out.Add(*req.Body);
}

}  // namespace

std::string SerializeRequest(const HTTPRequest& req) {
  std::string out;
  WireSink sink(out);
  EmitRequest(sink, req, nullptr);
  return out;
}

Err WriteRequest(Stream& out, const HTTPRequest& req, const HeaderValue* extra) {
  WireSink sink(out);
  EmitRequest(sink, req, extra);
  return sink.Finish();
}

std::string SerializeResponse(const Response& resp) {
  std::string reason;
  // The range check keeps a negative status from turning into a huge unsigned number. Codes
  // unknown to Beast get a made-up reason: 799 goes out as "HTTP/1.1 799 status code 799".
  if (resp.Status >= 0 && resp.Status <= 999) {
    const auto status = http::int_to_status(static_cast<unsigned>(resp.Status));
    if (status != http::status::unknown) reason = ToString(http::obsolete_reason(status));
  }
  if (reason.empty()) reason = "status code " + std::to_string(resp.Status);

  // Large enough for any 32-bit int with its sign; a status below 100 is padded, so 7 prints as
  // "007".
  char code[16];
  std::snprintf(code, sizeof code, "%03d", resp.Status);

  std::string out = "HTTP/1.1 ";
  out += code;
  out += ' ';
  out += reason;
  out += "\r\nConnection: close\r\n";
  // Works on a copy because resp is const; TransactionID replaces any "X-Request-Id" the handler
  // had set.
  Headers headers = resp.Headers;
  headers.SetKeyValue(kHeaderRequestID, resp.TransactionID);
  // No length is written, so the end of the connection marks the end of the body, and the sender
  // has to close it after writing.
  WriteEntries(out, headers, {"Content-Length", "Transfer-Encoding", "Trailer"});
  out += "\r\n";
  if (resp.Body) out += *resp.Body;
  return out;
}

}  // namespace zendrels::protocol

#pragma GCC diagnostic pop
