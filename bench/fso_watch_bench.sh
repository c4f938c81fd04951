#!/usr/bin/env bash
# Runs the live file-system watcher benchmark next to inotifywait. inotifywait is needed by
# this benchmark only, so it is installed here (Debian package inotify-tools), not by
# scripts/install-deps.
#   bench/fso_watch_bench.sh [BUILD_DIR]     (default: build)
set -euo pipefail
BUILD="${1:-build}"
if ! command -v inotifywait >/dev/null; then
  echo "fso_watch_bench: inotifywait not found; installing the Debian package inotify-tools"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq --no-install-recommends inotify-tools >/dev/null
fi
cmake --build "$BUILD" -j2 --target fso_watch_bench zendrels-plugin >/dev/null
exec "$BUILD/bench/fso_watch_bench" "$BUILD/src/host/zendrels-plugin"
