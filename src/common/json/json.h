#pragma once
// The JSON reader and writer of every record of the system.
//
// Reading: ParseFirst/ParseAll turn text into a `Value`; Decode maps a `Value` onto a
// record or other supported type. Object members are matched to a record's JSON keys
// without regard to letter case (an exact match wins), unknown members are ignored, and
// absent or null members leave the field alone. Members are taken in document order, so
// of two members naming the same field the later one wins. A member of the wrong JSON
// type is an error naming the member; like the decoder the agent side uses, the rest of
// the document is still decoded and the first such error is returned.
//
// Writing: Append/Marshal write compact JSON: records member by member in field order,
// maps with byte-wise ascending keys, <, > and & escaped, invalid UTF-8 as U+FFFD,
// floats in their shortest round-trip form.
//
// Supported types: std::string, bool, integers, float/double, Time (RFC 3339 text),
// std::vector, std::map<std::string, U> (std::unordered_map too), std::optional,
// records described by Record<T> (record.h), `Value` itself, and any type with a
// Codec<T> specialisation. For error messages a Record<T> may carry
// `static constexpr std::string_view name = "Config";`.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/base/errors.h"
#include "common/base/record.h"
#include "common/base/time.h"
#include "common/base/traits.h"

namespace zendrels::json {

// A parsed document; objects keep their members in document order.
using Value = nlohmann::ordered_json;

// Objects and arrays nested deeper than this are refused ("exceeded max depth"): copying
// or writing a Value recurses once per level, and a file must not be able to exhaust a
// thread's stack that way.
inline constexpr std::size_t kMaxDepth = 1000;

// Parses the first JSON value of text; whatever follows it is not looked at.
Result<Value> ParseFirst(std::string_view text);
// Parses text as exactly one JSON value; anything but white space after it is an error.
Result<Value> ParseAll(std::string_view text);

// Customisation point for types with their own JSON form. A specialisation provides
//   static Err Read(const Value& v, T& out, std::string_view where);
//   static void Write(std::string& out, const T& v);
// and optionally
//   static bool Empty(const T& v);              // for kOmitEmpty; never empty without it
//   static constexpr std::string_view name;     // type name in error messages
// Read also receives null members (it decides what null means); `where` names the
// member for messages, e.g. "Config.logLevel". Write must append valid JSON.
template <class T>
struct Codec;

namespace internal {

template <class T>
concept CodecReadable = requires(const Value& v, T& out, std::string_view where) {
  { Codec<T>::Read(v, out, where) } -> std::same_as<Err>;
};
template <class T>
concept CodecWritable = requires(std::string& out, const T& v) {
  Codec<T>::Write(out, v);
};
template <class T>
concept CodecEmpty = requires(const T& v) {
  { Codec<T>::Empty(v) } -> std::convertible_to<bool>;
};
template <class T>
concept CodecNamed = requires {
  std::string_view(Codec<T>::name);
};
template <class T>
concept RecordNamed = Described<T> && requires {
  std::string_view(Record<T>::name);
};

using traits::IsOptional;
using traits::IsSmartPtr;
using traits::MapLike;

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};

template <class T>
concept StringMap =
    MapLike<T> && std::is_convertible_v<const typename T::key_type&, std::string_view>;

// Maps that already iterate in byte-wise key order.
template <class T>
concept HasKeyCompare = requires {
  typename T::key_compare;
};

template <class T>
concept ByteOrderedMap = StringMap<T> && HasKeyCompare<T> &&
    std::same_as<typename T::key_type, std::string> &&
    (std::same_as<typename T::key_compare, std::less<std::string>> ||
     std::same_as<typename T::key_compare, std::less<>>);

template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view> && !std::is_null_pointer_v<T>;

template <class T>
concept List = !Text<T> && !StringMap<T> && !std::is_same_v<T, Value> && requires(const T& l) {
  l.begin();
  l.end();
};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// --- writing helpers (json.cpp) ---

// A JSON string literal: quotes, escapes, <>& and U+2028/9 escaped, bad UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s);
// Shortest round-trip form; `single` formats as a 32-bit float. NaN and Inf give null.
void AppendFloat(std::string& out, double v, bool single);
// A parsed document, compact, members in document order, with the string rules above.
void AppendValue(std::string& out, const Value& v);

template <Integer I>
void AppendInteger(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// --- reading helpers ---

// Where a value sits in the document. Lives on the stack during decoding and becomes
// text only when a message needs it.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // a member key, or the record name at the root
  std::size_t index = kNoIndex;
  static constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);
};

