#!/usr/bin/env bash
# Every tracked C++ source follows .clang-format. Lists the files that do not and fails;
# `clang-format -i FILE` mends one. Skipped (77) where clang-format or git is missing.
# Usage: format_check.sh <source root>
set -uo pipefail
root=${1:?usage: $0 <source root>}
cd "$root" || exit 1
cf=$(command -v clang-format || command -v clang-format-14 || true)
if [ -z "$cf" ] || ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "format_check: clang-format or a git work tree is missing; skipped"
  exit 77
fi
bad=$(git ls-files -z '*.cpp' '*.h' | xargs -0 -n 50 "$cf" --dry-run 2>&1 |
      sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: .*-Wclang-format-violations.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "not formatted (clang-format -i FILE):"
  echo "$bad"
  exit 1
fi
