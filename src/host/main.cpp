#include <malloc.h>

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
  mallopt(M_ARENA_MAX, 1);
  return zendrels::host::RunPlugin(argc, argv);
}
