#!/usr/bin/env bash
# How often korvel-lab tune's verdict is right: on many kinds of synthetic
# network, each with its battery, RUNS tunes (5 by default) of recordings
# drawn with seeds of their own; every recommendation is then judged on
# TRUTH fresh draws of the same network (100 by default, network and
# oscillator seeds that no tune saw), paired with the defaults on each, by
# tune's own objective: the geometric mean over the conditions of the
# paired ratios of the 95th percentile from the tune's settling time (the
# recommendation's true ratio), and the whole-run limits checked on the
# fresh draws as tune checks them on a half (each condition's
# 90th-percentile draw of the times within 1 ms and 100 us and of the RMS
# and max from tracking, at most 1.25x the defaults', the times also 60 s
# more at most 64 s polls; within 1 ms from the settling time where the
# defaults are, without -B). A setting truly gains 10 % when its true
# ratio is at most 0.9 and it keeps every limit; one that breaks a limit
# on the fresh draws has no true gain. Per network: the runs, the
# recommendations, those with a true gain of 10 % or more, those with
# less, those with none (a true ratio of 1 or more, or a limit broken),
# with VERDICTS those kept whose best truly gains 10 % (missed); beside
# them the same by the 95th percentile alone (the limits not looked at),
# and the true ratios ("!" for a limit broken); first the true ratio of a
# known setting. A network where the known setting or some run's
# recommendation or best truly gains 10 % has a better setting; the last
# lines sum, by the objective with the limits and by the 95th percentile
# alone, over those, how often tune found one, and over all, how often it
# recommended a setting with no gain. The truth must scatter far less than
# tune's own held-out check: a limit is a 90th-percentile draw, which on 20
# draws is the 18th of 20 (for a maximum from tracking at 10 ms of jitter
# 5.9 ms on one set of 20, 7.5 ms on 60), and every run of a network is
# judged on the same draws, so that one unlucky set of defaults' draws
# fails every run alike. The defaults' figures on the fresh draws are
# evaluated once a network. JOBS evaluations at a time (4);
# NETWORKS a subset of the list by number ("1-5", "1,3,7-9"; all by
# default); FIRST the number of the first run (1), so that a later study
# adds runs with fresh recording seeds; HOURS each recording's length at
# polls of 64 s or less instead of the list's (scaled with a longer
# period). With VERDICTS=FILE, the best setting of every run is judged on
# the fresh draws too, also when tune kept the defaults (so that a missed
# gain shows, and counts as a better setting), and FILE gets one line per
# run: the network, the run, tune's verdict, the held-out seeds it rests
# on and its held-out geometric mean, the best's true ratio, the worst
# condition's true ratio, the outcome by the objective with the limits
# (found, small, false; missed or kept) and by the 95th percentile alone,
# the limits on the fresh draws ("ok", or the first missed: figure, the
# setting's value as a ratio to the defaults', in s or us where theirs is
# 0, or "never", @condition, and +N for the other misses) and the best
# setting, and a line for the known setting. KNOWN replaces the list's
# known setting; with RUNS=0 only it is judged.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../build}
runs=${RUNS:-5}
truth=${TRUTH:-100}
jobs=${JOBS:-4}
first=${FIRST:-1}
subset=${NETWORKS:-}
verdicts=${VERDICTS:-}
[ -z "$verdicts" ] || printf '%2s %3s %-7s %5s %7s %7s %-22s %-7s %-7s %-30s %s\n' '#' run verdict \
  seeds heldout true "worst condition" outcome "p95" "limits on the fresh draws" "best setting" \
  >"$verdicts"
