#pragma once
// The one printf engine of the system. Verbs in use: %s %d %v %+v %q %p %.1f %%.
//
//   %v   a value in its default form: records as {a b}, lists as [a b], maps as
//        map[k:v] with sorted keys, errors as their text, pointers to records as &{...}
//   %+v  the same with "Name:" before each record field; an Exception's long form
//   %q   a double-quoted, escaped text
//   %p   an address as 0x...
//
// Arguments beyond the placeholders are appended in their %v form, separated by a blank.
// Types opt in by specialising `Formatter<T>` or, for records, `Record<T>` (record.h).

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/base/errors.h"
#include "common/base/record.h"
#include "common/base/traits.h"

namespace zendrels {

struct FormatSpec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool sharp = false;  // '#'
  bool minus = false;  // '-'
  bool zero = false;   // '0'
  bool space = false;  // ' '
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  // The value came from outside the process (see Outside): texts in it are escaped and
  // cut as OutsideText does.
  bool outside = false;
};

// Specialise with: static void Format(std::string& out, const T& v, const FormatSpec& spec);
template <class T>
struct Formatter;

// An error that prints in a way of its own (a coded error with its call stack) derives from
// this beside ErrorValue. Any other error prints as its text, whatever the verb.
class FormattedError {
 public:
  virtual ~FormattedError() = default;
  virtual void Format(std::string& out, const FormatSpec& spec) const = 0;
};

// Prints an error as every verb of the engine does.
void FormatError(std::string& out, const ErrorValue& err, const FormatSpec& spec);

namespace fmt_detail {

void AppendText(std::string& out, std::string_view s, const FormatSpec& spec);
void AppendBool(std::string& out, bool b, const FormatSpec& spec);
void AppendSigned(std::string& out, long long v, const FormatSpec& spec);
void AppendUnsigned(std::string& out, unsigned long long v, const FormatSpec& spec);
void AppendFloat(std::string& out, double v, const FormatSpec& spec);
// Same, with the shortest forms taken at single precision (0.1f prints as 0.1).
void AppendFloat32(std::string& out, float v, const FormatSpec& spec);
void AppendPointer(std::string& out, const void* p, const FormatSpec& spec);
// Go-style complaint for a verb that does not fit the value: %!d(text)
void AppendBadVerb(std::string& out, const FormatSpec& spec, std::string_view shown);
void AppendNil(std::string& out, const FormatSpec& spec);

template <class T>
concept HasFormatter = requires(std::string& out, const T& v, const FormatSpec& s) {
  Formatter<T>::Format(out, v, s);
};

using traits::IsOptional;
using traits::IsSmartPtr;
using traits::MapLike;
using traits::TextLike;

template <class T>
concept ListLike = !TextLike<T> && !MapLike<T> && requires(const T& l) {
  l.begin();
  l.end();
};

}  // namespace fmt_detail

template <class T>
void FormatValue(std::string& out, const T& v, const FormatSpec& spec);

namespace fmt_detail {

template <class T>
void FormatRecord(std::string& out, const T& v, const FormatSpec& spec) {
  if (spec.verb != 'v' && spec.verb != 's' && spec.verb != 'd') {
    std::string shown;
    FormatRecord(shown, v, FormatSpec{});
    AppendBadVerb(out, spec, shown);
    return;
  }
  out += '{';
  bool first = true;
  ForEachField<T>([&](const auto& f) {
    using M = std::remove_cvref_t<decltype(v.*(f.member))>;
    if constexpr (std::is_arithmetic_v<M> || std::is_same_v<M, std::string>) {
      if ((f.flags & kOmitEmptyInText) != 0 && v.*(f.member) == M{}) return;
    }
    if (!first) out += ' ';
    first = false;
    if (spec.plus) {
      out += f.name;
      out += ':';
    }
    FormatValue(out, v.*(f.member), spec);
  });
  out += '}';
}

template <class T>
void FormatPointee(std::string& out, const T* p, const FormatSpec& spec) {
  if (spec.verb == 'p') {
    AppendPointer(out, p, spec);
  } else if (p == nullptr) {
    AppendNil(out, spec);
  } else if constexpr (std::is_base_of_v<ErrorValue, T>) {
    FormatError(out, *p, spec);
  } else if constexpr (Described<T>) {
    out += '&';
    FormatRecord(out, *p, spec);
  } else if constexpr (HasFormatter<T>) {
    Formatter<T>::Format(out, *p, spec);
  } else {
    AppendPointer(out, p, spec);
  }
}

}  // namespace fmt_detail

