#pragma once

#include "common/json/json.h"
#include "events/watcher.h"

namespace zendrels::events::process {

// The JSON body of a queued event; null when it does not parse.
inline json::Value Body(const EventMetadata& md) {
  auto v = json::ParseAll(md.EventDataBytes);
  return v.ok() ? v.value : json::Value();
}

}  // namespace zendrels::events::process
