#!/usr/bin/env bash
# korvel's main job on a machine without NTP servers: builds korvel, replays
# the sample recording (three real servers, 31 minutes) with a 3 ms phase
# jump and a 2 ppm frequency error of the simulated clock ten minutes in,
# shows how the loop ended and what its frequency correction means, and
# draws the run into build/demo.png (the disturbance a dashed red line).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh demo
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S . -B build "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target korvel korvel-cet
trace=build/demo.trace
# The disturbance: when (seconds in), the oscillator's frequency error
# (seconds per second, positive for a fast clock), the phase jump (seconds).
when=600 freq=2e-6 phase=0.003
./build/korvel --sim-client -s examples/sample-recording.txt -t "$trace" -B "$when,$freq,$phase" \
  | tail -n 1
echo
echo "The loop's last answers (mode, dt, offset, weight -> slew, duration, frequency correction, P, I):"
grep '^PLL ' "$trace" | tail -n 5
# What the frequency correction means, from the run: the loop cancels the
# oscillator error it finds with a rate of the opposite sign, so the
# disturbance asks for -freq; what lies beyond that is the loop's transient,
# whose peak and whose last minutes tell how far it has settled.
echo
awk -v freq="$freq" -v phase="$phase" '
  function abs(x) { return x < 0 ? -x : x }
  $1 == "Now" { t = $2; if (t0 == "") t0 = t; if ($3 == "BUMP" && tb == "") tb = t }
  $1 == "PLL" {
    k++; ft[k] = t; f[k] = $9
    if ($2 == 3) { n++; o = $4 }
    if (tb != "" && (peak == "" || abs($9 + freq) > abs(peak + freq))) { peak = $9; tp = t }
  }
  END {
    want = -freq; last = f[k]; back = k > 6 ? k - 6 : 1
    printf "tracking for %d samples; last offset %.1f us, frequency correction %+.2f ppm\n\n", n, o * 1e6, last * 1e6
    printf "The frequency correction is the rate the loop gives the clock to cancel the oscillator error it has found, so its sign is the opposite of that error: the simulated clock ran %.2f ppm %s from %.0f s on, which needs about %+.2f ppm. ", abs(freq) * 1e6, (freq > 0 ? "fast" : "slow"), tb - t0, want * 1e6
    printf "The loop ends at %+.2f ppm; the extra %+.2f ppm is its transient overshoot. ", last * 1e6, (last - want) * 1e6
    printf "Pulling back the %.1f ms phase jump and the time the clock gained before it caught up, it went as far as %+.2f ppm, %.0f s after the disturbance, ", phase * 1e3, peak * 1e6, tp - tb
    d0 = abs(f[back] - want); d1 = abs(last - want)
    if (d1 < d0)
      printf "and is still settling: %.2f ppm nearer %+.2f ppm over the last %.0f s.\n", (d0 - d1) * 1e6, want * 1e6, ft[k] - ft[back]
    else
      printf "and over the last %.0f s it has come no nearer %+.2f ppm.\n", ft[k] - ft[back], want * 1e6
  }' "$trace" | fold -s -w 78 | sed 's/ *$//'
tools/korvel-plot "$trace" build/demo.png
