/*
 * Renders printf-style formats into a string the caller owns, always appending and keeping no
 * state between calls. AppendFormat walks the format, turns each directive into a FormatSpec and
 * hands it to the next argument's Format; the Append functions of fmt_detail turn one value into
 * text according to that spec's verb. They build the body first and pad it last, since the width
 * applies to the finished text. Mistakes in a format never fail: a wrong verb, a missing argument
 * or a surplus one shows up in the output itself. FormatError does the same for errors, letting
 * those that implement FormattedError render themselves.
 */
#include "common/base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace zendrels {
namespace fmt_detail {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
// HexText recognises upper case by comparing its digits pointer with this array, so callers must
// pass this very array and not an equal copy.
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Width counts characters, not bytes, so a UTF-8 text pads like its ASCII twin.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is the two bytes C3
    // A9 and counts as one.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Never shortens: a body as wide as the width or wider goes out whole. The fill applies only on
// the left; left-aligned text is followed by spaces, because zeros after a number would change its
// value.
void Pad(std::string& out, std::string_view body, const FormatSpec& spec, char fill = ' ') {
  std::size_t runes = RuneCount(body);
  std::size_t pad = spec.width > 0 && static_cast<std::size_t>(spec.width) > runes
                        ? static_cast<std::size_t>(spec.width) - runes
                        : 0;
  if (spec.minus) {
    out += body;
    out.append(pad, ' ');
  } else {
    out.append(pad, fill);
    out += body;
  }
}

// Numbers pad with zeros between the sign and the digits when asked to.
void PadNumber(std::string& out, std::string_view body, const FormatSpec& spec) {
  // Bodies here are ASCII, so their byte size is their width. "-1.5" at width 8 with the zero flag
  // becomes "-00001.5": the sign, four zeros, then the rest.
  if (!spec.zero || spec.minus || spec.width <= 0 ||
      body.size() >= static_cast<std::size_t>(spec.width)) {
    Pad(out, body, spec);
    return;
  }
  std::size_t sign =
      (!body.empty() && (body[0] == '+' || body[0] == '-' || body[0] == ' ')) ? 1 : 0;
  out += body.substr(0, sign);
  out.append(static_cast<std::size_t>(spec.width) - body.size(), '0');
  out += body.substr(sign);
}

// Decodes one UTF-8 sequence at s[i]; an invalid one clears `valid` and consumes one byte.
char32_t DecodeRune(std::string_view s, std::size_t& i, bool& valid) {
  // The caller guarantees i < s.size(). The index moves forward on every path, which is what ends
  // the loops that call this.
  auto c0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  int len = 0;
  char32_t r = 0;
  // Smallest code point that needs this sequence length. The bytes C0 AF would decode to 0x2F,
  // below 0x80, and are refused further down as an overlong form.
  char32_t min = 0;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2;
    r = c0 & 0x1F;
    min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3;
    r = c0 & 0x0F;
    min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4;
    r = c0 & 0x07;
    min = 0x10000;
  } else {
    valid = false;
    ++i;
    return 0;
  }
  // A sequence cut off by the end of the text gives up only its first byte; the bytes after it are
  // then judged on their own.
  if (i + static_cast<std::size_t>(len) > s.size()) {
    valid = false;
    ++i;
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      valid = false;
      ++i;
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC starts at 0x2, grows to 0x82 and ends as
    // 0x20AC, the euro sign.
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    valid = false;
    ++i;
    return 0;
  }
  i += static_cast<std::size_t>(len);
  return r;
}

