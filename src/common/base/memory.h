#pragma once

namespace zendrels {

// Hands the heap's free pages back to the kernel. glibc returns only the top of the heap by
// itself; the pages of a large structure built and dropped in the middle of it (a package
// list, a full process table) would stay resident until the next cycle needs them again.
// Cheap: it walks the free lists of one arena, a few microseconds for the plugin's heap.
void ReleaseFreeMemory();

}  // namespace zendrels