template <class T>
void FormatValue(std::string& out, const T& v, const FormatSpec& spec) {
  using namespace fmt_detail;
  if constexpr (HasFormatter<T>) {
    Formatter<T>::Format(out, v, spec);
  } else if constexpr (std::is_same_v<T, bool>) {
    AppendBool(out, v, spec);
  } else if constexpr (std::is_pointer_v<T> && !TextLike<T>) {
    FormatPointee(out, v, spec);
  } else if constexpr (TextLike<T>) {
    AppendText(out, std::string_view(v), spec);
  } else if constexpr (std::is_enum_v<T>) {
    AppendSigned(out, static_cast<long long>(v), spec);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    AppendSigned(out, static_cast<long long>(v), spec);
  } else if constexpr (std::is_integral_v<T>) {
    AppendUnsigned(out, static_cast<unsigned long long>(v), spec);
  } else if constexpr (std::is_same_v<T, float>) {
    AppendFloat32(out, v, spec);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(out, static_cast<double>(v), spec);
  } else if constexpr (std::is_null_pointer_v<T>) {
    AppendNil(out, spec);
  } else if constexpr (IsSmartPtr<T>::value) {
    FormatPointee(out, v.get(), spec);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      FormatValue(out, *v, spec);
    } else {
      AppendNil(out, spec);
    }
  } else if constexpr (MapLike<T>) {
    using Entry = const typename T::value_type*;
    std::vector<Entry> entries;
    entries.reserve(v.size());
    for (const auto& e : v) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](Entry a, Entry b) { return a->first < b->first; });
    out += "map[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) out += ' ';
      FormatValue(out, entries[i]->first, spec);
      out += ':';
      FormatValue(out, entries[i]->second, spec);
    }
    out += ']';
  } else if constexpr (ListLike<T>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, e, spec);
    }
    out += ']';
  } else if constexpr (Described<T>) {
    FormatRecord(out, v, spec);
  } else {
    static_assert(sizeof(T) == 0,
                  "no formatting for this type: specialise Formatter<T> or Record<T>");
  }
}

// Texts from outside the process (request bodies, paths, process names, command output)
// are written into log lines by this rule, so that they can neither forge a line nor
// flood the log: line feed, carriage return and tab become \n, \r and \t, every other
// control character \xNN (no quotes around the whole), and a text longer than this many
// bytes once escaped is cut there and followed by its full length, "...(N bytes)".
inline constexpr std::size_t kOutsideTextLimit = 4096;
void AppendOutsideText(std::string& out, std::string_view s);

template <class T>
struct OutsideValue {
  const T& value;
};

// Marks a format argument as outside data: every text within it (a record's fields, a
// list's elements, an error's text) is written by AppendOutsideText. The plugin's own
// format text is not touched.
template <class T>
OutsideValue<T> Outside(const T& value) {
  return OutsideValue<T>{value};
}

template <class T>
struct Formatter<OutsideValue<T>> {
  static void Format(std::string& out, const OutsideValue<T>& v, const FormatSpec& spec) {
    FormatSpec marked = spec;
    marked.outside = true;
    FormatValue(out, v.value, marked);
  }
};

// A type-erased reference to one argument; lives only as long as the call it is made for.
class FormatArg {
 public:
  template <class T>
  FormatArg(const T& v)  // NOLINT(google-explicit-constructor)
      : ptr_(&v), fn_([](std::string& out, const void* p, const FormatSpec& s) {
          FormatValue(out, *static_cast<const T*>(p), s);
        }) {}

  void Format(std::string& out, const FormatSpec& spec) const { fn_(out, ptr_, spec); }

 private:
  const void* ptr_;
  void (*fn_)(std::string&, const void*, const FormatSpec&);
};

// Appends fmt filled with args to out.
void AppendFormat(std::string& out, std::string_view fmt, std::span<const FormatArg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    AppendFormat(out, fmt, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    AppendFormat(out, fmt, list);
  }
  return out;
}

// An error whose text is fmt filled with args.
template <class... A>
Err Errorf(std::string_view fmt, const A&... args) {
  return MakeError(Sprintf(fmt, args...));
}

}  // namespace zendrels
