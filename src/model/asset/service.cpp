#include "model/asset/service.h"

namespace zendrels::asset {

// Defaulted here so that the twelve-member comparison is compiled once.
bool Service::operator==(const Service& other) const = default;

}  // namespace zendrels::asset
