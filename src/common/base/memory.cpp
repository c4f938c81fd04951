#include "common/base/memory.h"

#include <malloc.h>

namespace zendrels {

void ReleaseFreeMemory() {
  ::malloc_trim(0);
}

void KeepLargeBlocksDirect() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kDirectBlockBytes));
}

}  // namespace zendrels
