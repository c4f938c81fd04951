/*
 * Supplies a differ that keeps no state and a table of comparers that test one attribute of two
 * entries for equality. The differ and the table are function-local statics, built once on first
 * use even when several threads call, and handed out by reference.
 */
#include "events/fso/differ.h"

namespace zendrels::events::fso {
namespace {

using model::filesystem::Attributes;
using model::filesystem::Entry;

const Attributes& AttrsOf(const Entry& e) {
  // Static because a reference to it is returned; a local object would be gone by the time the
  // comparer reads it.
  static const Attributes kNone;
  return e.Attributes ? *e.Attributes : kNone;
}

template <class M>
AttrComparer Same(M Attributes::*member) {
  return
      [member](const Entry& a, const Entry& b) { return AttrsOf(a).*member == AttrsOf(b).*member; };
}

}  // namespace

Err FSODiff::ColdStart(const std::string&) {
  return nullptr;
}

// The answer ignores both arguments, so attribute names are not checked against AttributeComparers
// here.
Result<bool> FSODiff::IsChangedByAttrs(const std::string&, const std::vector<std::string>&) {
  return true;
}

void FSODiff::ReInitEntryByMap() {}

void FSODiff::RemoveEntryByPath(const std::string&) {}

FSODiff& ProcessFSODiff() {
  static FSODiff diff;
  return diff;
}

const std::map<std::string, AttrComparer>& AttributeComparers() {
  // std::optional<Time> compares equal only when both are absent or both hold the same
  // instant, which is exactly the rule for times.
  static const std::map<std::string, AttrComparer> kComparers = {
      {"productVersion", Same(&Attributes::ProductVersion)},
      {"fileVersion", Same(&Attributes::FileVersion)},
      {"size", Same(&Attributes::SizeInBytes)},
      {"lastAccessed", Same(&Attributes::LastAccessed)},
      {"lastModified", Same(&Attributes::LastModified)},
      {"created", Same(&Attributes::Created)},
  };
  return kComparers;
}

}  // namespace zendrels::events::fso