void EncodeRune(std::string& out, char32_t r) {
  // Surrogates and values past the Unicode range have no valid UTF-8 form, so the replacement
  // character stands in for them and the output stays decodable.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// A close approximation of Unicode's printable set without carrying its tables:
// C0/C1 controls, the soft hyphen, line/paragraph separators, format marks and
// non-characters are escaped; everything else prints as is.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // The range ends with the no-break space, 0xA0, which would look like an ordinary space if
  // printed as is.
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as 0xFFFE, 0xFFFF and 0x1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  // Private-use characters, here and in the two planes from 0xF0000 on, have no agreed look and
  // are escaped.
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// Writes exactly `digits` digits, highest first, with leading zeros: 0x1F in four digits is
// "001f". Higher bits would be dropped, so callers choose a count that holds the value.
void AppendHexDigits(std::string& out, unsigned long long v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += kLowerHex[(v >> (4 * k)) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Must come before the printable test: the quote and the backslash are printable and would
  // otherwise pass unescaped, ending the quoted text early or making it ambiguous.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x7F && IsPrintable(r)) : IsPrintable(r)) {
    EncodeRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHexDigits(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHexDigits(out, r, 4);
  } else {
    out += "\\U";
    AppendHexDigits(out, r, 8);
  }
}

std::string QuoteText(std::string_view s, bool ascii_only) {
  std::string q;
  q.reserve(s.size() + 2);
  q += '"';
  for (std::size_t i = 0; i < s.size();) {
    bool valid = false;
    // DecodeRune moves i even when it fails, so the position of the offending byte is kept for the
    // escape.
    std::size_t start = i;
    char32_t r = DecodeRune(s, i, valid);
    if (!valid) {
      q += "\\x";
      AppendHexDigits(q, static_cast<unsigned char>(s[start]), 2);
      continue;
    }
    AppendEscapedRune(q, r, '"', ascii_only);
  }
  q += '"';
  return q;
}

// Backquoted text has no escapes, so one character that needs escaping rules the form out. A tab
// is allowed, a newline is not, and empty text passes.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    bool valid = false;
    char32_t r = DecodeRune(s, i, valid);
    if (!valid || r == '`' || r == 0xFEFF) return false;
    if (r != '\t' && !IsPrintable(r)) return false;
  }
  return true;
}

std::string HexText(std::string_view s, const FormatSpec& spec, const char* digits) {
  std::string h;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (spec.space && i > 0) h += ' ';
    // With the space flag every byte carries its own prefix, without it only the first: "hi" gives
    // "0x68 0x69" for "% #x" and "0x6869" for "%#x".
    if (spec.sharp && (spec.space || i == 0)) h += digits == kUpperHex ? "0X" : "0x";
    auto c = static_cast<unsigned char>(s[i]);
    h += digits[c >> 4];
    h += digits[c & 0xF];
  }
  return h;
}

// Leading precision characters of s.
std::string_view TruncateRunes(std::string_view s, int precision) {
  // A negative precision means no limit. The cut falls where the first surplus character begins,
  // so a multi-byte character is never split.
  if (precision < 0) return s;
  std::size_t runes = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (runes == static_cast<std::size_t>(precision)) return s.substr(0, i);
      ++runes;
    }
  }
  return s;
}

// With %+v the plus asks for field names, not for signs.
bool SignPlus(const FormatSpec& spec) {
  return spec.plus && spec.verb != 'v';
}

