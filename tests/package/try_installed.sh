#!/usr/bin/env bash
# The installed README's recipe, on an installed tree: the simulator shipped beside the
# plugin serves the agent's sockets, the plugin starts against it with the sample
# configuration, answers a WMI request and shuts down when asked; an event arrives.
#   try_installed.sh ROOT WORK [RUNNER...]   ROOT: where the package's usr/ lies ("" for /)
# RUNNER (qemu-user for a foreign program) is put in front of each program.
set -euo pipefail

root=$1
work=$2
shift 2
run=("$@")
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/try/sim.out" ] && sed 's/^/  sim: /' "$work/try/sim.out" | tail -n 20 >&2
  [ -f "$work/try/plugin.log" ] && tail -n 20 "$work/try/plugin.log" | sed 's/^/  log: /' >&2
  exit 1
}

plugin="$root/usr/lib/zendrels/zendrels-plugin"
sim="$root/usr/lib/zendrels/zendrels-agent-sim"
[ -x "$sim" ] || fail "the simulator is not installed at usr/lib/zendrels/zendrels-agent-sim"
dir="$work/try"
mkdir -p "$dir"
cp "$root/usr/share/doc/zendrels/examples/zendrels_agent_plugin_cfg.json" "$dir/cfg.json"

sim_pid=""
plugin_pid=""
stop_all() {
  for p in $plugin_pid $sim_pid; do kill -INT "$p" 2>/dev/null || true; done
  for p in $plugin_pid $sim_pid; do wait "$p" 2>/dev/null || true; done
}
trap stop_all EXIT

# Waits up to 30 s for a condition, looking ten times a second.
wait_for() {
  local deadline=$((SECONDS + 30))
  until eval "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

"${run[@]}" "$sim" serve --dir "$dir" >"$dir/sim.out" 2>&1 &
sim_pid=$!
wait_for '[ -S "$dir/p2a.sock" ] && [ -S "$dir/logger.sock" ]' || fail "the simulator made no sockets"

(cd "$dir" && exec "${run[@]}" "$plugin" "$dir/cfg.json" "$dir/plugin.log" "$dir/a2p.sock" \
  "$dir/p2a.sock" "$dir/logger.sock") >"$dir/plugin.out" 2>&1 &
plugin_pid=$!
wait_for '[ -S "$dir/a2p.sock" ]' || fail "the plugin does not listen: $(cat "$dir/plugin.out")"

"${run[@]}" "$sim" wmi --socket "$dir/a2p.sock" >"$dir/wmi.out" 2>&1 ||
  fail "the WMI request failed: $(cat "$dir/wmi.out")"
# The sample's cold starts come 3 seconds after the watchers start.
wait_for 'grep -q "coldstart" "$dir/sim.out"' || fail "no event reached the simulator"
"${run[@]}" "$sim" shutdown --socket "$dir/a2p.sock" >"$dir/shutdown.out" 2>&1 ||
  fail "the shutdown request failed: $(cat "$dir/shutdown.out")"
status=0
wait "$plugin_pid" || status=$?
plugin_pid=""
[ "$status" -eq 0 ] || fail "the plugin exited with $status after shutdown"
echo "package: the simulator and the plugin ran from the installed tree"
