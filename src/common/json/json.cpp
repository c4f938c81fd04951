/*
 * Turns JSON text into a Value tree and writes values back as compact JSON. Reading goes through
 * one routine: ill-formed UTF-8 is mended first, then nlohmann's SAX parser drives a builder that
 * keeps a stack of open containers, and a failure comes back as an error with its message cleaned.
 * Writing appends to a caller's string, recursing through arrays and objects and escaping strings
 * in runs. The remaining helpers build error texts that name the place in the document, and
 * compare names without regard to ASCII case.
 */
#include "common/json/json.h"

#include <cmath>
#include <exception>
#include <string>
#include <vector>

namespace zendrels::json {

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i] (2 to 4), or 0 when the bytes
// there do not form one: overlong forms, surrogates and code points above U+10FFFF count
// as ill-formed, so each of their bytes is replaced on its own.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i + k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const unsigned c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The limits on the second byte do the range checks: after E0 it must be at least A0, else the
  // form is overlong; after ED at most 9F, else it is a surrogate. F0 and F4 below work the same
  // way, for overlong forms and for code points above U+10FFFF.
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Bytes that go into a string literal unchanged.
constexpr bool PlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so a code must fit in 16 bits. The callers' values do: a single
// byte, U+2028, U+2029 or U+FFFD. No surrogate pairs are needed.
void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// nlohmann rejects ill-formed UTF-8 inside strings; the agent side reads such bytes as
// U+FFFD, so the text is mended before parsing (only when it needs it).
std::string MendUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += text[i++];
    } else if (std::size_t n = Utf8Length(text, i)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // Moving on by one byte lets a good character right after a broken sequence survive: E2 82
      // 41 becomes two U+FFFD and then "A". Each replacement is three bytes long, so the text can
      // outgrow the reserve.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool WellFormedUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else if (std::size_t n = Utf8Length(text, i)) {
      i += n;
    } else {
      return false;
    }
  }
  return true;
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the tag says nothing
// to a reader of the log.
std::string CleanMessage(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Builds the document. Of members with the same name the later one is kept, at the place
// where it occurs, so walking an object in order always ends on the value that counts.
class DomBuilder {
 public:
  explicit DomBuilder(Value& root) : root_(root) {}

  // A handler that returns true lets the parser go on; false stops it. Put always returns true, so
  // only excess depth and parse errors end the run from here.
  bool null() { return Put(Value(nullptr)); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return Put(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return Put(Value(n)); }
  bool number_float(Value::number_float_t d, const Value::string_t&) { return Put(Value(d)); }
  bool string(Value::string_t& s) { return Put(Value(std::move(s))); }
  bool binary(Value::binary_t& b) { return Put(Value::binary(std::move(b))); }
  bool start_object(std::size_t) {
    // The stack size is the number of containers now open, so kMaxDepth nested ones are accepted
    // and the next is refused before anything is stored.
    if (stack_.size() >= kMaxDepth) return TooDeep();
    Put(Value::object());
    stack_.push_back(last_);
    return true;
  }
  bool key(Value::string_t& k) {
    // Held until the value arrives. Put uses it up when a nested object starts, before that
    // object's own keys can overwrite it.
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) {
    if (stack_.size() >= kMaxDepth) return TooDeep();
    Put(Value::array());
    stack_.push_back(last_);
    return true;
  }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const Value::exception& ex) {
    error_position_ = position;
    error_ = ex.what();
    return false;
  }

  // Whether the first value was complete before an error came up.
  bool done() const { return done_; }
  std::size_t error_position() const { return error_position_; }
  const std::string& error() const { return error_; }

 private:
  bool TooDeep() {
    // The parser does not call parse_error after a handler returns false, so the position stays 0
    // and Parse reports this text rather than an unexpected end.
    error_ = "exceeded max depth";
    return false;
  }

  bool Close() {
    stack_.pop_back();
    done_ = stack_.empty();
    return true;
  }

  bool Put(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      last_ = &root_;
      // A scalar root is complete at once; an array or object only when Close empties the stack.
      done_ = !root_.is_structured();
      return true;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      last_ = &top.back();
    } else {
      auto& members = top.get_ref<Value::object_t&>();
      // Erasing and appending moves a repeated name to the end: {"a":1,"b":2,"a":3} is kept as b,
      // then a with 3. The lookup must come before the key is moved from.
      if (auto it = members.find(key_); it != members.end()) members.erase(it);
      members.emplace_back(std::move(key_), std::move(v));
      last_ = &members.back().second;
    }
    return true;
  }

  Value& root_;
  // Pointers to the open containers, outermost first. They stay valid although members may move
  // when a container grows or loses one, because a container gets no new member while a child of
  // it is open.
  std::vector<Value*> stack_;
  Value* last_ = nullptr;
  Value::string_t key_;
  bool done_ = false;
  std::size_t error_position_ = 0;
  std::string error_;
};

