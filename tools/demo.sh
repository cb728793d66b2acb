#!/usr/bin/env bash
# korvel's main job on a machine without NTP servers: builds korvel, replays
# the sample recording (three real servers, 31 minutes) with a 3 ms phase
# jump and a 2 ppm frequency error of the simulated clock ten minutes in,
# shows how the loop ended, and draws the run into build/demo.png (the
# disturbance a dashed red line).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh demo
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S . -B build "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target korvel korvel-cet
trace=build/demo.trace
./build/korvel --sim-client -s examples/sample-recording.txt -t "$trace" -B 600,2e-6,0.003 \
  | tail -n 1
echo
echo "The loop's last answers (mode, dt, offset, weight -> slew, duration, frequency correction, P, I):"
grep '^PLL ' "$trace" | tail -n 5
awk '$1 == "PLL" && $2 == 3 { n++; o = $4; f = $9 }
     END { printf "\ntracking for %d samples; last offset %.1f us, frequency correction %.2f ppm (the disturbance was +2 ppm)\n", n, o * 1e6, f * 1e6 }' "$trace"
tools/korvel-plot "$trace" build/demo.png
