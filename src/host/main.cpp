#include <malloc.h>

#include "host/startup.h"

int main(int argc, char** argv) {
  // glibc gives threads arenas of their own, and each arena keeps the pages it once
  // grew to. The watchers' threads each parse a large listing now and then (the package
  // list alone is hundreds of kilobytes), which left every arena holding that much for
  // good; the plugin allocates too little for arena contention to matter, so one arena
  // serves all threads and returns what is freed.
  mallopt(M_ARENA_MAX, 1);
  // A full process table and its encoded report are megabytes for a moment every period.
  // glibc would raise its mapping threshold to the size of the first such buffer freed and
  // carve the next ones from the heap, where they stay resident; a fixed threshold keeps
  // every large buffer a mapping of its own, returned the moment it is freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return zendrels::host::RunPlugin(argc, argv);
}
