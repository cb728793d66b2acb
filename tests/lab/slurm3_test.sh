#!/usr/bin/env bash
# The Slurm drivers on a three-node Slurm of this one machine. The test
# starts munged, slurmctld and three slurmd (slurmd -N nodeN), each daemon in
# a UTS namespace of its own with its own host name, all in one network
# namespace of the test's own, where each node listens on a port of its own
# and is reached at its own loopback address; every state, spool, pid and
# log file is in the test's scratch folder. It runs a sweep through contrib/korvel-lab-slurm and a tune
# through contrib/korvel-lab-tune-rounds across the three nodes, shows from
# Slurm's job records that the shards ran on more than one node (and, from
# the host name each shard's korvel-lab saw, that they ran in the nodes' own
# namespaces), and compares the merged table, CSV and picture and the
# replayed tune with the one-machine runs, byte for byte. The nodes are of two
# sizes: -c is checked against the largest. node3 cannot see one folder (a
# mount namespace hides it): a study there names each of node3's shards with
# its node, and with node3 drained it resumes on the other two. The test
# cancels what is left in its queue and stops the daemons it started by
# their process ids. Without Slurm or munge, root or namespaces, it is
# skipped (status 77) and says why.
#
#   slurm3_test.sh KORVEL_LAB SOURCE_DIR
set -euo pipefail
lab=$1 src=$2
fail() {
  echo "slurm3 test: $*" >&2
  exit 1
}
skip() {
  echo "slurm3 test: skipped: $*"
  exit 77
}

for c in munged slurmctld slurmd sbatch squeue sinfo scontrol unshare hostname ip; do
  command -v "$c" >/dev/null ||
    skip "no $c (tools/install-deps.sh installs slurm-wlm, munge and util-linux)"
done
[ "$(id -u)" = 0 ] || skip "munged, slurmd and the namespaces need root"
key=/etc/munge/munge.key
[ -r "$key" ] || skip "no munge key $key (the munge package makes it)"
if [ -z "${KORVEL_SLURM3_TEST_NETNS:-}" ]; then
  unshare -n -u true 2>/dev/null || skip "cannot make network and UTS namespaces (unshare -n -u)"
  exec env KORVEL_SLURM3_TEST_NETNS=1 unshare -n bash "$0" "$@"
fi
# The test's own network: loopback alone, so no port can meet another
# Slurm's. getaddrinfo (AI_ADDRCONFIG) finds no IPv4 address in a namespace
# that has 127.0.0.1 alone, and Slurm resolves even numeric addresses with it.
ip link set lo up
ip addr add 127.0.0.2/8 dev lo

scratch=$(mktemp -d /tmp/korvel-slurm3-test-XXXXXX)
chmod 711 "$scratch"  # munged wants its socket's folder open to everyone
pids=()
# shellcheck source=tests/lab/slurm_lib.sh
. "$src/tests/lab/slurm_lib.sh"
trap slurm_stop EXIT

nodes=(node1 node2 node3)
declare -A cpus=([node1]=2 [node2]=2 [node3]=3)
# munged refuses a key that root does not own: a copy of the package's key.
install -m 600 -o root -g root "$key" "$scratch/munge.key"
mkdir "$scratch/state" "$scratch/blind"
for n in "${nodes[@]}"; do mkdir -p "$scratch/$n/spool"; done
# Each slurmd reads the same file; %n in a path is its node's name.
{
  slurm_conf_common
  cat <<EOF
ClusterName=korvel3
SlurmctldHost=korvel3-ctld(127.0.0.1)
SlurmctldPort=17817
SlurmdPort=17818
SlurmdSpoolDir=$scratch/%n/spool
SlurmdPidFile=$scratch/%n/slurmd.pid
SlurmdLogFile=$scratch/%n/slurmd.log
MinJobAge=600
NodeName=node1 NodeHostname=korvel3-node1 NodeAddr=127.0.0.11 Port=17821 CPUs=${cpus[node1]} State=UNKNOWN
NodeName=node2 NodeHostname=korvel3-node2 NodeAddr=127.0.0.12 Port=17822 CPUs=${cpus[node2]} State=UNKNOWN
NodeName=node3 NodeHostname=korvel3-node3 NodeAddr=127.0.0.13 Port=17823 CPUs=${cpus[node3]} State=UNKNOWN
PartitionName=korvel3 Nodes=node[1-3] Default=YES MaxTime=INFINITE State=UP LLN=YES
EOF
} >"$scratch/slurm.conf"
export SLURM_CONF=$scratch/slurm.conf

