/*
 * Trims the glibc heap with a pad of 0, keeping minimal slack.
 */
#include "common/base/memory.h"

#include <malloc.h>

namespace zendrels {

void ReleaseFreeMemory() {
  ::malloc_trim(0);
}

}  // namespace zendrels
