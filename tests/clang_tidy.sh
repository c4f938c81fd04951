#!/usr/bin/env bash
# src/ stays clean under .clang-tidy: runs clang-tidy 16 over the units of a build's
# compile_commands.json that lie under the given folders of the tree (src/ when none is
# given), with the tree's headers they include. Fails on any finding, and when
# clang-tidy 16 is missing (scripts/install-deps installs it). With --shard I/N only every
# Nth unit from the Ith on (in path order): the suite runs N such tests side by side, and
# every unit falls in one of them whatever is added.
# The build's commands are GCC's; clang is given what it can read of them: GCC's
# precompiled header (a format of its own) and GCC-only options go, and so does -Werror,
# as clang's own warnings are not this check's business. GCC's backtrace.h, which clang
# does not search for, is made visible on its own, as CMakeLists.txt does for clang builds.
# ZR_TIDY_JOBS units at once (default 1: the suite runs its shards side by side).
# Usage: clang_tidy.sh <source root> <build folder> [--shard I/N] [folder]...
set -uo pipefail
usage="usage: $0 <source root> <build folder> [--shard I/N] [folder]..."
root=$(cd "${1:?$usage}" && pwd) || exit 1
build=$(cd "${2:?$usage}" && pwd) || exit 1
shift 2
shard=1/1
if [ "${1:-}" = --shard ]; then
  shard=${2:?--shard needs I/N}
  shift 2
fi
tidy=${ZR_CLANG_TIDY:-$(command -v clang-tidy-16 || true)}
if [ -z "$tidy" ]; then
  echo "clang_tidy: clang-tidy-16 is missing; bash scripts/install-deps installs it" >&2
  exit 1
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "clang_tidy: no $build/compile_commands.json (CMAKE_EXPORT_COMPILE_COMMANDS)" >&2
  exit 1
fi
folders=("$@")
[ ${#folders[@]} -eq 0 ] && folders=(src)

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
bt=$(dirname "$(gcc -print-file-name=include/backtrace.h)")
mkdir -p "$work/backtrace"
for h in backtrace.h backtrace-supported.h; do ln -s "$bt/$h" "$work/backtrace/$h"; done

python3 - "$build/compile_commands.json" "$work" "$root" "$shard" "${folders[@]}" <<'EOF' || exit 1
import json, os, shlex, sys
db, work, root, shard, folders = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
index, count = (int(n) for n in shard.split("/"))
if not 1 <= index <= count:
    sys.exit("clang_tidy: no shard " + shard)
under = [os.path.normpath(os.path.join(root, f)) + os.sep for f in folders]
out, files = [], []
for e in json.load(open(db)):
    f = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if f in files or not any(f.startswith(u) for u in under):
        continue
    args = e.get("arguments") or shlex.split(e["command"])
    kept, skip = [], False
    for i, a in enumerate(args):
        if skip:
            skip = False
        elif a == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx"):
            skip = True
        elif a in ("-Winvalid-pch", "-Werror") or a.startswith("--param="):
            pass
        else:
            kept.append(a)
    kept.insert(1, "-isystem" + os.path.join(work, "backtrace"))
    out.append({"directory": e["directory"], "file": f, "arguments": kept})
    files.append(f)
if not files:
    sys.exit("clang_tidy: no unit under " + " ".join(folders) + " in " + db)
mine = sorted(files)[index - 1::count]
json.dump(out, open(os.path.join(work, "compile_commands.json"), "w"))
open(os.path.join(work, "files"), "w").write("".join(f + "\n" for f in mine))
EOF

# The tree's own headers, not the generated ones under a build folder inside it.
filter="^$(printf '%s' "$root" | sed 's/[][\\.*^$+?(){}|]/\\&/g')/(src|tests|bench|fuzz|tools)/"
# One run per unit: a unit that fails to parse shows alone, and units can run side by side.
tr '\n' '\0' <"$work/files" |
  xargs -0 -r -P "${ZR_TIDY_JOBS:-1}" -n 1 "$tidy" -p "$work" --quiet \
    --header-filter="$filter" 2>"$work/stderr"
status=$?
# clang-tidy's stderr is its counts ("N warnings generated."); only other lines matter.
grep -v -e ' warnings\? generated\.$' -e '^Suppressed [0-9]' "$work/stderr" >&2
if [ "$status" -ne 0 ]; then
  echo "clang_tidy: findings above (fix them, or NOLINT(check) with the reason)" >&2
  exit 1
fi
echo "clang_tidy: $(wc -l <"$work/files") units clean (shard $shard)"
