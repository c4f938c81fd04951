#include "common/base/memory.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace zendrels {

void ReleaseFreeMemory() {
  ::malloc_trim(0);
}

void ReleaseCodePages() {
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) -> int {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          // Never a writable segment: its written pages are the process's own copies.
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
          const std::uintptr_t from = info->dlpi_addr + ph.p_vaddr;
          // Whole pages of the segment only, so no page of a neighbour is touched.
          const std::uintptr_t start = (from + page - 1) & ~(page - 1);
          const std::uintptr_t end = (from + ph.p_memsz) & ~(page - 1);
          if (end <= start) continue;
          void* at = reinterpret_cast<void*>(start);
          // Without read-around a fault maps the one page it needs, not its neighbours.
          ::madvise(at, end - start, MADV_RANDOM);
          ::madvise(at, end - start, MADV_DONTNEED);
        }
        return 1;  // the program itself is the first object; shared libraries are left alone
      },
      nullptr);
}

}  // namespace zendrels