// Formats the magnitude of an integer; `negative` adds the sign.
void AppendInteger(std::string& out, unsigned long long mag, bool negative,
                   const FormatSpec& spec) {
  // Verbs not listed below print in decimal, which AppendIntegerVerb relies on when it shows a
  // value beside a bad verb.
  int base = 10;
  const char* digits = kLowerHex;
  const char* prefix = "";
  switch (spec.verb) {
    case 'd':
    case 'v':
      break;
    case 'x':
      base = 16;
      if (spec.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      digits = kUpperHex;
      if (spec.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (spec.sharp) prefix = "0";
      break;
    case 'O':
      base = 8;
      prefix = "0o";
      break;
    case 'b':
      base = 2;
      if (spec.sharp) prefix = "0b";
      break;
    default:
      break;
  }
  std::string num;
  // Digits come out lowest first and are reversed when the body is put together. Zero yields none
  // here; the minimum digit count below supplies its "0".
  for (unsigned long long v = mag; v != 0; v /= static_cast<unsigned long long>(base)) {
    num += digits[v % static_cast<unsigned long long>(base)];
  }
  // Precision is the minimum digit count; an explicit zero precision prints 0 as nothing.
  std::size_t min_digits = spec.precision >= 0 ? static_cast<std::size_t>(spec.precision) : 1;
  // The zero flag is turned into a minimum digit count, which puts the zeros after sign and
  // prefix. "%#08x" of 255 has a fixed part of 2, hence 6 digits: 0x0000ff. An explicit precision
  // switches this off, so "%08.3d" of 7 is five spaces and "007".
  bool zero_fill = spec.zero && !spec.minus && spec.precision < 0 && spec.width > 0;
  if (zero_fill) {
    std::size_t sign = (negative || SignPlus(spec) || spec.space) ? 1 : 0;
    std::size_t fixed = sign + std::strlen(prefix);
    std::size_t w = static_cast<std::size_t>(spec.width);
    if (w > fixed && w - fixed > min_digits) min_digits = w - fixed;
  }
  while (num.size() < min_digits) num += '0';
  std::string body;
  if (negative) {
    body += '-';
  } else if (SignPlus(spec)) {
    body += '+';
  } else if (spec.space) {
    body += ' ';
  }
  body += prefix;
  body.append(num.rbegin(), num.rend());
  Pad(out, body, spec);
}

void AppendQuotedRune(std::string& out, unsigned long long v, const FormatSpec& spec) {
  // The range is checked before narrowing, as a large 64-bit value could otherwise wrap round to
  // some valid character.
  char32_t r = v > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(v);
  // EncodeRune would replace a surrogate too, but the plus form writes an escape without calling
  // it and would show the surrogate's own number.
  if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
  std::string q = "'";
  AppendEscapedRune(q, r, '\'', spec.plus);
  q += '\'';
  Pad(out, q, spec);
}

void AppendIntegerVerb(std::string& out, unsigned long long mag, bool negative,
                       const FormatSpec& spec) {
  switch (spec.verb) {
    case 'd':
    case 'v':
    case 'x':
    case 'X':
    case 'o':
    case 'O':
    case 'b':
      AppendInteger(out, mag, negative, spec);
      return;
    case 'c': {
      std::string c;
      // The magnitude alone would mislead: -65 has magnitude 65 and would print as "A", so a
      // negative number becomes the replacement character.
      EncodeRune(c, negative || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag));
      Pad(out, c, spec);
      return;
    }
    case 'q':
      AppendQuotedRune(out, negative ? 0xFFFD : mag, spec);
      return;
    case 'U': {
      std::string u = "U+";
      std::string hex;
      // Hexadecimal digits in upper case, at least four of them: 0x41 prints as U+0041.
      for (unsigned long long v = mag; v != 0; v >>= 4) hex += kUpperHex[v & 0xF];
      while (hex.size() < 4) hex += '0';
      u.append(hex.rbegin(), hex.rend());
      Pad(out, u, spec);
      return;
    }
    default: {
      std::string shown;
      AppendInteger(shown, mag, negative, FormatSpec{});
      AppendBadVerb(out, spec, shown);
    }
  }
}

// The decimal digits and exponent of a finite, non-negative double: value = 0.d1d2... * 10^dp.
struct Decimal {
  // 123.45 is held as "12345" with dp 3, and 0.05 as "5" with dp -1.
  std::string digits;  // no leading zeros; "0" for zero
  int dp = 0;          // position of the decimal point relative to digits
};

// Shortest round-tripping digits when sig < 0 (at single precision when `single`),
// otherwise sig significant digits.
Decimal ToDecimal(double v, int sig, bool single = false) {
  // The 40 spare characters hold the point and exponent, and in shortest mode the digits as well,
  // which for a double are at most 17.
  std::string storage(static_cast<std::size_t>(sig > 0 ? sig : 0) + 40, '\0');
  char* buf = storage.data();
  std::to_chars_result res{};
  if (sig < 0 && single) {
    // Narrowing back to float lets the shortest form be that of a float: 0.1f gives the single
    // digit 1, while the double holding the same value would need many more.
    res = std::to_chars(buf, buf + storage.size(), static_cast<float>(v),
                        std::chars_format::scientific);
  } else if (sig < 0) {
    res = std::to_chars(buf, buf + storage.size(), v, std::chars_format::scientific);
  } else {
    // The library counts digits after the point and sig counts all of them, hence one less.
    res = std::to_chars(buf, buf + storage.size(), v, std::chars_format::scientific,
                        sig > 0 ? sig - 1 : 0);
  }
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  std::size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') d.digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus but no plus, so for "e+02" reading starts after the plus and for
  // "e-05" at the minus.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // Scientific notation has one digit before the point, Decimal has none, so the exponent shifts
  // by one: 1.2345e+02 gives dp 3.
  d.dp = exp + 1;
  if (sig < 0) {
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  }
  if (d.digits == "0" || d.digits.empty()) {
    d.digits = "0";
    d.dp = 1;
  }
  return d;
}

// %e form with `prec` digits after the point (digits padded with zeros as needed).
std::string DecimalE(const Decimal& d, int prec, char e_char) {
  std::string s;
  // Nothing is rounded here: digits beyond prec are simply left out, so the caller must have asked
  // ToDecimal for prec + 1 digits.
  s += d.digits[0];
  if (prec > 0) {
    s += '.';
    for (int i = 1; i <= prec; ++i) {
      auto idx = static_cast<std::size_t>(i);
      s += idx < d.digits.size() ? d.digits[idx] : '0';
    }
  }
  s += e_char;
  int exp = d.digits == "0" ? 0 : d.dp - 1;
  s += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits, as in e+05; a three-digit one is written in full.
  if (exp < 10) s += '0';
  s += std::to_string(exp);
  return s;
}

// %f form with `prec` digits after the point.
std::string DecimalF(const Decimal& d, int prec) {
  std::string s;
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; ++i) {
      auto idx = static_cast<std::size_t>(i);
      // Places beyond the known digits are zeros: "12" with dp 4 gives 1200.
      s += idx < d.digits.size() ? d.digits[idx] : '0';
    }
  } else {
    s += '0';
  }
  if (prec > 0) {
    s += '.';
    for (int i = 0; i < prec; ++i) {
      // Index of the digit for this place, negative while still in the zeros after the point. For
      // "5" with dp -1 and prec 2 it runs -1, 0 and yields 0.05.
      int j = d.dp + i;
      s += (j >= 0 && static_cast<std::size_t>(j) < d.digits.size())
               ? d.digits[static_cast<std::size_t>(j)]
               : '0';
    }
  }
  return s;
}

