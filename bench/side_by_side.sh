#!/usr/bin/env bash
# korvel beside chronyd as clients on one simulated oscillator: each client
# runs on the LD_PRELOAD clock (bench/simclock.cc, libkorvel_simclock.so),
# started OFFSET seconds ahead (0.5) with an oscillator OSC fast (3e-5), in
# its own network namespace against its own three chronyd on loopback, for
# MINUTES (40 by default; the first argument). With TESTCLOCK=1 (the
# default) korvel-testclock, korvel on the test clock linked into it, runs
# beside them in a third namespace on the same oscillator, to show the two
# clocks measure korvel alike; with TWIN=1 a second korvel on the preloaded
# clock, with korvel's options, runs too, so the difference two runs on one
# clock show by chance stands beside the two clocks' difference.
# CHRONY_STAMPS=kernel lets chronyd take the kernel's packet stamps,
# converted into the clock (user, the default, refuses them). LOAD=N runs N busy loops on this machine
# meanwhile (stress-ng --cpu N when it is installed). KORVEL_ARGS and
# TESTCLOCK_ARGS add options to korvel's and korvel-testclock's command
# lines; EXTRA="NAME:CLOCK:OPTIONS;..." runs more korvel clients beside
# them, each in its own namespace, on the preloaded clock (CLOCK preload)
# or on the test clock (test), with those options (for instance
# EXTRA="kstamp:preload:--stamps kernel;sel8:preload:--select 8").
#
# Prints, for each client, from its clock's report of its true error: the
# time to stay within 100 us and within 1 ms, and the RMS, mean, p95 of
# |error| and maximum |error| over the window (the second half of the run,
# or from WINDOW minutes on); then korvel's figures over chronyd's, and the
# two korvel runs' differences; then, for each korvel client, its replies'
# error by quarters of their delay and each leg's delay, and what its loop
# was handed against the true error (bench/side_by_side_samples.py).
#
# Needs root (network namespaces, chronyd on port 123) and the chrony
# package. Nothing here can change the machine's clock: every client runs
# without the capability to (setpriv --bounding-set -sys_time), and the
# preloaded clock's guard ends a client whose clock call would reach the
# kernel, so a client that lasts the run never asked the real clock; the
# script checks the guard works, and the kernel's clock state before and
# after.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../build}
minutes=${1:-40}
seconds=$(python3 -c "print(int(round($minutes * 60)))")
window=${WINDOW:-$(python3 -c "print($minutes / 2)")}
osc=${OSC:-3e-5}
offset=${OFFSET:-0.5}
load=${LOAD:-0}
testclock=${TESTCLOCK:-1}
twin=${TWIN:-0}
chrony_poll=${CHRONY_POLL:-minpoll 6 maxpoll 6}
lib=${SIMCLOCK_LIB:-$build/bench/libkorvel_simclock.so}
nocap=(setpriv --bounding-set -sys_time --)
for f in "$lib" "$build/korvel" "$build/tests/korvel-testclock"; do
  [ -e "$f" ] || { echo "missing $f: build first" >&2; exit 2; }
done

out=$(mktemp -d /tmp/korvel-sbs-XXXXXX)
chmod 755 "$out"
jobs_started=()
loads=()
cleanup() {
  local p
  for p in "${loads[@]}" "${jobs_started[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

. "$here/simclock_checks.sh"
check_guard
before=$(kernel_clock)

# run_in_namespace NAME COMMAND...: three chronyd servers at 127.0.0.130-132
# in a namespace of its own, then the command for the run's length.
run_in_namespace() {
  local name=$1
  shift
  unshare -n bash -c '
    set -e
    ip link set lo up
    . "$1/../tools/loopback-chronyd.sh"
    start_three_chronyds 130
    shift
    rc=0
    timeout -s TERM "$SECONDS_RUN" "$@" || rc=$?
    echo "$rc" > "$OUT/$NAME.rc"
  ' _ "$here" "$@" > "$out/$name.out" 2>&1
}
export SECONDS_RUN=$seconds OUT=$out

# chronyd's kernel stamps would be the machine's time, not this clock's: it
# is refused them (CHRONY_STAMPS=user, the default), or with
# CHRONY_STAMPS=kernel the clock converts them where chronyd receives them.
# korvel converts its kernel stamps (--stamps kernel or receive) by their
# age into its clock, so it may have them.
clock_env=(SIMCLOCK_OFFSET="$offset" SIMCLOCK_FREQ="$osc" SIMCLOCK_GUARD=1)
case ${CHRONY_STAMPS:-user} in
  user) chrony_stamps=SIMCLOCK_NO_KERNEL_STAMPS=1 ;;
  kernel) chrony_stamps=SIMCLOCK_CONVERT_STAMPS=1 ;;
  *) echo "CHRONY_STAMPS is user or kernel" >&2; exit 2 ;;
esac
korvel_args=(${KORVEL_ARGS:-})
testclock_args=(${TESTCLOCK_ARGS:-})
extra=${EXTRA:-}
extra_names=()

mkdir "$out/chrony"
{
  for a in 130 131 132; do echo "server 127.0.0.$a iburst $chrony_poll"; done
  cat <<CONF
makestep 0.1 3
port 0
cmdport 0
bindcmdaddress $out/chrony/chronyd.sock
pidfile $out/chrony/chronyd.pid
logdir $out/chrony
log tracking measurements
CONF
} > "$out/chrony/chronyd.conf"