logs() {
  local f
  for f in "$scratch"/munged.log "$scratch"/slurmctld.log "$scratch"/node*/slurmd.log; do
    [ -s "$f" ] && { echo "--- $f"; tail -n 5 "$f"; }
  done
  return 0
}

slurm_start_munged

# unshare and the shell exec what follows, so each $! is the daemon's own id.
unshare -u bash -c 'hostname korvel3-ctld && exec slurmctld -D -f "$SLURM_CONF"' \
  >"$scratch/slurmctld.out" 2>&1 &
pids+=($!)
# node3 alone has a mount namespace too, where the folder blind is an empty
# file system that cannot be written: a node that does not see a shared
# folder.
for n in "${nodes[@]}"; do
  blind=
  [ "$n" = node3 ] && blind="mount -t tmpfs -o ro,size=64k korvel3-blind $scratch/blind &&"
  unshare -u ${blind:+-m} bash -c \
    "$blind hostname korvel3-$n && exec slurmd -D -N $n -f \"\$SLURM_CONF\"" \
    >"$scratch/$n/slurmd.out" 2>&1 &
  pids+=($!)
done
idle=
for _ in $(seq 1 300); do
  idle=$(sinfo -h -N -t idle -o %N 2>/dev/null | sort -u | paste -sd ' ' -) || true
  [ "$idle" = "${nodes[*]}" ] && break
  sleep 0.1
done
[ "$idle" = "${nodes[*]}" ] || {
  sinfo -N >&2 || true
  logs >&2
  fail "cannot start Slurm: idle after 30 s: '${idle:-none}', not '${nodes[*]}'"
}
echo "slurm3 test: slurmctld and slurmd ${nodes[*]} up ($(sinfo -h -o '%D nodes, %C CPUs A/I/O/T'))"

# Where the tasks of the job arrays named $1 ran, from Slurm's job records
# (kept MinJobAge seconds after their end): "ARRAY TASK NODE" a line.
ran_on() {
  scontrol -o show job 2>/dev/null | awk -v name="$1" '
    { a = ""; t = ""; n = ""; j = ""
      for (i = 1; i <= NF; i++) {
        split($i, kv, "=")
        if (kv[1] == "JobName") j = kv[2]
        if (kv[1] == "ArrayJobId") a = kv[2]
        if (kv[1] == "ArrayTaskId") t = kv[2]
        if (kv[1] == "NodeList") n = kv[2]
      } }
    j == name && t != "" { print a, t, n }' | sort -n -k1,1 -k2,2
}
# The shards' korvel-lab: notes the host name it sees (its node's UTS
# namespace) beside its partial result's name, then is korvel-lab.
cat >"$scratch/lab.sh" <<EOF
#!/usr/bin/env bash
out= prev=
for a in "\$@"; do [ "\$prev" = -o ] && out=\$a; prev=\$a; done
[ -n "\$out" ] && echo "\$(basename "\$out") \$(hostname)" >>"$scratch/hosts.txt"
exec "$lab" "\$@"
EOF
chmod +x "$scratch/lab.sh"
# A study's shards, "PART NODE" a line on the input as the job records have
# them: on at least two nodes, and each written in its node's namespace.
spread() {
  local what=$1 part node seen used=() n=0
  while read -r part node; do
    n=$((n + 1))
    [[ " ${used[*]} " == *" $node "* ]] || used+=("$node")
    seen=$(awk -v p="$part" '$1 == p { h = $2 } END { print h }' "$scratch/hosts.txt")
    [ "$seen" = "korvel3-$node" ] ||
      fail "$what: $part ran on $node by the job records, but its korvel-lab saw host '$seen'"
  done
  [ "$n" -gt 0 ] || fail "$what: no job records of its shards"
  [ "${#used[@]}" -ge 2 ] || fail "$what: all $n shards ran on ${used[*]}"
  echo "slurm3 test: $what: $n shards ran on ${used[*]}, each in its node's namespace"
}
array_of() { sed -n 's/^korvel-lab-slurm: shards: job \([0-9]*\) .*/\1/p' "$1"; }

