#pragma once
// The file-system entry differ: remembers the last seen state of watched objects and
// tells whether chosen attributes changed. On this platform it remembers nothing and
// reports every object as changed, which keeps consumers sending rather than silently
// dropping events.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "model/filesystem/entry.h"

namespace zendrels::events::fso {

class FSODiffer {
 public:
  virtual ~FSODiffer() = default;
  virtual Err ColdStart(const std::string& path) = 0;
  virtual Result<bool> IsChangedByAttrs(const std::string& path,
                                        const std::vector<std::string>& attrs) = 0;
  virtual void ReInitEntryByMap() = 0;
  virtual void RemoveEntryByPath(const std::string& path) = 0;
};

class FSODiff final : public FSODiffer {
 public:
  Err ColdStart(const std::string& path) override;
  Result<bool> IsChangedByAttrs(const std::string& path,
                                const std::vector<std::string>& attrs) override;
  void ReInitEntryByMap() override;
  void RemoveEntryByPath(const std::string& path) override;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::map<std::string, model::filesystem::Entry> entryBy;
  std::mutex mu_;
};

// The process's one differ, made on first use; start-up touches it.
FSODiff& ProcessFSODiff();

// True when the attribute is unchanged between the two entries. An entry without
// attributes compares as one with all attributes empty.
using AttrComparer =
    std::function<bool(const model::filesystem::Entry&, const model::filesystem::Entry&)>;

// Attribute name ("size", "lastModified", ...) to its comparer; the names the differ
// accepts.
const std::map<std::string, AttrComparer>& AttributeComparers();

}  // namespace zendrels::events::fso
