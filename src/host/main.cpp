#include <malloc.h>

#include "common/base/memory.h"
#include "host/kernel_fallbacks.h"
#include "host/startup.h"

int main(int argc, char** argv) {
  // Before the first thread: a filter holds for the threads started after it.
  zendrels::host::InstallClone3Fallback();
  // glibc gives threads arenas of their own, and each arena keeps the pages it once
  // grew to. The watchers' threads each parse a large listing now and then (the package
  // list alone is hundreds of kilobytes), which left every arena holding that much for
  // good; the plugin allocates too little for arena contention to matter, so one arena
  // serves all threads and returns what is freed.
  mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): before the first thread
  // A full process table and its encoded report are megabytes for a moment every period.
  // glibc would raise its mapping threshold to the size of the first such buffer freed and
  // carve the next ones from the heap, where they stay resident; a fixed threshold keeps
  // every large buffer a mapping of its own, returned the moment it is freed.
  zendrels::KeepLargeBlocksDirect();
  return zendrels::host::RunPlugin(argc, argv);
}