// %g: shortest digits (prec < 0) or prec significant digits, trailing zeros dropped;
// exponent form when the exponent is below -4 or reaches the precision (6 for shortest).
std::string FormatG(double v, int prec, char e_char, bool single) {
  bool shortest = prec < 0;
  if (prec == 0) prec = 1;
  // Rounding happens before the form is chosen because it can raise the exponent: 9.99 to two
  // digits becomes "10" with dp 2, and is printed as 10.
  Decimal d = ToDecimal(v, shortest ? -1 : prec, single);
  if (!shortest) {
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  }
  int nd = static_cast<int>(d.digits.size());
  int eprec = prec;
  if (shortest) {
    // In shortest form 123456 has exponent 5 and prints plainly, while 1234567 has exponent 6 and
    // prints as 1.234567e+06.
    eprec = 6;
  } else if (eprec > nd && nd >= d.dp) {
    eprec = nd;
  }
  int exp = d.digits == "0" ? 0 : d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    return DecimalE(d, nd - 1, e_char);
  }
  // Just enough decimals to show every digit: "12345" with dp 3 needs two, and "12" with dp 4
  // none.
  return DecimalF(d, nd > d.dp ? nd - d.dp : 0);
}

void AppendFloating(std::string& out, double v, const FormatSpec& spec, bool single) {
  char verb = spec.verb;
  if (verb != 'v' && verb != 'g' && verb != 'G' && verb != 'e' && verb != 'E' && verb != 'f' &&
      verb != 'F') {
    std::string shown;
    // The default spec drops the rejected verb along with its flags, so the value appears in plain
    // form inside the marker.
    AppendFloating(shown, v, FormatSpec{}, single);
    AppendBadVerb(out, spec, shown);
    return;
  }
  std::string body;
  // Reads the sign bit instead of comparing with zero, so negative zero keeps its minus.
  bool neg = std::signbit(v);
  if (std::isnan(v)) {
    // The sign bit of a NaN is not shown, and Pad fills with spaces even under the zero flag,
    // since zeros before "NaN" would make no sense.
    body = SignPlus(spec) ? "+NaN" : (spec.space ? " NaN" : "NaN");
    Pad(out, body, spec);
    return;
  }
  if (std::isinf(v)) {
    // Infinity always shows its sign and never takes zero padding.
    body = neg ? "-Inf" : (spec.space && !SignPlus(spec) ? " Inf" : "+Inf");
    Pad(out, body, spec);
    return;
  }
  if (neg) {
    body += '-';
  } else if (SignPlus(spec)) {
    body += '+';
  } else if (spec.space) {
    body += ' ';
  }
  double mag = std::fabs(v);
  switch (verb) {
    case 'v':
    case 'g':
      body += FormatG(mag, spec.precision, 'e', single);
      break;
    case 'G':
      body += FormatG(mag, spec.precision, 'E', single);
      break;
    case 'e':
    case 'E': {
      int prec = spec.precision >= 0 ? spec.precision : 6;
      // One digit stands before the point, so prec decimals need prec + 1 significant digits.
      body += DecimalE(ToDecimal(mag, prec + 1), prec, verb);
      break;
    }
    default: {
      int prec = spec.precision >= 0 ? spec.precision : 6;
      // The largest double has 309 digits before the point; 330 leaves room for them and the
      // point, with prec added for the decimals.
      std::string buf(static_cast<std::size_t>(prec) + 330, '\0');
      auto res =
          std::to_chars(buf.data(), buf.data() + buf.size(), mag, std::chars_format::fixed, prec);
      body.append(buf.data(), res.ptr);
      break;
    }
  }
  PadNumber(out, body, spec);
}

}  // namespace

