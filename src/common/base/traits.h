#pragma once
// Type tests shared by the printf engine and the JSON module.

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

namespace zendrels::traits {

// Before C++23 nullptr converts to string_view through const char*, so it is ruled out by name.
template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> && !std::is_null_pointer_v<T>;

// Requiring mapped_type keeps sets out.
template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class U>
struct IsSmartPtr<std::shared_ptr<U>> : std::true_type {
  using element_type = U;
};
template <class U, class D>
struct IsSmartPtr<std::unique_ptr<U, D>> : std::true_type {
  using element_type = U;
};

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

}  // namespace zendrels::traits
