#pragma once

namespace zendrels {

// Hands the heap's free pages back to the kernel. glibc returns only the top of the heap by
// itself; the pages of a large structure built and dropped in the middle of it (a package
// list, a full process table) would stay resident until the next cycle needs them again.
// Cheap: it walks the free lists of one arena, a few microseconds for the plugin's heap.
void ReleaseFreeMemory();

// Large blocks (from this size on) always come straight from the kernel and go straight
// back when freed. glibc otherwise raises that threshold each time such a block is freed,
// up to 32 MiB, so that after one large request body every later one lands in a thread's
// heap and stays resident after the burst.
inline constexpr unsigned long kDirectBlockBytes = 256ul << 10;
void KeepLargeBlocksDirect();

// Drops the pages of the program's own read-only segments (code and constants) from this
// process's page tables and asks the kernel to map them back one page at a time: the
// resident set then holds only the code run from now on, not what start-up ran or what
// sits near it. The pages stay in the page cache; bringing one back is a minor fault.
void ReleaseCodePages();

}  // namespace zendrels
