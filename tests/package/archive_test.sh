#!/usr/bin/env bash
# The RPM and the tarball made from a build tree, checked without touching the system:
#   archive_test.sh BUILD_DIR rpm   installed with rpm into a scratch root (its own database),
#                                   its files in the packages' layout, Version run from there;
#                                   its version is the program's, it is not relocatable, marks
#                                   its licence, and rpmlint finds no error but those of the
#                                   design (packaging/rpmlint.toml)
#   archive_test.sh BUILD_DIR tgz   installed with the documented command into a scratch root
#                                   whose folders exist already (their modes stay), then
#                                   removed by its list of files; Version and CheckConfig
#                                   run from there
# Both run the simulator and the plugin from the installed tree (try_installed.sh).
# A program for another architecture runs through qemu-user. Exits 77 (skipped)
# with the reason when the test cannot run here.
set -euo pipefail

build=$(cd "$1" && pwd)
mode=$2
skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case "$mode" in
  rpm)
    command -v rpm >/dev/null || skip "rpm is not installed (scripts/install-deps installs it)"
    command -v rpmbuild >/dev/null || skip "rpmbuild is not installed (scripts/install-deps installs it)"
    generator=RPM
    ;;
  tgz) generator=TGZ ;;
  *) fail "usage: $0 BUILD_DIR rpm|tgz" ;;
esac

work=$(mktemp -d /tmp/zr-archive.XXXXXX)
trap 'rm -rf "$work"' EXIT

# A package already made by scripts/package is checked as it is; otherwise one is made.
if [ "$mode" = rpm ]; then
  made=$(ls "$build"/zendrels-*.rpm 2>/dev/null | head -n 1 || true)
else
  made=$(ls "$build"/zendrels-*.tar.gz 2>/dev/null | head -n 1 || true)
fi
if [ -z "$made" ]; then
  if ! cpack --config "$build/CPackConfig.cmake" -G "$generator" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    fail "cpack could not make the $generator package"
  fi
  made=$(ls "$work"/out/zendrels-*."$mode" "$work"/out/zendrels-*.tar.gz 2>/dev/null | head -n 1 || true)
fi
[ -n "$made" ] || fail "no $mode package was made"
echo "package: $(basename "$made")"

root="$work/root"
mkdir -p "$root"
here=$(cd "$(dirname "$0")" && pwd)
if [ "$mode" = rpm ]; then
  [ -z "$(rpm -qp --qf '%{PREFIXES}' "$made" | grep -v '(none)')" ] ||
    fail "the RPM is relocatable: $(rpm -qp --qf '%{PREFIXES}' "$made")"
  rpm -qpL "$made" | grep -qx /usr/share/doc/zendrels/copyright || fail "the RPM marks no %license"
  if command -v rpmlint >/dev/null; then
    lint=0
    rpmlint -c "$here/../../packaging/rpmlint.toml" "$made" >"$work/rpmlint.log" 2>&1 || lint=$?
    cat "$work/rpmlint.log"
    if [ "$lint" -ne 0 ] || grep -q ': E: ' "$work/rpmlint.log"; then fail "rpmlint found errors"; fi
  else
    echo "package: rpmlint is not installed (scripts/install-deps installs it); not run"
  fi
  rpm -qip "$made"
  requires=$(rpm -qp --requires "$made" | grep -v '^rpmlib(' || true)
  echo "requires: ${requires:-nothing}"
  rpm --root "$root" --initdb || fail "rpm --initdb failed"
  # --nodeps: the scratch root holds no other package, not even the file system's folders;
  # --ignorearch: an arm64 package is checked here too, its program run through qemu-user.
  rpm --root "$root" -i --nodeps --ignorearch "$made" || fail "rpm -i failed"
  rpm --root "$root" -q zendrels >/dev/null || fail "rpm does not know the installed package"
  listed=$(rpm --root "$root" -ql zendrels)