void AppendText(std::string& out, std::string_view s, const FormatSpec& spec) {
  switch (spec.verb) {
    case 's':
    case 'v':
      if (spec.outside) {
        std::string safe;
        // Truncation comes before escaping, so the precision counts characters of the original
        // text and cannot cut through an escape. The width then applies to the escaped text.
        AppendOutsideText(safe, TruncateRunes(s, spec.precision));
        Pad(out, safe, spec, spec.zero && !spec.minus ? '0' : ' ');
        return;
      }
      Pad(out, TruncateRunes(s, spec.precision), spec, spec.zero && !spec.minus ? '0' : ' ');
      return;
    case 'q': {
      std::string_view t = TruncateRunes(s, spec.precision);
      if (spec.sharp && CanBackquote(t)) {
        std::string b = "`";
        b += t;
        b += '`';
        Pad(out, b, spec);
      } else {
        Pad(out, QuoteText(t, spec.plus), spec);
      }
      return;
    }
    case 'x':
    case 'X': {
      std::string_view t = s;
      // For hexadecimal the precision counts bytes, not characters, because the output shows
      // bytes.
      if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < t.size()) {
        t = t.substr(0, static_cast<std::size_t>(spec.precision));
      }
      Pad(out, HexText(t, spec, spec.verb == 'x' ? kLowerHex : kUpperHex), spec);
      return;
    }
    default:
      AppendBadVerb(out, spec, s);
  }
}