std::string PathText(const Path& p);
// "json: cannot unmarshal <kind> into field <path> of type <type>"
Err TypeError(const Value& v, const Path& where, std::string_view type);
Err TimeError(const Path& where, const Err& cause);
bool EqualFold(std::string_view a, std::string_view b);
Result<Time> ParseTime(const std::string& s);

struct DecodeState {
  Err first;
  void Fail(Err e) {
    if (!first) first = std::move(e);
  }
};

template <class T>
std::string TypeName() {
  if constexpr (CodecNamed<T>) {
    return std::string(Codec<T>::name);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == sizeof(float) ? "float32" : "float64";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "Time";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (StringMap<T>) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (RecordNamed<T>) {
    return std::string(Record<T>::name);
  } else if constexpr (Described<T>) {
    return "object";
  } else {
    return "value";
  }
}

struct JsonKey {
  std::string_view key;
  bool skip;
};

// The JSON keys of a record in field order; kNoJson fields are marked so no member matches.
template <Described T>
constexpr auto JsonKeys() {
  return std::apply(
      [](const auto&... f) {
        return std::array<JsonKey, sizeof...(f)>{JsonKey{f.json, (f.flags & kNoJson) != 0}...};
      },
      Record<T>::fields);
}

inline constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// The field a member name selects: the exact key, else the first key equal but for case.
template <Described T>
std::size_t FindField(std::string_view name) {
  static constexpr auto keys = JsonKeys<T>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].skip && keys[i].key == name) return i;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].skip && EqualFold(keys[i].key, name)) return i;
  }
  return kNoField;
}

template <Described T, class Fn>
void VisitField(std::size_t index, Fn&& fn) {
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((i++ == index ? fn(f) : void()), ...); }, Record<T>::fields);
}

template <class T>
void DecodeInto(const Value& v, T& out, const Path& path, DecodeState& st);

template <Integer I>
void DecodeInteger(const Value& v, I& out, const Path& path, DecodeState& st) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (std::in_range<I>(u)) {
      out = static_cast<I>(u);
      return;
    }
  } else if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if (std::in_range<I>(s)) {
      out = static_cast<I>(s);
      return;
    }
  }
  st.Fail(TypeError(v, path, TypeName<I>()));
}

template <class F>
void DecodeFloat(const Value& v, F& out, const Path& path, DecodeState& st) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && (sizeof(F) == sizeof(double) ||
                             std::abs(d) <= static_cast<double>(std::numeric_limits<F>::max()))) {
      out = static_cast<F>(d);
      return;
    }
  }
  st.Fail(TypeError(v, path, TypeName<F>()));
}

template <Described T>
void DecodeRecord(const Value& v, T& out, const Path& path, DecodeState& st) {
  if (!v.is_object()) {
    st.Fail(TypeError(v, path, TypeName<T>()));
    return;
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& name = it.key();
    const std::size_t index = FindField<T>(name);
    if (index == kNoField) continue;
    VisitField<T>(index, [&](const auto& f) {
      const Path child{&path, f.json};
      DecodeInto(it.value(), out.*(f.member), child, st);
    });
  }
}