L=$build/korvel-lab
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A network: NAME|BATTERY|HOURS|KNOWN|synth options. Each recording is
# HOURS long at a period of 64 s or less (as many polls at a longer one),
# its halves half that; the figures begin at half a half, at most an hour
# in (as many polls), as tune takes them. KNOWN is a setting to judge on
# the fresh draws as well ("-": none): one expected to gain on that
# network, which shows whether the network has a better setting at all.
# The first five are the kinds of network where tune was first found
# wanting; the rest vary one thing at a time.
networks=(
  "jitter 1-5 ms, exponential|default|4|pll_std_p_limit=0.01 ntp_filter_average=60|-n 4 --delay 0.002 --jitter 1e-3,2e-3,3e-3,5e-3"
  "polls every 1024 s|default|4|pll_std_p_limit=0.1|-n 4 --period 1024 --jitter 100e-6"
  "heavy-tailed delay, spikes|default|4|ntp_filter_threshold=1|-n 3 --jitter 300e-6 --shape 0.3 --spike-out 0.05 --spike-back 0.05 --spike-size 0.02"
  "wandering oscillator|wander|4|pll_std_p_limit=0.1|-n 3 --jitter 100e-6"
  "asymmetric paths|default|4|-|-n 4 --asym 0.002,-0.001,0.0005,0 --jitter 200e-6"
  "one server, stable clock|stable|4|pll_std_p_init=0.001 pll_std_i_init=1000|-n 1 --jitter 100e-6"
  "two servers, stable and cold|cold|8|pll_std_capture_time=179 pll_std_stiffen_rate=0.999242 pll_std_p_limit=0.015 ntp_filter_average=9.94 ntp_filter_threshold=1.06|-n 2 --jitter 100e-6"
  "two servers, mild cold start|mild|8|-|-n 2 --jitter 100e-6"
  "one server, default battery|default|4|-|-n 1 --jitter 100e-6"
  "three spiky, default battery|default|4|-|-n 3 --delay 0.001,0.003,0.0075 --jitter 100e-6,300e-6,750e-6 --spike-out 0.05 --spike-size 0.02"
  "eight servers, 200 us|short|4|-|-n 8 --jitter 200e-6"
  "one server 1 ms, stable clock|stable|4|pll_std_p_init=0.001 pll_std_i_init=1000|-n 1 --jitter 1e-3"
  "two servers 2 ms|short|4|pll_std_p_limit=0.01|-n 2 --jitter 2e-3"
  "one server 20 us|short|4|-|-n 1 --jitter 20e-6"
  "three, gamma 4, 1 ms|short|4|pll_std_p_limit=0.01|-n 3 --jitter 1e-3 --shape 4"
  "three 10 ms|short|4|pll_std_p_limit=0.005 ntp_filter_average=100|-n 3 --jitter 10e-3"
  "rare 100 ms spikes|short|4|-|-n 3 --jitter 100e-6 --spike-out 0.01 --spike-back 0.01 --spike-size 0.1"
  "spikes one in five|short|4|ntp_filter_threshold=1|-n 3 --jitter 200e-6 --spike-out 0.2 --spike-size 0.01"
  "one server, return spikes|stable|4|pll_std_p_init=0.001 pll_std_i_init=1000|-n 1 --jitter 100e-6 --spike-back 0.1 --spike-size 0.02"
  "all paths 1 ms asymmetric|short|4|-|-n 3 --asym 0.001"
  "one of three 4 ms asymmetric|short|4|-|-n 3 --delay 0.003 --asym 0.004,0 --jitter 200e-6"
  "loss 30 %|short|4|-|-n 3 --jitter 200e-6 --loss 0.3"
  "one server 1 ms, loss 50 %|stable|4|pll_std_p_init=0.001 pll_std_i_init=1000|-n 1 --jitter 1e-3 --loss 0.5"
  "oscillator 100 ppm off|bigfreq|4|-|-n 2 --jitter 100e-6"
  "strong wander|strongwander|4|pll_std_p_limit=0.1|-n 2 --jitter 100e-6"
  "daily term 5 ppm|daily|4|pll_std_p_limit=0.1|-n 2 --jitter 100e-6"
  "cold start, 1 ms jitter|cold|4|-|-n 2 --jitter 1e-3"
  "polls every 256 s|short|4|pll_std_p_limit=0.1|-n 3 --period 256 --jitter 100e-6"
  "polls every 16 s|short|4|-|-n 3 --period 16 --jitter 100e-6"
  "1024 s polls, 1 ms jitter|short|4|-|-n 2 --period 1024 --jitter 1e-3"
  "a falseticker 50 ms off|short|4|-|-n 4 --offset 0,0,0,0.05 --jitter 200e-6"
  "spiky, lossy, asymmetric|short|4|-|-n 4 --asym 0.001,0 --jitter 500e-6 --spike-out 0.05 --loss 0.2"
)