// With strict set, anything but white space after the first value is an error; otherwise the rest
// is left unchecked.
Result<Value> Parse(std::string_view text, bool strict) {
  std::string mended;
  if (!WellFormedUtf8(text)) {
    mended = MendUtf8(text);
    // The view now points into the local copy, which must live until parsing ends. Error positions
    // and text.size() below both count mended bytes.
    text = mended;
  }
  Value root;
  DomBuilder sax(root);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &sax, Value::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return MakeError(CleanMessage(e.what()));
  }
  if (ok) return root;
  // The lexer counts the end of input as one more character read.
  if (!sax.done() && sax.error_position() > text.size()) {
    // For the three bytes `[1,` the error position is 4, past the size, and the array is still
    // open. Once the first value is complete, the parser's own message is used instead.
    return MakeError("unexpected end of JSON input");
  }
  return MakeError(CleanMessage(sax.error()));
}

}  // namespace

Result<Value> ParseFirst(std::string_view text) {
  return Parse(text, false);
}

Result<Value> ParseAll(std::string_view text) {
  return Parse(text, true);
}

namespace internal {

// Copies unchanged bytes in runs: `plain` marks where the pending run starts, and the run is
// flushed only when an escape is due or the text ends.
void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (PlainAscii(c)) {
      ++i;
      continue;
    }
    std::size_t n = 1;
    const char* escape = nullptr;
    unsigned code = c;
    if (c >= 0x80) {
      n = Utf8Length(s, i);
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // The last byte, A8 or A9, differs only in its low bit, so E2 80 A9 gives 0x2028 | 1 =
        // 0x2029.
        code = 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1u);  // line/paragraph separator
      } else if (n != 0) {
        i += n;  // well-formed: copied as it stands
        continue;
      } else {
        // The length was 0 here; without a step of one the loop would never move past the bad
        // byte.
        n = 1;
        code = 0xFFFD;
      }
    } else if (c == '"') {
      escape = "\\\"";
    } else if (c == '\\') {
      escape = "\\\\";
    } else if (c == '\n') {
      escape = "\\n";
    } else if (c == '\r') {
      escape = "\\r";
    } else if (c == '\t') {
      escape = "\\t";
    }
    out.append(s.substr(plain, i - plain));
    if (escape != nullptr) {
      out += escape;
    } else {
      AppendEscape(out, code);
    }
    i += n;
    plain = i;
  }
  // When the text ends in an escaped character, `plain` equals s.size() and this adds nothing.
  out.append(s.substr(plain));
  out += '"';
}

// With `single` set, the shortest digits that identify the float are written: 0.1F gives 0.1, not
// the longer digits of its double value. NaN and infinities have no JSON form and become null.
void AppendFloat(std::string& out, double v, bool single) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const double a = std::abs(v);
  bool exponent = false;
  if (a != 0) {
    exponent = single ? (static_cast<float>(a) < 1e-6F || static_cast<float>(a) >= 1e21F)
                      : (a < 1e-6 || a >= 1e21);
  }
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  // Fixed form is used only for zero and from 1e-6 up to below 1e21, so at most 21 digits stand
  // before the point and the buffer is ample.
  char buf[64];
  const auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), format)
                        : std::to_chars(buf, buf + sizeof buf, v, format);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // Single-digit negative exponents lose their padding zero: 1e-07 becomes 1e-7.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For 1e-07 the 7 moves over the 0 and the length drops from 5 to 4. An exponent such as -10
    // has no leading zero and is left alone.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      AppendInteger(out, v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      // Kept apart from the signed case so that values above the int64 maximum are written
      // correctly.
      AppendInteger(out, v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      AppendFloat(out, v.get<double>(), false);
      return;
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, key);
        out += ':';
        AppendValue(out, member);
      }
      out += '}';
      return;
    }
    case Value::value_t::null:
    case Value::value_t::binary:  // only binary formats make these; JSON has no form for them
    case Value::value_t::discarded:
      break;
  }
  out += "null";
}

// The links run from the leaf to the root, so they are collected first and walked backwards. Keys
// Config and items, index 2 and key name give Config.items[2].name; an empty key adds nothing.
std::string PathText(const Path& p) {
  std::vector<const Path*> chain;
  for (const Path* q = &p; q != nullptr; q = q->parent) chain.push_back(q);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path& q = **it;
    if (q.index != Path::kNoIndex) {
      out += '[';
      out += std::to_string(q.index);
      out += ']';
    } else if (!q.key.empty()) {
      if (!out.empty()) out += '.';
      out += q.key;
    }
  }
  return out;
}

namespace {

std::string KindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: {
      std::string out = "number ";
      AppendValue(out, v);
      return out;
    }
    default:
      return "null";
  }
}

// "field Config.api.path" for a member, "value" for the document itself.
std::string Target(const Path& where) {
  // The parent decides, not the text, so a root that has a key still reads "value".
  if (where.parent == nullptr) return "value";
  return "field " + PathText(where);
}

}  // namespace

// Gives, for example, "json: cannot unmarshal string into field Config.items[2] of type int". For
// a number, its value is included as well.
Err TypeError(const Value& v, const Path& where, std::string_view type) {
  std::string text = "json: cannot unmarshal " + KindOf(v) + " into " + Target(where) + " of type ";
  text += type;
  return MakeError(std::move(text));
}

Err TimeError(const Path& where, const Err& cause) {
  return MakeError("json: cannot read time into " + Target(where) + ": " + ErrorText(cause));
}

// Folds only A to Z and ignores the locale; all other bytes, including those of non-ASCII letters,
// must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<Time> ParseTime(const std::string& s) {
  return Time::ParseRFC3339(s);
}

}  // namespace internal

}  // namespace zendrels::json