if [ "$load" -gt 0 ]; then
  if command -v stress-ng > /dev/null; then
    stress-ng --cpu "$load" --timeout "$((seconds + 30))" > /dev/null 2>&1 &
    loads+=($!)
  else
    for _ in $(seq "$load"); do
      bash -c 'while :; do :; done' &
      loads+=($!)
    done
  fi
fi

start=$(date +%s.%N)
echo "side by side: $minutes minutes, oscillator $osc, start $offset s, load $load," \
  "window from minute $window, chronyd's stamps ${CHRONY_STAMPS:-user}; results in $out"
NAME=korvel run_in_namespace korvel "${nocap[@]}" env LD_PRELOAD="$lib" "${clock_env[@]}" \
  SIMCLOCK_REPORT="$out/korvel.report" "$build/korvel" ${korvel_args[@]+"${korvel_args[@]}"} \
  -t "$out/korvel.trace" 127.0.0.130 127.0.0.131 127.0.0.132 &
jobs_started+=($!)
NAME=chronyd run_in_namespace chronyd "${nocap[@]}" env LD_PRELOAD="$lib" "${clock_env[@]}" \
  "$chrony_stamps" SIMCLOCK_REPORT="$out/chronyd.report" /usr/sbin/chronyd -d -u root -f "$out/chrony/chronyd.conf" &
jobs_started+=($!)
if [ "$testclock" = 1 ]; then
  NAME=testclock run_in_namespace testclock "${nocap[@]}" env KORVEL_TEST_CLOCK_OFFSET="$offset" \
    KORVEL_TEST_CLOCK_FREQ="$osc" KORVEL_TEST_CLOCK_REPORT="$out/testclock.report" \
    "$build/tests/korvel-testclock" ${testclock_args[@]+"${testclock_args[@]}"} \
    -t "$out/testclock.trace" 127.0.0.130 127.0.0.131 127.0.0.132 &
  jobs_started+=($!)
fi
IFS=';' read -r -a extra_list <<< "$extra"
for e in ${extra_list[@]+"${extra_list[@]}"}; do
  name=${e%%:*}
  rest=${e#*:}
  clock=${rest%%:*}
  read -r -a args <<< "${rest#*:}"
  extra_names+=("$name:$clock")
  if [ "$clock" = test ]; then
    NAME=$name run_in_namespace "$name" "${nocap[@]}" env KORVEL_TEST_CLOCK_OFFSET="$offset" \
      KORVEL_TEST_CLOCK_FREQ="$osc" KORVEL_TEST_CLOCK_REPORT="$out/$name.report" \
      "$build/tests/korvel-testclock" ${args[@]+"${args[@]}"} -t "$out/$name.trace" \
      127.0.0.130 127.0.0.131 127.0.0.132 &
  else
    NAME=$name run_in_namespace "$name" "${nocap[@]}" env LD_PRELOAD="$lib" "${clock_env[@]}" \
      SIMCLOCK_REPORT="$out/$name.report" "$build/korvel" ${args[@]+"${args[@]}"} \
      -t "$out/$name.trace" 127.0.0.130 127.0.0.131 127.0.0.132 &
  fi
  jobs_started+=($!)
done
if [ "$twin" = 1 ]; then
  NAME=twin run_in_namespace twin "${nocap[@]}" env LD_PRELOAD="$lib" "${clock_env[@]}" \
    SIMCLOCK_REPORT="$out/twin.report" "$build/korvel" ${korvel_args[@]+"${korvel_args[@]}"} \
    -t "$out/twin.trace" 127.0.0.130 127.0.0.131 127.0.0.132 &
  jobs_started+=($!)
fi
for p in "${jobs_started[@]}"; do wait "$p" || true; done
jobs_started=()
end=$(date +%s.%N)
for p in "${loads[@]}"; do kill "$p" 2>/dev/null || true; done
loads=()
after=$(kernel_clock)

# A client that stopped before its time (exit status other than timeout's
# 124) failed: a refused clock call, or the guard (97).
failed=0
for name in korvel chronyd $([ "$testclock" = 1 ] && echo testclock) $([ "$twin" = 1 ] && echo twin) \
    ${extra_names[@]+"${extra_names[@]%%:*}"}; do
  rc=$(cat "$out/$name.rc" 2>/dev/null || echo none)
  if [ "$rc" != 124 ]; then
    echo "$name ended early (exit $rc):" >&2
    tail -5 "$out/$name.out" >&2
    failed=1
  fi
done
if grep -q "real clock was asked" "$out"/*.out; then
  echo "a client's clock call reached the kernel" >&2
  failed=1
fi
echo "guard: a direct adjtimex ended its process (97); clients ran their length: $([ $failed = 0 ] && echo yes || echo NO)"
echo "kernel clock before: $before"
echo "kernel clock after:  $after"
[ "$before" = "$after" ] || echo "(the kernel clock's state changed: another program on this machine adjusts it)"

python3 "$here/side_by_side_figures.py" "$out" "$start" "$end" "$window" "$osc" "$testclock" "$twin" \
  "$(IFS=,; echo "${extra_names[*]+${extra_names[*]}}")"
echo
echo "korvel's replies and loop over the window, from its traces:"
python3 "$here/side_by_side_samples.py" "$out" "$(python3 -c "print($window * 60)")" "$osc" korvel \
  $([ "$testclock" = 1 ] && echo testclock) $([ "$twin" = 1 ] && echo twin) \
  ${extra_names[@]+"${extra_names[@]%%:*}"}
exit $failed