# A sweep: 3 x 3 settings on a two-hour recording in 6 shards, one
# processor each, over the three nodes' seven.
cd "$scratch"
"$lab" synth -d 7200 -n 2 --jitter 1e-4 -o rec.txt
grid=(-p pll_std_p_init=0.1,0.5 -p ntp_filter_average=5,40 --freq 5)
"$lab" sweep rec.txt "${grid[@]}" --csv one.csv --plot one.png >one.txt
start=$SECONDS
rm -f hosts.txt
if ! KORVEL_LAB=$scratch/lab.sh timeout 120 "$src/contrib/korvel-lab-slurm" -n 6 -c 1 -d study \
  --plot --wait rec.txt "${grid[@]}" >recipe.out 2>&1; then
  cat recipe.out >&2
  squeue >&2 || true
  for f in study/*.log; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; } >&2; done
  logs >&2
  fail "the sweep's job array and its merge did not end well within 120 s"
fi
echo "slurm3 test: the sweep's 6 shards and the merge in $((SECONDS - start)) s"
cmp one.csv study/sweep.csv || fail "the merged CSV differs from the one-machine CSV"
cmp one.txt study/table.txt || fail "the merged table differs from the one-machine table"
cmp one.png study/sweep.png || fail "the merged picture differs from the one-machine picture"
array=$(array_of recipe.out)
ran_on korvel-lab-shard | awk -v a="$array" '$1 == a { print "part-" $2 ".txt", $3 }' |
  spread sweep
echo "slurm3 test: the merged table, CSV and picture are the one-machine sweep's"

# A tune, a round at a time, each round a job array of 3 shards.
printf 'as-recorded:\ncold: --freq 30 --offset 0.5\n' >battery.txt
"$lab" synth -d 1200 -n 2 --jitter 1e-4 -o short.txt
tune=(--seeds 2 --battery "$scratch/battery.txt")
"$lab" tune short.txt "${tune[@]}" >tune-one.txt
start=$SECONDS
rm -f hosts.txt
if ! KORVEL_LAB=$scratch/lab.sh timeout 300 "$src/contrib/korvel-lab-tune-rounds" -e slurm -n 3 \
  -d tuning short.txt "${tune[@]}" >tune.out 2>tune.err; then
  cat tune.out tune.err >&2
  squeue >&2 || true
  for f in tuning/*.log; do [ -s "$f" ] && { echo "--- $f"; cat "$f"; } >&2; done
  logs >&2
  fail "tune's rounds did not end well within 300 s"
fi
firsts=(tuning/round-*-part-1.txt)
echo "slurm3 test: tune's ${#firsts[@]} rounds of 3 shards and the replay in $((SECONDS - start)) s"
cmp tune-one.txt tune.out || fail "the replayed tune differs from the one-machine tune"
# The arrays in the order of their ids are the rounds.
ran_on korvel-lab-tune |
  awk '$1 != last { k++; last = $1 } { print "round-" k "-part-" $2 ".txt", $3 }' | spread tune
echo "slurm3 test: the replayed tune is the one-machine tune's result"

# -c is checked against the largest node, whatever the others have.
for driver in korvel-lab-slurm korvel-lab-tune-rounds; do
  args=(rec.txt -p pll_std_p_init=0.1)
  [ "$driver" = korvel-lab-tune-rounds ] && args=(-e slurm short.txt "${tune[@]}")
  if KORVEL_LAB=$lab timeout 60 "$src/contrib/$driver" -c 4 -d refused "${args[@]}" >out.txt 2>&1; then
    fail "$driver -c 4 ended well: $(cat out.txt)"
  fi
  [ "$(cat out.txt)" = "$driver: -c 4: the largest node has ${cpus[node3]} processors" ] ||
    fail "$driver -c 4 said '$(cat out.txt)'"
done
[ ! -e refused ] && [ -z "$(squeue -h)" ] || fail "a refused study queued something"
echo "slurm3 test: -c beyond the largest of the three nodes is refused before queueing"

# A node that does not see the study's folder: node3's shards leave neither
# a partial result nor a log, and the driver names each with the node it ran
# on. Drained, the node takes no more work, and the study resumes on the
# other two.
small=(-p pll_std_p_init=0.1,0.3,0.5 --freq 5)
"$lab" sweep rec.txt "${small[@]}" >small-one.txt
rm -f hosts.txt
if KORVEL_LAB=$lab timeout 120 "$src/contrib/korvel-lab-slurm" -n 3 -d blind/study --wait \
  rec.txt "${small[@]}" >recipe.out 2>&1; then
  fail "a study on a node that cannot see its folder ended well: $(cat recipe.out)"
fi
array=$(array_of recipe.out)
blinded=$(ran_on korvel-lab-shard | awk -v a="$array" '$1 == a && $3 == "node3" { print $2 }')
[ -n "$blinded" ] || fail "no shard of job $array ran on node3: $(ran_on korvel-lab-shard)"
for i in $blinded; do
  want="korvel-lab-slurm: shard $i/3: no log: its node could not open $scratch/blind/study, or it never ran (it ran on node3)"
  grep -qxF "$want" recipe.out || fail "the driver did not say '$want': $(cat recipe.out)"
done
for i in 1 2 3; do
  [[ " $blinded " == *" $i "* ]] && continue
  [ -e "blind/study/part-$i.txt" ] || fail "shard $i/3 ran on a node that sees the folder but left no result"
done
echo "slurm3 test: node3 cannot see the sweep's folder: its shards" $blinded "are named with their node"
if KORVEL_LAB=$lab timeout 120 "$src/contrib/korvel-lab-tune-rounds" -e slurm -n 3 -d blind/tuning \
  short.txt "${tune[@]}" >tune.out 2>tune.err; then
  fail "a tune on a node that cannot see its folder ended well: $(cat tune.out tune.err)"
fi
array=$(ran_on korvel-lab-tune | awk 'END { print $1 }')
blinded=$(ran_on korvel-lab-tune | awk -v a="$array" '$1 == a && $3 == "node3" { print $2 }')
[ -n "$blinded" ] || fail "no shard of tune's job $array ran on node3: $(ran_on korvel-lab-tune)"
for i in $blinded; do
  want="korvel-lab-tune-rounds: round 1: shard $i/3 wrote no partial result: no log: its node node3 could not open $scratch/blind/tuning, or it never ran"
  grep -qxF "$want" tune.err || fail "tune's driver did not say '$want': $(cat tune.err)"
done
echo "slurm3 test: node3 cannot see tune's folder: its shards" $blinded "are named with their node"
scontrol update NodeName=node3 State=DRAIN Reason=blind
if ! KORVEL_LAB=$lab timeout 120 "$src/contrib/korvel-lab-slurm" -n 3 -d blind/study --wait \
  rec.txt "${small[@]}" >recipe.out 2>&1; then
  fail "the resumed study failed: $(cat recipe.out)"
fi
cmp small-one.txt blind/study/table.txt || fail "the resumed study's table is not the one-machine table"
echo "slurm3 test: with node3 drained, the study resumes on node1 and node2: the one-machine table"
