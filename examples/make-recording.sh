#!/usr/bin/env bash
# Makes examples/sample-recording.txt: korvel --poll-server for 31 minutes
# against three chronyd servers on loopback, each reached through a delay
# proxy that gives its link a different delay, jitter and delay spikes.
# Needs root (chronyd, port 123) and the chrony package; never touches the
# machine's clock (chronyd -x, without the capability to set it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tools/loopback-chronyd.sh"  # $work, pids, and their cleanup at exit
korvel=${KORVEL:-$here/../build/korvel}
duration=${DURATION:-1860}
out=${OUT:-$here/sample-recording.txt}

i=0
for base in 2 6 15; do
  server=127.0.0.$((40 + i)) front=127.0.0.$((50 + i))
  start_chronyd "$work" $i "$server" $((i + 1))
  python3 "$here/delay-proxy.py" "$front" "$server" "$base" --seed $((i + 7)) &
  pids+=($!)
  i=$((i + 1))
done
sleep 1
"$korvel" --poll-server -d "$duration" -t "$out" 127.0.0.50 127.0.0.51 127.0.0.52
echo "wrote $out ($(wc -l < "$out") lines)"