else
  # A host's folders are the host's: the documented command keeps their modes and owners
  # (their times change as entries are added, as with any package).
  mkdir -p "$root/usr/share/doc" "$root/usr/lib"
  chmod 0750 "$root/usr/share"
  before=$(stat -c '%a %u:%g' "$root/usr/share")
  tar -xzf "$made" -C "$root" --strip-components=1 --no-overwrite-dir ||
    fail "the tarball does not unpack"
  [ "$(stat -c '%a %u:%g' "$root/usr/share")" = "$before" ] ||
    fail "unpacking changed an existing folder: usr/share was $before, is $(stat -c '%a %u:%g' "$root/usr/share")"
  listed=$(tar -tzf "$made")
  if tar -tzf "$made" | grep -q '/usr/share/lintian'; then fail "the tarball carries lintian's notes"; fi
fi
if [ "$mode" = rpm ] && grep -q '^/usr/share/lintian' <<<"$listed"; then
  fail "the RPM carries lintian's notes"
fi

plugin="$root/usr/lib/zendrels/zendrels-plugin"
for f in usr/lib/zendrels/zendrels-plugin usr/share/man/man8/zendrels-plugin.8.gz \
         usr/share/doc/zendrels/examples/zendrels_agent_plugin_cfg.json \
         usr/share/doc/zendrels/README.md.gz usr/share/doc/zendrels/configuration.md.gz \
         usr/share/doc/zendrels/copyright usr/lib/zendrels/zendrels-agent-sim; do
  [ -e "$root/$f" ] || fail "$f is missing; the package holds:
$listed"
done
[ "$(readlink "$root/usr/sbin/zendrels-plugin")" = ../lib/zendrels/zendrels-plugin ] ||
  fail "usr/sbin/zendrels-plugin does not lead to the program"

# A program of another architecture runs through qemu-user: binfmt may start it by itself,
# but a container often lacks binfmt_misc, so qemu is named here.
run=()
if [ "$(readelf -h "$plugin" | sed -n 's/^ *Machine: *//p')" = AArch64 ] && [ "$(uname -m)" != aarch64 ]; then
  command -v qemu-aarch64-static >/dev/null ||
    skip "an arm64 program needs qemu-user here (scripts/install-deps arm64 installs it)"
  run=(qemu-aarch64-static)
fi

mkdir "$work/run"
cd "$work/run"
"${run[@]}" "$plugin" Version >"$work/version.json" || fail "Version exited with status $?"
grep -q '"name":"platform-zendrels-plugin"' "$work/version.json" || fail "Version printed $(cat "$work/version.json")"
status=0
"${run[@]}" "$root/usr/sbin/zendrels-plugin" CheckConfig \
  "$root/usr/share/doc/zendrels/examples/zendrels_agent_plugin_cfg.json" \
  >"$work/check.json" 2>"$work/check.err" || status=$?
[ "$status" -eq 0 ] || fail "CheckConfig on the sample exited with $status: $(cat "$work/check.err")"
[ "$(tail -n 1 "$work/check.err")" = "configuration ok" ] || fail "CheckConfig said: $(cat "$work/check.err")"
# One version: the package's is the program's.
product=$(sed -n 's/.*"product_version":"\([^"]*\)".*/\1/p' "$work/version.json")
if [ "$mode" = rpm ]; then
  packaged=$(rpm -qp --qf '%{VERSION}' "$made")
else
  packaged=$(basename "$made" | sed -n 's/^zendrels-\(.*\)-linux-.*\.tar\.gz$/\1/p')
fi
[ -n "$product" ] && [ "$packaged" = "$product" ] ||
  fail "the package's version $packaged is not the program's product_version $product"
cd /
bash "$here/try_installed.sh" "$root" "$work" "${run[@]}"

if [ "$mode" = tgz ]; then
  # Removed as the installed README says: the files it lists, then its own folders.
  (cd "$root" && xargs -d '\n' -a usr/share/doc/zendrels/files rm -f --) ||
    fail "removing the listed files failed"
  rmdir "$root/usr/share/doc/zendrels/examples" "$root/usr/share/doc/zendrels" "$root/usr/lib/zendrels" ||
    fail "the package's folders are not empty after removing its files"
  left=$(cd "$root" && find . -type f -o -type l)
  [ -z "$left" ] || fail "files left after removal: $left"
  [ "$(stat -c '%a %u:%g' "$root/usr/share")" = "$before" ] || fail "removal changed usr/share"
fi
echo "package: $mode installed and run: $(cat "$work/version.json")"