void AppendBool(std::string& out, bool b, const FormatSpec& spec) {
  if (spec.verb == 'v' || spec.verb == 't') {
    Pad(out, b ? "true" : "false", spec);
  } else {
    AppendBadVerb(out, spec, b ? "true" : "false");
  }
}

void AppendSigned(std::string& out, long long v, const FormatSpec& spec) {
  // Negation is done in unsigned arithmetic: the smallest long long has no positive counterpart,
  // and negating it as a signed number would overflow.
  unsigned long long mag =
      v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  AppendIntegerVerb(out, mag, v < 0, spec);
}

void AppendUnsigned(std::string& out, unsigned long long v, const FormatSpec& spec) {
  AppendIntegerVerb(out, v, false, spec);
}

void AppendFloat(std::string& out, double v, const FormatSpec& spec) {
  AppendFloating(out, v, spec, false);
}

void AppendFloat32(std::string& out, float v, const FormatSpec& spec) {
  AppendFloating(out, static_cast<double>(v), spec, true);
}

void AppendPointer(std::string& out, const void* p, const FormatSpec& spec) {
  auto v = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p));
  switch (spec.verb) {
    case 'p':
    case 'v': {
      // Only %v names a null pointer; %p prints it as the number 0x0.
      if (spec.verb == 'v' && p == nullptr) {
        Pad(out, "<nil>", spec);
        return;
      }
      // For %p the sharp flag removes the prefix, the reverse of what it does for integers.
      std::string body = spec.sharp && spec.verb == 'p' ? "" : "0x";
      std::string hex;
      for (unsigned long long x = v; x != 0; x >>= 4) hex += kLowerHex[x & 0xF];
      if (hex.empty()) hex = "0";
      body.append(hex.rbegin(), hex.rend());
      Pad(out, body, spec);
      return;
    }
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
      AppendInteger(out, v, false, spec);
      return;
    default: {
      std::string shown;
      // Verb p is handled above, so this nested call cannot come back to this branch.
      AppendPointer(shown, p, FormatSpec{.verb = 'p'});
      AppendBadVerb(out, spec, shown);
    }
  }
}

// Marks a verb that does not fit the value while still showing the value: verb z with "5" gives
// %!z(5).
void AppendBadVerb(std::string& out, const FormatSpec& spec, std::string_view shown) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += shown;
  out += ')';
}

void AppendNil(std::string& out, const FormatSpec& spec) {
  if (spec.verb == 'v' || spec.verb == 's') {
    Pad(out, "<nil>", spec);
  } else {
    AppendBadVerb(out, spec, "<nil>");
  }
}

}  // namespace fmt_detail

