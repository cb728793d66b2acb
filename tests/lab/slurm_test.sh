#!/usr/bin/env bash
# The Slurm recipe on a real Slurm of this one host. The test starts munged,
# slurmctld and slurmd with a configuration of its own in a scratch folder,
# on ports away from Slurm's defaults and, as root, in a network namespace of
# its own (so that two runs never meet), submits contrib/korvel-lab-slurm
# for a small grid, waits for its merge with a bound on time, and compares
# the merged table, CSV and picture with a one-machine sweep's, byte for
# byte; refuses what cannot run before queueing it; names a failed shard
# with its reason and resumes the study running that shard alone; then runs
# a small tune a round at a time through
# contrib/korvel-lab-tune-rounds, one job array a round, and compares its
# result with the one-machine tune's. It stops the daemons it started by their process ids. When Slurm
# cannot start, the test fails and says why; it installs nothing itself
# (tools/install-deps.sh does).
#
#   slurm_test.sh KORVEL_LAB SOURCE_DIR
set -euo pipefail
lab=$1 src=$2
fail() {
  echo "slurm test: $*" >&2
  exit 1
}

if [ -z "${KORVEL_SLURM_TEST_NETNS:-}" ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec env KORVEL_SLURM_TEST_NETNS=1 unshare -n bash "$0" "$@"
fi
if [ -n "${KORVEL_SLURM_TEST_NETNS:-}" ]; then
  ip link set lo up
  # getaddrinfo (AI_ADDRCONFIG) finds no IPv4 address in a namespace that
  # has 127.0.0.1 alone, and Slurm resolves even numeric addresses with it.
  ip addr add 127.0.0.2/8 dev lo
fi

for c in munged slurmctld slurmd sbatch squeue sinfo; do
  command -v "$c" >/dev/null ||
    fail "cannot start Slurm: no $c (tools/install-deps.sh installs slurm-wlm and munge)"
done
[ "$(id -u)" = 0 ] || fail "cannot start Slurm: munged and slurmd need root here"
key=/etc/munge/munge.key
[ -r "$key" ] || fail "cannot start Slurm: no munge key $key (the munge package makes it)"

scratch=$(mktemp -d /tmp/korvel-slurm-test-XXXXXX)
chmod 711 "$scratch"  # munged wants its socket's folder open to everyone
pids=()
# shellcheck source=tests/lab/slurm_lib.sh
. "$src/tests/lab/slurm_lib.sh"
trap slurm_stop EXIT

# Ports the kernel gives as free, far from 6817 and 6818.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}
ctld_port=$(free_port) slurmd_port=$(free_port)
while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done
host=$(hostname -s)
cpus=4

# munged refuses a key that root does not own: a copy of the package's key.
install -m 600 -o root -g root "$key" "$scratch/munge.key"
mkdir "$scratch/state" "$scratch/spool"
{
  slurm_conf_common
  cat <<EOF
ClusterName=korveltest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmdSpoolDir=$scratch/spool
SlurmdPidFile=$scratch/slurmd.pid
SlurmdLogFile=$scratch/slurmd.log
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=korveltest Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
} >"$scratch/slurm.conf"
export SLURM_CONF=$scratch/slurm.conf

logs() {
  local f
  for f in munged slurmctld slurmd; do
    [ -s "$scratch/$f.log" ] && { echo "--- $f.log"; tail -n 5 "$scratch/$f.log"; }
  done
  return 0
}

slurm_start_munged

slurmctld -D -f "$SLURM_CONF" >"$scratch/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" >"$scratch/slurmd.out" 2>&1 &
pids+=($!)
state=
for _ in $(seq 1 300); do
  state=$(sinfo -h -n "$host" -o %t 2>/dev/null || true)
  [ "$state" = idle ] && break
  sleep 0.1
done
[ "$state" = idle ] || {
  logs >&2
  fail "cannot start Slurm: node $host is '${state:-unknown}' after 30 s, not idle"
}

# A small grid: 3 x 3 settings on a two-hour recording, in 4 shards.
cd "$scratch"
"$lab" synth -d 7200 -n 2 --jitter 1e-4 -o rec.txt
grid=(-p pll_std_p_init=0.1,0.5 -p ntp_filter_average=5,40 --freq 5)
"$lab" sweep rec.txt "${grid[@]}" --csv one.csv --plot one.png >one.txt

start=$SECONDS
if ! KORVEL_LAB=$lab timeout 120 "$src/contrib/korvel-lab-slurm" -n 4 -c 1 -d study --plot --wait \
  rec.txt "${grid[@]}" >recipe.out 2>&1; then
  cat recipe.out >&2
  squeue >&2 || true
  for f in study/*.log; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; } >&2; done
  logs >&2
  fail "the job array and its merge did not end well within 120 s"
fi
echo "slurm test: 4 shards and the merge in $((SECONDS - start)) s"
cat recipe.out
cmp one.csv study/sweep.csv || fail "the merged CSV differs from the one-machine CSV"
cmp one.txt study/table.txt || fail "the merged table differs from the one-machine table"
cmp one.png study/sweep.png || fail "the merged picture differs from the one-machine picture"
for i in 1 2 3 4; do
  [ ! -s "study/shard-$i.log" ] || fail "shard $i wrote to its log: $(cat "study/shard-$i.log")"
done
echo "slurm test: the merged table, CSV and picture are the one-machine sweep's"

# What the cluster cannot run is refused before anything is queued: a
# value out of range, a parameter that is not there, more processors than
# the largest node has, a recording that cannot be read.
refuse() {
  local want=$1
  shift
  if KORVEL_LAB=$lab timeout 60 "$src/contrib/korvel-lab-slurm" -d refused --wait "$@" >recipe.out 2>&1; then
    fail "korvel-lab-slurm $* ended well: $(cat recipe.out)"
  fi
  [ "$(cat recipe.out)" = "korvel-lab-slurm: $want" ] ||
    fail "korvel-lab-slurm $* said '$(cat recipe.out)', not 'korvel-lab-slurm: $want'"
}
refuse "pll_std_p_init=0.9: Failure: -p 'pll_std_p_init' above max value (0.5)" \
  rec.txt -p pll_std_p_init=0.1,0.9
refuse "Failure: sweep: no parameter 'bogus' (korvel-lab eval -p '?' lists them)" rec.txt -p bogus=1
refuse "-c 5: the largest node has $cpus processors" -c 5 rec.txt -p pll_std_p_init=0.1
refuse "cannot read 'none.txt'" none.txt -p pll_std_p_init=0.1
[ ! -e refused ] && [ -z "$(squeue -h)" ] || fail "a refused study queued something"
echo "slurm test: a bad value, grid, -c or recording is refused before queueing"

# A shard that fails does not hold the merge back: the merge runs and names
# the shard, its reason and the command that redoes it. Run again, the
# recipe keeps the other shards' results and queues the failed one alone.
cat >failing-lab.sh <<EOF
#!/usr/bin/env bash
for a in "\$@"; do
  if [ "\$a" = 3/3 ] && [ -e "$scratch/broken" ]; then
    echo "Failure: sweep: a node with a broken disk" >&2
    exit 1
  fi
done
exec "$lab" "\$@"
EOF
chmod +x failing-lab.sh
touch broken
small=(-p pll_std_p_init=0.1,0.3 --freq 5)
"$lab" sweep rec.txt "${small[@]}" >small-one.txt
if KORVEL_LAB=$scratch/failing-lab.sh timeout 120 "$src/contrib/korvel-lab-slurm" -n 3 -d failing \
  --wait rec.txt "${small[@]}" >recipe.out 2>&1; then
  fail "a study with a failing shard ended well: $(cat recipe.out)"
fi
cat >want.txt <<EOF
Failure: merge: shard 3/3 is missing
shard 3/3: Failure: sweep: a node with a broken disk
shard 3/3: redo it with: cd $scratch && $scratch/failing-lab.sh sweep rec.txt -p pll_std_p_init=0.1\\,0.3 --freq 5 -j 1 --shard 3/3 -o $scratch/failing/part-3.txt
EOF
cmp want.txt failing/merge.log || fail "merge.log says '$(cat failing/merge.log)', not '$(cat want.txt)'"
sed 's/^/korvel-lab-slurm: /' want.txt | cmp - <(grep -v 'job [0-9]' recipe.out) ||
  fail "the recipe did not pass on: $(cat recipe.out)"
before=$(stat -c '%n %i %Y' failing/part-[12].txt)
rm broken
if ! KORVEL_LAB=$scratch/failing-lab.sh timeout 120 "$src/contrib/korvel-lab-slurm" -n 3 -d failing \
  --wait rec.txt "${small[@]}" >recipe.out 2>&1; then
  fail "the resumed study failed: $(cat recipe.out)"
fi
grep -q '^korvel-lab-slurm: shards: job [0-9]* (tasks 3 of 1-3), ' recipe.out ||
  fail "the resumed study queued more than the failed shard: $(cat recipe.out)"
[ "$(stat -c '%n %i %Y' failing/part-[12].txt)" = "$before" ] ||
  fail "the kept partial results were rewritten"
cmp small-one.txt failing/table.txt || fail "the resumed study's table is not the one-machine table"
echo "slurm test: a failed shard is named by the merge with its reason, and the resumed study runs it alone"

# tune a round at a time: each round a job array, the next submitted once
# its partial results are there, then the replay: exactly the one-machine
# tune's result.
printf 'as-recorded:\ncold: --freq 30 --offset 0.5\n' >battery.txt
"$lab" synth -d 1200 -n 2 --jitter 1e-4 -o short.txt
tune=(--seeds 2 --battery "$scratch/battery.txt")
"$lab" tune short.txt "${tune[@]}" >tune-one.txt
start=$SECONDS
if ! KORVEL_LAB=$lab timeout 300 "$src/contrib/korvel-lab-tune-rounds" -e slurm -n 3 -d tuning \
  short.txt "${tune[@]}" >tune.out 2>tune.err; then
  cat tune.out tune.err >&2
  squeue >&2 || true
  for f in tuning/*.log; do [ -s "$f" ] && { echo "--- $f"; cat "$f"; } >&2; done
  logs >&2
  fail "tune's rounds did not end well within 300 s"
fi
# Every round had its work: none ran only to say that no round is left.
firsts=(tuning/round-*-part-1.txt)
rounds=${#firsts[@]}
for f in "${firsts[@]}"; do ! grep -qx 'grid 0' "$f" || fail "$f: a round with nothing to evaluate"; done
took=$((SECONDS - start))
echo "slurm test: tune's $rounds rounds in 3 shards each, and the replay, in $took s" \
  "($(awk -v t="$took" -v r="$rounds" 'BEGIN { printf "%.1f", t / r }') s a round)"
cmp tune-one.txt tune.out || fail "the replayed tune differs from the one-machine tune"
for f in tuning/round-*-shard-*.log; do
  [ ! -s "$f" ] || fail "$f is not empty: $(cat "$f")"
done
echo "slurm test: the replayed tune is the one-machine tune's result"
