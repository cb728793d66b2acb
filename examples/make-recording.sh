#!/usr/bin/env bash
# Makes examples/sample-recording.txt: korvel --poll-server for 31 minutes
# against three chronyd servers on loopback, each reached through a delay
# proxy that gives its link a different delay, jitter and delay spikes.
# Needs root (chronyd, port 123) and the chrony package; never touches the
# machine's clock (chronyd -x, without the capability to set it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
korvel=${KORVEL:-$here/../build/korvel}
duration=${DURATION:-1860}
out=${OUT:-$here/sample-recording.txt}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$work"/*/chronyd.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

i=0
for base in 2 6 15; do
  server=127.0.0.$((40 + i)) front=127.0.0.$((50 + i))
  dir=$work/s$i
  mkdir "$dir"; chown _chrony:_chrony "$dir"; chmod 750 "$dir"
  cat > "$dir/chronyd.conf" <<CONF
bindaddress $server
port 123
allow 127.0.0.0/8
local stratum $((i + 1))
cmdport 0
bindcmdaddress $dir/chronyd.sock
pidfile $dir/chronyd.pid
driftfile $dir/chronyd.drift
CONF
  setpriv --bounding-set -sys_time -- chronyd -x -u _chrony -f "$dir/chronyd.conf" -l "$dir/chronyd.log"
  python3 "$here/delay-proxy.py" "$front" "$server" "$base" --seed $((i + 7)) &
  pids+=($!)
  i=$((i + 1))
done
sleep 1
"$korvel" --poll-server -d "$duration" -t "$out" 127.0.0.50 127.0.0.51 127.0.0.52
echo "wrote $out ($(wc -l < "$out") lines)"
