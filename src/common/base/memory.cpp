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

void KeepLargeBlocksDirect() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): main calls it before the first thread starts.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kDirectBlockBytes));
}

void ReleaseCodePages() {
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) -> int {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        auto down = [page](std::uintptr_t a) { return a & ~(page - 1); };
        auto up = [page](std::uintptr_t a) { return (a + page - 1) & ~(page - 1); };
        // Whether a page holds any part of a writable segment: its written pages are the
        // process's own copies and must never be dropped.
        auto writable = [&](std::uintptr_t pageStart) {
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) continue;
            const std::uintptr_t from = down(info->dlpi_addr + ph.p_vaddr);
            const std::uintptr_t to = up(info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
            if (pageStart >= from && pageStart < to) return true;
          }
          return false;
        };
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
          const std::uintptr_t from = info->dlpi_addr + ph.p_vaddr;
          // The segment's whole pages, the partial ones at its ends too unless they hold
          // writable data, so that its mapping is advised whole.
          std::uintptr_t start = down(from);
          if (writable(start)) start = up(from);
          std::uintptr_t end = up(from + ph.p_memsz);
          if (end > start && writable(end - page)) end = down(from + ph.p_memsz);
          if (end <= start) continue;
          // NOLINTNEXTLINE(performance-no-int-to-ptr): a page bound from the program headers.
          void* at = reinterpret_cast<void*>(start);
          // Without read-around a fault maps the page it needs, not its neighbours.
          ::madvise(at, end - start, MADV_RANDOM);
          ::madvise(at, end - start, MADV_DONTNEED);
        }
        return 1;  // the program itself is the first object; shared libraries are left alone
      },
      nullptr);
}

}  // namespace zendrels
