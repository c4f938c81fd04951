#pragma once
// One description per record, shared by the printf engine (%v / %+v) and the JSON
// module. A record opts in by specialising `Record<T>`:
//
//   template <> struct zendrels::Record<Foo> {
//     static constexpr auto fields = std::make_tuple(
//         Field("Name", &Foo::Name, "name"),
//         Field("Tags", &Foo::Tags, "tags", kOmitEmpty));
//   };
//
// The first text is the field's own name (printed by %+v), the second its JSON key.

#include <string_view>
#include <tuple>

namespace zendrels {

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,  // JSON writing skips the member when it holds its empty value
  kNoJson = 1u << 1,     // never read from or written to JSON
  // An opt-in member added after the record's printed form was settled: %v and %+v skip it
  // while it holds its empty value, so lines that print the record stay as they were.
  kOmitEmptyInText = 1u << 2,
};

template <class T, class M>
struct FieldDesc {
  using Owner = T;
  using Member = M;
  std::string_view name;
  M T::*member;
  std::string_view json;
  unsigned flags;
};

template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view name, M T::*member, std::string_view json = {},
                                unsigned flags = kNoFlags) {
  return FieldDesc<T, M>{name, member, json.empty() ? name : json, flags};
}

template <class T>
struct Record;  // specialise per record

template <class T>
concept Described = requires {
  Record<T>::fields;
};

// Calls fn(field) for every field of a described record, in order.
template <Described T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, Record<T>::fields);
}

}  // namespace zendrels