void AppendFormat(std::string& out, std::string_view fmt, std::span<const FormatArg> args) {
  // The string may already hold earlier text; this mark tells whether this call has written
  // something that a surplus argument must be separated from.
  const std::size_t start = out.size();
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < fmt.size()) {
    std::size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out += fmt.substr(i);
      break;
    }
    out += fmt.substr(i, pct - i);
    i = pct + 1;

    FormatSpec spec;
    // Flags may come in any order and repeat. Zeros are consumed here as a flag, so a width always
    // starts with 1 to 9.
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == '-') {
        spec.minus = true;
      } else if (c == '0') {
        spec.zero = true;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    auto read_number = [&]() {
      int n = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        // Stops growing once it reaches a million, so n stays below ten million and cannot
        // overflow; the remaining digits are still consumed and do not end up as the verb.
        if (n < 1'000'000) n = n * 10 + (fmt[i] - '0');
        ++i;
      }
      return n;
    };
    if (i < fmt.size() && fmt[i] >= '1' && fmt[i] <= '9') spec.width = read_number();
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point without digits means precision zero, not an absent precision.
      spec.precision = read_number();
    }
    // The format ended inside a directive: "50%" comes out as "50%!(NOVERB)".
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Verbs are ASCII; a multi-byte character after % is still taken whole as the verb.
    std::size_t verb_len = 1;
    auto lead = static_cast<unsigned char>(fmt[i]);
    if (lead >= 0xC0) {
      while (i + verb_len < fmt.size() &&
             (static_cast<unsigned char>(fmt[i + verb_len]) & 0xC0) == 0x80) {
        ++verb_len;
      }
    }
    if (verb_len > 1) {
      out += "%!";
      out += fmt.substr(i, verb_len);
      out += '(';
      // The argument is used up even though the verb is unknown, which keeps later directives
      // matched with their own arguments.
      if (next < args.size()) {
        args[next++].Format(out, FormatSpec{});
      } else {
        out += "MISSING";
      }
      out += ')';
      i += verb_len;
      continue;
    }
    spec.verb = fmt[i++];
    // "%%" takes no argument, so this test comes before the check for a missing one.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    args[next++].Format(out, spec);
  }
  // Surplus arguments are appended rather than lost: "done" with the extra argument 3 gives "done
  // 3".
  for (; next < args.size(); ++next) {
    if (out.size() > start) out += ' ';
    args[next].Format(out, FormatSpec{});
  }
}

void AppendOutsideText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Counts bytes written, not bytes read, so a newline costs two and an escaped byte four against
  // the limit.
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Four bytes hold the longest piece, either an escape such as \x7f or a four-byte UTF-8
    // sequence.
    char esc[4];
    std::size_t n = 0;
    switch (c) {
      case '\n':
        esc[n++] = '\\';
        esc[n++] = 'n';
        break;
      case '\r':
        esc[n++] = '\\';
        esc[n++] = 'r';
        break;
      case '\t':
        esc[n++] = '\\';
        esc[n++] = 't';
        break;
      default:
        if (c >= 0x80) {
          // A whole UTF-8 sequence stays as it is; a byte that begins none is escaped, so
          // that the log stays valid text for whatever reads it.
          std::size_t next = i;
          bool valid = false;
          fmt_detail::DecodeRune(s, next, valid);
          if (valid) {
            n = next - i;
            std::memcpy(esc, s.data() + i, n);
            // The loop's own increment then lands on the byte after the sequence.
            i = next - 1;
            break;
          }
        }
        if (c < 0x20 || c >= 0x7f) {
          esc[n++] = '\\';
          esc[n++] = 'x';
          esc[n++] = kHex[c >> 4];
          esc[n++] = kHex[c & 0xf];
        } else {
          esc[n++] = static_cast<char>(c);
        }
    }
    // An escape is never split: the cut falls before it.
    if (written + n > kOutsideTextLimit) {
      // The marker comes on top of the limit and gives the full size in bytes of the text passed
      // in, before escaping.
      out += "...(";
      out += std::to_string(s.size());
      out += " bytes)";
      return;
    }
    out.append(esc, n);
    written += n;
  }
}

void FormatError(std::string& out, const ErrorValue& err, const FormatSpec& spec) {
  if (const auto* own = dynamic_cast<const FormattedError*>(&err)) {
    own->Format(out, spec);
    return;
  }
  // An error is its text whatever the verb, so "%d" of an error still says what went wrong.
  switch (spec.verb) {
    case 'q':
    case 'x':
    case 'X':
      fmt_detail::AppendText(out, err.Error(), spec);
      break;
    default: {
      // Only the verb changes in the copy; width, precision and flags still apply to the error's
      // text.
      FormatSpec text = spec;
      text.verb = 's';
      fmt_detail::AppendText(out, err.Error(), text);
    }
  }
}

}  // namespace zendrels