template <class T>
void DecodeInto(const Value& v, T& out, const Path& path, DecodeState& st) {
  if constexpr (CodecReadable<T>) {
    if (Err e = Codec<T>::Read(v, out, PathText(path))) st.Fail(std::move(e));
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if (v.is_null()) {
    // null resets what has a null state of its own and leaves everything else alone
    if constexpr (IsOptional<T>::value) {
      out.reset();
    } else if constexpr (IsVector<T>::value || StringMap<T>) {
      out.clear();
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) {
      out = v.get_ref<const std::string&>();
    } else {
      st.Fail(TypeError(v, path, TypeName<T>()));
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else {
      st.Fail(TypeError(v, path, TypeName<T>()));
    }
  } else if constexpr (Integer<T>) {
    DecodeInteger(v, out, path, st);
  } else if constexpr (std::is_floating_point_v<T>) {
    DecodeFloat(v, out, path, st);
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!v.is_string()) {
      st.Fail(TypeError(v, path, TypeName<T>()));
      return;
    }
    auto t = ParseTime(v.get_ref<const std::string&>());
    if (t.ok()) {
      out = t.value;
    } else {
      st.Fail(TimeError(path, t.err));
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    DecodeInto(v, *out, path, st);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) {
      st.Fail(TypeError(v, path, TypeName<T>()));
      return;
    }
    out.clear();
    out.reserve(v.size());
    std::size_t i = 0;
    for (const auto& e : v) {
      const Path child{&path, {}, i++};
      typename T::value_type item{};
      DecodeInto(e, item, child, st);
      out.push_back(std::move(item));
    }
  } else if constexpr (StringMap<T>) {
    if (!v.is_object()) {
      st.Fail(TypeError(v, path, TypeName<T>()));
      return;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const Path child{&path, it.key()};
      typename T::mapped_type item{};
      DecodeInto(it.value(), item, child, st);
      out.insert_or_assign(typename T::key_type(it.key()), std::move(item));
    }
  } else if constexpr (Described<T>) {
    DecodeRecord(v, out, path, st);
  } else {
    static_assert(sizeof(T) == 0,
                  "no JSON reading for this type: specialise Codec<T> or Record<T>");
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (CodecEmpty<T>) {
    return Codec<T>::Empty(v);
  } else if constexpr (CodecWritable<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    return !v;
  } else if constexpr (Text<T>) {
    return std::string_view(v).empty();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}

}  // namespace internal

template <class T>
void Append(std::string& out, const T& v);

namespace internal {

template <Described T>
void AppendRecord(std::string& out, const T& v) {
  out += '{';
  bool first = true;
  ForEachField<T>([&](const auto& f) {
    if (f.flags & kNoJson) return;
    const auto& member = v.*(f.member);
    if ((f.flags & kOmitEmpty) && IsEmpty(member)) return;
    if (!first) out += ',';
    first = false;
    AppendString(out, f.json);
    out += ':';
    Append(out, member);
  });
  out += '}';
}

template <StringMap M>
void AppendMap(std::string& out, const M& m) {
  out += '{';
  bool first = true;
  auto entry = [&](const auto& e) {
    if (!first) out += ',';
    first = false;
    AppendString(out, std::string_view(e.first));
    out += ':';
    Append(out, e.second);
  };
  if constexpr (ByteOrderedMap<M>) {
    for (const auto& e : m) entry(e);
  } else {
    using Entry = const typename M::value_type*;
    std::vector<Entry> sorted;
    sorted.reserve(m.size());
    for (const auto& e : m) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](Entry a, Entry b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    for (Entry e : sorted) entry(*e);
  }
  out += '}';
}

}  // namespace internal

// Appends the JSON form of v to out.
template <class T>
void Append(std::string& out, const T& v) {
  using namespace internal;
  if constexpr (CodecWritable<T>) {
    Codec<T>::Write(out, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    AppendValue(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_null_pointer_v<T>) {
    out += "null";
  } else if constexpr (Text<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        out += "null";
        return;
      }
    }
    AppendString(out, std::string_view(v));
  } else if constexpr (Integer<T>) {
    AppendInteger(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(out, static_cast<double>(v), sizeof(T) == sizeof(float));
  } else if constexpr (std::is_same_v<T, Time>) {
    AppendString(out, v.RFC3339());
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    if (v) {
      Append(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (StringMap<T>) {
    AppendMap(out, v);
  } else if constexpr (List<T>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      Append(out, e);
    }
    out += ']';
  } else if constexpr (Described<T>) {
    AppendRecord(out, v);
  } else {
    static_assert(sizeof(T) == 0,
                  "no JSON writing for this type: specialise Codec<T> or Record<T>");
  }
}

// The compact JSON text of v.
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Append(out, v);
  return out;
}

// Maps a parsed value onto out. Fields the document does not name keep their value, so
// callers pass a zeroed (or defaulted) object. Returns the first mismatch; the rest of
// the document is decoded regardless.
template <class T>
Err Decode(const Value& v, T& out) {
  internal::Path root;
  if constexpr (internal::RecordNamed<T>) root.key = Record<T>::name;
  internal::DecodeState st;
  internal::DecodeInto(v, out, root, st);
  return st.first;
}

// Decodes the first JSON value of text into out; text after that value is ignored.
template <class T>
Err Unmarshal(std::string_view text, T& out) {
  auto parsed = ParseFirst(text);
  if (!parsed.ok()) return parsed.err;
  return Decode(parsed.value, out);
}

// Decodes text, which must hold exactly one JSON value, into out.
template <class T>
Err UnmarshalStrict(std::string_view text, T& out) {
  auto parsed = ParseAll(text);
  if (!parsed.ok()) return parsed.err;
  return Decode(parsed.value, out);
}

}  // namespace zendrels::json
