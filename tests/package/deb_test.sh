#!/usr/bin/env bash
# The Debian package made from a build tree:
#   deb_test.sh BUILD_DIR lint      lintian finds no error in it; its Installed-Size is its
#                                   payload's; its version is the program's product_version
#   deb_test.sh BUILD_DIR install   it installs, its commands work, the installed README's
#                                   recipe runs (simulator and plugin), and it removes
#                                   cleanly (root only: it changes the system)
# Exits 77 (skipped) with the reason when the test cannot run here.
set -euo pipefail

build=$1
mode=$2
here=$(cd "$(dirname "$0")" && pwd)
skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case "$mode" in
  lint)
    command -v lintian >/dev/null || skip "lintian is not installed (scripts/install-deps installs it)"
    ;;
  install)
    [ "$(id -u)" -eq 0 ] || skip "installing the package needs root; run the suite as root to include it"
    # The package is the machine's, not the build folder's: two suites run side by side
    # (two build folders, or two flavours) take turns, or one removes what the other checks.
    exec 9>/run/lock/zendrels-deb-test.lock
    flock -w 600 9 || fail "another suite held the package test's lock for 10 minutes"
    if dpkg-query -W -f='${Status}' zendrels 2>/dev/null | grep -q 'ok installed'; then
      skip "a zendrels package is installed on this machine already; the test leaves it alone"
    fi
    ;;
  *) fail "usage: $0 BUILD_DIR lint|install" ;;
esac

work=$(mktemp -d /tmp/zr-deb.XXXXXX)
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then dpkg -r zendrels >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack could not make the package"
fi
deb=$(ls "$work"/zendrels_*_*.deb)
echo "package: $(basename "$deb")"

if [ "$mode" = lint ]; then
  lintian --fail-on error "$deb"
  # Installed-Size as dpkg-gencontrol reckons it: each file in KiB rounded up, one for
  # every folder and link.
  dpkg-deb -x "$deb" "$work/tree"
  want=$(cd "$work/tree" && find . -mindepth 1 \( -type f -printf '%s\n' \) -o -printf 'link\n' |
    awk '$1 == "link" { k += 1; next } { k += int(($1 + 1023) / 1024) } END { print k }')
  got=$(dpkg-deb -f "$deb" Installed-Size)
  [ "$got" = "$want" ] || fail "Installed-Size is $got, the payload takes $want KiB"
  # One version: the package's is the program's (run from the unpacked tree where it can).
  program="$work/tree/usr/lib/zendrels/zendrels-plugin"
  if "$program" Version >"$work/version.json" 2>/dev/null; then
    product=$(sed -n 's/.*"product_version":"\([^"]*\)".*/\1/p' "$work/version.json")
    [ "$(dpkg-deb -f "$deb" Version)" = "$product" ] ||
      fail "the package's version $(dpkg-deb -f "$deb" Version) is not the program's product_version $product"
  else
    echo "package: the program does not run here (another architecture); versions not compared"
  fi
  exit 0
fi

# A cross build's package would go into this host's package database without its program
# being able to run; the RPM and tarball tests run that program through qemu-user instead.
arch=$(dpkg-deb -f "$deb" Architecture)
if [ "$arch" != all ] && [ "$arch" != "$(dpkg --print-architecture)" ]; then
  skip "an $arch package is installed on an $arch host only, not on this $(dpkg --print-architecture) one"
fi

# dpkg refuses at once while another package manager holds its lock; wait for that to end.
dpkg_run() {
  local deadline=$((SECONDS + 300)) status
  while :; do
    status=0
    dpkg "$@" >"$work/dpkg.log" 2>&1 || status=$?
    if [ "$status" -eq 0 ] || ! grep -q 'lock' "$work/dpkg.log" || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$work/dpkg.log"
      return "$status"
    fi
    sleep 1
  done
}

export PATH=/usr/sbin:/usr/bin:/sbin:/bin
installed=1
dpkg_run -i "$deb" || fail "dpkg -i failed"

plugin=/usr/lib/zendrels/zendrels-plugin
sample=/usr/share/doc/zendrels/examples/zendrels_agent_plugin_cfg.json
[ -x "$plugin" ] || fail "$plugin is missing"
[ "$(command -v zendrels-plugin)" = /usr/sbin/zendrels-plugin ] || fail "zendrels-plugin is not on PATH"
[ "$(readlink -f /usr/sbin/zendrels-plugin)" = "$plugin" ] || fail "/usr/sbin/zendrels-plugin does not lead to $plugin"
[ -f "$sample" ] || fail "the sample configuration is missing"

mkdir "$work/run"
cd "$work/run"
zendrels-plugin Version >"$work/version.json" || fail "Version exited with status $?"
grep -q '"name":"platform-zendrels-plugin"' "$work/version.json" || fail "Version printed $(cat "$work/version.json")"

status=0
zendrels-plugin CheckConfig "$sample" >"$work/check.json" 2>"$work/check.err" || status=$?
[ "$status" -eq 0 ] || fail "CheckConfig on the sample exited with $status: $(cat "$work/check.err")"
[ "$(tail -n 1 "$work/check.err")" = "configuration ok" ] || fail "CheckConfig said: $(cat "$work/check.err")"
grep -q '"name": "perfProcess"' "$work/check.json" || fail "CheckConfig printed: $(head -c 300 "$work/check.json")"
[ -z "$(ls -A "$work/run")" ] || fail "CheckConfig left files in its working directory: $(ls -A)"
[ "$(ls -A /usr/lib/zendrels | tr '\n' ' ')" = "zendrels-agent-sim zendrels-plugin " ] ||
  fail "files beside the program: $(ls -A /usr/lib/zendrels)"

[ -f /usr/share/man/man8/zendrels-plugin.8.gz ] || fail "the manual page is missing"
if command -v man >/dev/null; then
  MANPAGER=cat man zendrels-plugin 2>/dev/null | grep -q CheckConfig || fail "man zendrels-plugin shows no page"
fi
cd /
bash "$here/try_installed.sh" "" "$work"

dpkg_run -r zendrels || fail "dpkg -r failed"
installed=0
if dpkg-query -W -f='${Status}' zendrels 2>/dev/null | grep -q 'ok installed'; then
  fail "zendrels is still installed"
fi
for p in /usr/lib/zendrels /usr/sbin/zendrels-plugin /usr/share/doc/zendrels \
         /usr/share/man/man8/zendrels-plugin.8.gz; do
  [ ! -e "$p" ] && [ ! -L "$p" ] || fail "$p is left after dpkg -r"
done
echo "package: installed, run and removed"
