#pragma once
// Registry values and the outcome of comparing a key with its last known state, as the
// agent's data model describes them.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/record.h"
#include "common/base/time.h"

namespace zendrels::model::registry {

struct Value {
  std::string Name;
  std::string Data;
  bool Exist = false;

  friend bool operator==(const Value&, const Value&) = default;
};

struct Data {
  std::string Path;
  bool Exist = false;
  std::optional<Time> Timestamp;  // written as null when absent
  std::vector<Value> Values;
};

}  // namespace zendrels::model::registry

namespace zendrels {

template <>
struct Record<model::registry::Value> {
  static constexpr std::string_view name = "Value";
  using V = model::registry::Value;
  static constexpr auto fields =
      std::make_tuple(Field("Name", &V::Name, "name"), Field("Data", &V::Data, "data", kOmitEmpty),
                      Field("Exist", &V::Exist, "exist"));
};

template <>
struct Record<model::registry::Data> {
  static constexpr std::string_view name = "Data";
  using D = model::registry::Data;
  static constexpr auto fields =
      std::make_tuple(Field("Path", &D::Path, "path"), Field("Exist", &D::Exist, "exist"),
                      Field("Timestamp", &D::Timestamp, "timestamp"),
                      Field("Values", &D::Values, "values", kOmitEmpty));
};

}  // namespace zendrels
