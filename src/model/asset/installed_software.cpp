#include "model/asset/installed_software.h"

namespace zendrels::asset {

// Defaulted here so that the twelve-field comparison is compiled once.
bool InstalledSoftware::operator==(const InstalledSoftware& other) const = default;

}  // namespace zendrels::asset