# Whether network I (from 1) is in the subset.
chosen() {
  [ -z "$subset" ] && return 0
  local part
  for part in ${subset//,/ }; do
    if [[ $part == *-* ]]; then
      [ "$1" -ge "${part%-*}" ] && [ "$1" -le "${part#*-}" ] && return 0
    elif [ "$1" -eq "$part" ]; then
      return 0
    fi
  done
  return 1
}

# The batteries, for halves `length` seconds long with figures from `settle`.
batteries() {
  local jump=$((settle + (length - settle) / 4))
  printf 'as-recorded:\n' >"$work/stable.bat"
  printf 'as-recorded:\ncold: --offset 0.5 --freq 30\n' >"$work/cold.bat"
  # Within the 1 ms the loop slews instead of stepping: a start 50 ms off
  # steps as one 0.5 s off does, to the same figures.
  printf 'as-recorded:\ncold: --offset 0.0005 --freq 10\n' >"$work/mild.bat"
  cat >"$work/default.bat" <<EOF
as-recorded:
cold+30ppm: --offset 0.5 --freq 30
cold-30ppm: --freq -30
wander-low: --wander 0.001
wander-high: --wander 0.01
jump-1ms: -B $jump,0,0.001
daily-1ppm: --daily 1
EOF
  printf 'as-recorded:\ncold+30ppm: --offset 0.5 --freq 30\nwander-high: --wander 0.01\n' \
    >"$work/short.bat"
  cat >"$work/wander.bat" <<EOF
walk: --wander 0.01
walk+cold: --offset 0.05 --freq 20 --wander 0.01
walk+daily: --wander 0.005 --daily 1
EOF
  printf 'fast-100ppm: --freq 100\nslow-100ppm: --offset 0.1 --freq -100\n' >"$work/bigfreq.bat"
  printf 'walk-0.05: --wander 0.05\nwalk-0.03+cold: --offset 0.01 --freq 10 --wander 0.03\n' \
    >"$work/strongwander.bat"
  printf 'daily-5ppm: --daily 5\ndaily+cold: --offset 0.05 --freq 10 --daily 5\n' >"$work/daily.bat"
}

# One evaluation's figures, as tune takes them: the 95th percentile from
# the settling time, the times to stay within 1 ms and within 100 us, the
# RMS and the maximum from the first tracking sample ("null" for one that
# never came, all five for a failed evaluation). DRAW SEED SETTINGS
# CONDITION-OPTIONS.
figs() {
  local draw=$1 seed=$2 settings=$3
  shift 3
  local p=() out
  for a in $settings; do p+=(-p "$a"); done
  out=$("$L" eval --json --from-tracking --settle "$settle" --seed "$seed" "$@" "${p[@]}" "$draw" \
    2>/dev/null) || out=
  local row="" key v
  for key in p95_us within_1ms_s within_100us_s rms_tracking_us max_tracking_us; do
    v=$(sed -n "s/.*\"$key\": \([^,}]*\).*/\1/p" <<<"$out")
    row+="${v:-null} "
  done
  [ -n "$out" ] || row="null null null null null "
  printf '%s\n' "${row% }"
}
export -f figs
export L

# The true ratio of SETTINGS to the defaults on the network's fresh draws,
# over the conditions of BATTERY: the geometric mean of each condition's
# geometric mean of the seeds' paired ratios of the 95th percentile. Into
# $work/worst the worst condition's; into $work/limits the whole-run
# limits on the same draws, checked as tune checks them on a half: each
# condition's 90th-percentile draw (nearest rank, a figure that never came
# the largest) of the times within 1 ms and 100 us and the RMS and max from
# tracking, each at most 1.25x the defaults' (the times also 60 s more,
# scaled with the period; no limit where the defaults never reached it),
# and within 1 ms from the settling time where the defaults are, in a
# condition without -B. "ok", or the first limit missed (figure, the
# setting's value against the defaults' or "never", @condition) and +N
# for the other misses.
true_ratio() {
  local battery=$1 settings=$2 list=$work/list
  : >"$list"
  : >"$work/names"
  # The defaults' figures once a network (removed when it begins).
  local ci=0 need_def=0
  [ -s "$work/def.figs" ] || need_def=1
  while IFS= read -r line; do
    [ -z "$line" ] && continue
    ci=$((ci + 1))
    local opts=${line#*:} disturbed=0
    [[ " $opts " == *" -B"* ]] && disturbed=1
    printf '%s %s %s\n' "$ci" "${line%%:*}" "$disturbed" >>"$work/names"
    for t in $(seq 1 "$truth"); do
      [ "$need_def" = 0 ] || printf '%s\t%s\t%s\t%s\n' "$ci" "$t" "def" "$opts" >>"$list"
      printf '%s\t%s\t%s\t%s\n' "$ci" "$t" "new" "$opts" >>"$list"
    done
  done <"$work/$battery.bat"
  export work settings
  # shellcheck disable=SC2016
  xargs -P "$jobs" -d '\n' -n 1 bash -c '
    IFS=$'"'"'\t'"'"' read -r ci t which opts <<<"$1"
    s=""; [ "$which" = new ] && s=$settings
    # shellcheck disable=SC2086
    printf "%s %s %s %s\n" "$ci" "$t" "$which" "$(figs "$work/truth$t.rec" $((9000 + t)) "$s" $opts)"
  ' _ <"$list" >"$work/new.figs"
  [ "$need_def" = 0 ] || { grep ' def ' "$work/new.figs" || true; } >"$work/def.figs"
  { cat "$work/def.figs"; grep ' new ' "$work/new.figs" || true; } |
    awk -v names="$work/names" -v out="$work/worst" -v lim="$work/limits" \
    -v settle="$settle" -v scale="$scale" '
    BEGIN {
      while ((getline l < names) > 0) { split(l, w, " "); nm[w[1]] = w[2]; dist[w[1]] = w[3] }
      split("- 1ms 100us rms max", label, " ")
      split("0 1 1 0 0", istime, " ")
      split("- s s us us", unit, " ")
    }
    # The nearest-rank 90th percentile of figure F of WHICH in condition CI
    # over the draws, a figure that never came after every number: "null"
    # when the rank falls on one.
    function p90(ci, which, f,    t, m, a, i, j, x, rank) {
      m = 0
      for (t = 1; t <= n; t++) {
        x = fig[ci, t, which, f]
        if (x != "null") a[++m] = x + 0
      }
      for (i = 2; i <= m; i++) {
        x = a[i]
        for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]
        a[j + 1] = x
      }
      rank = 0.9 * n
      rank = rank > int(rank) ? int(rank) + 1 : int(rank)
      if (rank < 1) rank = 1
      return rank <= m ? a[rank] : "null"
    }
    function miss(text) {
      if (missed == "") missed = text; else extra++
    }
    {
      for (f = 4; f <= 8; f++) if (f > NF) $f = "null"
      v[$1, $2, $3] = $4
      for (f = 2; f <= 5; f++) fig[$1, $2, $3, f] = $(f + 3)
      c[$1] = 1; if ($2 > n) n = $2; if ($1 > k) k = $1
    }
    END {
      total = 0; missed = ""; extra = 0
      for (ci = 1; ci <= k; ci++) {
        s = 0
        for (t = 1; t <= n; t++) {
          d = v[ci, t, "def"]; x = v[ci, t, "new"]
          if (x == "null" || d == "null" || d == 0) { s = 1e9; break }
          s += log((x > 0 ? x : 1e-9) / d)
        }
        if (s >= 1e9) never = 1
        else {
          total += s / n
          if (worst == "" || exp(s / n) > worst) { worst = exp(s / n); wn = nm[ci] }
        }
        d1 = p90(ci, "def", 2); m1 = p90(ci, "new", 2)
        if (!dist[ci] && d1 != "null" && d1 <= settle + 0 && !(m1 != "null" && m1 <= settle + 0))
          miss("1ms@" settle "s:" (m1 == "null" ? "never" : sprintf("%gs", m1)) "@" nm[ci])
        for (f = 2; f <= 5; f++) {
          theirs = p90(ci, "def", f); mine = p90(ci, "new", f)
          if (theirs == "null") continue
          limit = 1.25 * theirs
          if (istime[f] && theirs + 60 * scale > limit) limit = theirs + 60 * scale
          if (mine != "null" && mine <= limit) continue
          shown = mine == "null" ? "never" : theirs == 0 ? sprintf("%.3g%s", mine, unit[f]) \
                                                         : sprintf("%.2fx", mine / theirs)
          miss(label[f] ":" shown "@" nm[ci])
        }
      }
      if (never) { print "never"; print "never" > out }
      else { printf "%.3f\n", exp(total / k); printf "%.3f@%s\n", worst, wn > out }
      if (missed == "") print "ok" > lim
      else print missed (extra ? "+" extra : "") > lim
    }'
}

# Whether a true ratio gains 10 % (or is below 1, with "under").
gains() { [[ $1 =~ ^[0-9.e+-]+$ && $1 != - ]] && awk -v x="$1" -v b="${2:-0.9}" 'BEGIN{exit !(x <= b)}'; }
under() { [[ $1 =~ ^[0-9.e+-]+$ && $1 != - ]] && awk -v x="$1" 'BEGIN{exit !(x < 1)}'; }

# Per network, the objective with the limits (a recommendation truly
# gains 10 % when its true ratio is at most 0.9 and it keeps every limit on
# the fresh draws; one that breaks a limit there has no true gain), and
# beside it the 95th percentile alone.
printf '%2s %-30s %7s %4s %5s %6s %5s %4s %6s | %6s %4s %6s  %s\n' '#' network known runs recom \
  gain10 under none missed gain10 none missed "true ratios of the recommendations (! a limit broken)"
found=0 chances=0 nogain=0 recs=0 total=0
found_p=0 chances_p=0 nogain_p=0
ni=0
for net in "${networks[@]}"; do
  ni=$((ni + 1))
  chosen "$ni" || continue
  IFS='|' read -r name battery hours known opts <<<"$net"
  known=${KNOWN:-$known}
  hours=${HOURS:-$hours}
  period=64
  [[ $opts =~ --period\ ([0-9]+) ]] && period=${BASH_REMATCH[1]}
  scale=$((period > 64 ? period / 64 : 1))
  duration=$((hours * 3600 * scale)) length=$((hours * 1800 * scale))
  settle=$((length / 2 < 3600 * scale ? length / 2 : 3600 * scale))
  export settle
  batteries
  rm -f "$work/def.figs"
  # shellcheck disable=SC2086
  for t in $(seq 1 "$truth"); do
    "$L" synth $opts -d "$length" --seed $((9000 + t)) -o "$work/truth$t.rec"
  done
  kr=- kl=- kshown=-
  if [ "$known" != - ]; then
    kr=$(true_ratio "$battery" "$known")
    kl=$(cat "$work/limits")
    kshown=$kr
    [ "$kl" = ok ] || kshown="$kr!"
  fi
  [ -z "$verdicts" ] || [ "$known" = - ] ||
    printf '%2d %3s %-7s %5s %7s %7s %-22s %-7s %-7s %-30s %s\n' "$ni" - known - - "$kr" \
      "$(cat "$work/worst")" - - "$kl" "$known" >>"$verdicts"
  r=0 g=0 u=0 z=0 m=0 gp=0 zp=0 mp=0 ratios=""
  for k in $(seq "$first" $((first + runs - 1))); do
    # shellcheck disable=SC2086
    "$L" synth $opts -d "$duration" --seed $((100 * k)) -o "$work/rec.txt"
    out=$("$L" tune -j "$jobs" --json --battery "$work/$battery.bat" "$work/rec.txt")
    ts=$(sed -n 's/.*"settle_s": \([0-9]*\),.*/\1/p' <<<"$out")
    [ "$ts" = "$settle" ] || echo "tune_calibration: tune settles at $ts s, not $settle s" >&2
    decided=$(sed -n 's/.*"decided_by": "\([a-z]*\)".*/\1/p' <<<"$out")
    geo=$(sed -n 's/.*"geomean_ratio": \([^,]*\),.*/\1/p' <<<"$out")
    held=$(sed -n 's/.*"held_out_seeds": \([0-9]*\),.*/\1/p' <<<"$out")
    geo=$(awk -v x="$geo" 'BEGIN{if (x ~ /^[0-9.e+-]+$/) printf "%.3f", x; else print "-"}')
    if ! grep -q '"change": true' <<<"$out"; then
      [ -z "$verdicts" ] && continue
      # The best candidate within the limits over all rounds.
      best=$({ grep -o '"p": \[[^]]*\], "objective": [0-9.e+-]*, "within_limit": true' <<<"$out" ||
        true; } | sed 's/"p": \[\([^]]*\)\], "objective": \([^,]*\),.*/\2|\1/' | tr -d '",' |
        sort -t'|' -k1,1g | awk -F'|' 'NR == 1 { print $2 }')
      br=- w=- bl=-
      if [ -n "$best" ]; then
        br=$(true_ratio "$battery" "$best")
        w=$(cat "$work/worst") bl=$(cat "$work/limits")
      fi
      outcome=kept outcome_p=kept
      if gains "$br"; then
        outcome_p=missed mp=$((mp + 1))
        [ "$bl" != ok ] || { outcome=missed m=$((m + 1)); }
      fi
      printf '%2d %3d %-7s %5s %7s %7s %-22s %-7s %-7s %-30s %s\n' "$ni" "$k" "$decided" "$held" \
        "$geo" "$br" "$w" "$outcome" "$outcome_p" "$bl" "${best:--}" >>"$verdicts"
      continue
    fi
    settings=$(sed -n 's/.*"recommendation": \[\(.*\)\]}$/\1/p' <<<"$out" | tr -d '"' | tr -d ',')
    ratio=$(true_ratio "$battery" "$settings")
    w=$(cat "$work/worst") lm=$(cat "$work/limits")
    r=$((r + 1))
    if [ "$lm" = ok ]; then ratios+="$ratio "; else ratios+="$ratio! "; fi
    # The 95th percentile alone.
    if gains "$ratio"; then gp=$((gp + 1)) outcome_p=found
    elif under "$ratio"; then outcome_p=small
    else zp=$((zp + 1)) outcome_p=false; fi
    # The objective with the limits.
    if [ "$lm" != ok ]; then z=$((z + 1)) outcome=false
    elif gains "$ratio"; then g=$((g + 1)) outcome=found
    elif under "$ratio"; then u=$((u + 1)) outcome=small
    else z=$((z + 1)) outcome=false; fi
    [ -z "$verdicts" ] ||
      printf '%2d %3d %-7s %5s %7s %7s %-22s %-7s %-7s %-30s %s\n' "$ni" "$k" "$decided" "$held" \
        "$geo" "$ratio" "$w" "$outcome" "$outcome_p" "$lm" "$settings" >>"$verdicts"
  done
  mc=- mcp=-
  [ -z "$verdicts" ] || mc=$m mcp=$mp
  printf '%2d %-30s %7s %4d %5d %6d %5d %4d %6s | %6d %4d %6s  %s\n' "$ni" "$name" "$kshown" \
    "$runs" "$r" "$g" "$u" "$z" "$mc" "$gp" "$zp" "$mcp" "${ratios:--}"
  if [ "$g" -gt 0 ] || [ "$m" -gt 0 ] || { [ "$kl" = ok ] && gains "$kr"; }; then
    found=$((found + g)) chances=$((chances + runs))
  fi
  if [ "$gp" -gt 0 ] || [ "$mp" -gt 0 ] || { [ "$kr" != - ] && gains "$kr"; }; then
    found_p=$((found_p + gp)) chances_p=$((chances_p + runs))
  fi
  nogain=$((nogain + z)) nogain_p=$((nogain_p + zp)) recs=$((recs + r)) total=$((total + runs))
done
echo "tune's objective (the 95th percentile with the whole-run limits on the fresh draws):"
echo "where a better setting exists, tune found a true 10 % gain in $found of $chances runs;"
echo "it recommended a setting with no true gain in $nogain of $total runs ($recs recommendations)"
echo "the 95th percentile alone:"
echo "where a better setting exists, tune found a true 10 % gain in $found_p of $chances_p runs;"
echo "it recommended a setting with no true gain in $nogain_p of $total runs ($recs recommendations)"
