#!/usr/bin/env bash
# The GNU parallel drivers resume after a shard was killed: the first run of
# contrib/korvel-lab-parallel and of contrib/korvel-lab-tune-rounds loses
# one shard (its korvel-lab is killed), names it with the command that
# redoes it, and fails; run again with the same arguments, each keeps the
# partial results it had (the same files, untouched), runs the missing
# shard alone, adds its line to parallel's joblog, and ends with the
# one-machine result, byte for byte. Another study in the same folder starts
# afresh. A host given as 2/HOST runs two shards at a time, and tune's
# rounds can be shipped to another host (--transfer).
#
#   resume_test.sh KORVEL_LAB SOURCE_DIR
set -euo pipefail
lab=$1 src=$2
fail() {
  echo "resume test: $*" >&2
  exit 1
}
command -v parallel >/dev/null || fail "no GNU parallel (tools/install-deps.sh installs it)"
scratch=$(mktemp -d /tmp/korvel-resume-test-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# A korvel-lab that kills itself as the shard named by $scratch/kill (its
# partial result's file name), until that file is gone.
cat >lab.sh <<EOF
#!/usr/bin/env bash
if [ -e "$scratch/kill" ]; then
  for a in "\$@"; do [ "\$a" = "\$(cat "$scratch/kill")" ] && kill -KILL \$\$; done
fi
exec "$lab" "\$@"
EOF
chmod +x lab.sh
export KORVEL_LAB=$scratch/lab.sh

# Files' identities (inode and modification time): kept means untouched.
stamps() { stat -c '%n %i %Y.%y' "$@"; }

"$lab" synth -d 3600 -n 2 --jitter 1e-4 -o rec.txt
grid=(-p pll_std_p_init=0.1,0.3,0.5 -p ntp_filter_average=5,40 --freq 5)
"$lab" sweep rec.txt "${grid[@]}" >one.txt
echo part-2.txt >kill
if "$src/contrib/korvel-lab-parallel" -n 4 -d study rec.txt "${grid[@]}" >out.txt 2>err.txt; then
  fail "a sweep with a killed shard ended well"
fi
redo="korvel-lab-parallel: shard 2/4 wrote no partial result; redo it with: $scratch/lab.sh sweep $scratch/rec.txt -p pll_std_p_init=0.1\\,0.3\\,0.5 -p ntp_filter_average=5\\,40 --freq 5 --shard 2/4 -o $scratch/study/part-2.txt"
grep -qxF "$redo" err.txt || fail "no redo line '$redo' in: $(cat err.txt)"
grep -qx "Failure: merge: shard 2/4 is missing" err.txt || fail "the merge: $(cat err.txt)"
[ "$(wc -l <study/jobs.log)" = 5 ] || fail "the joblog: $(cat study/jobs.log)"
before=$(stamps study/part-[134].txt)
# The redo line, run as it stands, writes the missing partial result.
(rm kill && eval "${redo#*redo it with: }" && echo part-2.txt >kill) || fail "the redo line failed"
# (the same but for its command line, which is in it).
cmp <(grep -v '^arg ' study/part-2.txt) \
  <("$lab" sweep "$scratch/rec.txt" "${grid[@]}" --shard 2/4 -o - | grep -v '^arg ') ||
  fail "the redo line wrote another partial result"
rm study/part-2.txt kill
"$src/contrib/korvel-lab-parallel" -n 4 -d study rec.txt "${grid[@]}" >out.txt 2>err.txt ||
  fail "the resumed sweep failed: $(cat err.txt)"
cmp one.txt out.txt || fail "the resumed sweep's table differs from the one-machine table"
[ "$(cat err.txt)" = "korvel-lab-parallel: resuming: 3 of 4 partial results kept, 1 shards to run" ] ||
  fail "the resumed sweep said: $(cat err.txt)"
[ "$(stamps study/part-[134].txt)" = "$before" ] || fail "the kept partial results were rewritten"
[ "$(wc -l <study/jobs.log)" = 6 ] && grep -q -- '--shard 2/4 -o part-2.txt$' <(tail -n 1 study/jobs.log) ||
  fail "the joblog after the resume: $(cat study/jobs.log)"
# Another grid in the same folder: nothing of the first is kept.
"$src/contrib/korvel-lab-parallel" -n 4 -d study rec.txt -p pll_std_p_init=0.2,0.4 >out.txt 2>err.txt ||
  fail "another study in the folder failed: $(cat err.txt)"
[ ! -s err.txt ] && [ "$(wc -l <study/jobs.log)" = 5 ] || fail "another study kept something: $(cat err.txt)"
echo "resume test: korvel-lab-parallel ran the killed shard alone and merged the one-machine table"
# -S 2/: runs two shards at a time on this host, -J 1 notwithstanding: each
# shard notes how many run beside it (itself included) after a second.
mkdir running
cat >slow.sh <<EOF
#!/usr/bin/env bash
touch "$scratch/running/\$\$"
sleep 1
ls "$scratch/running" | wc -l >>"$scratch/beside.txt"
rm "$scratch/running/\$\$"
exec "$lab" "\$@"
EOF
chmod +x slow.sh
KORVEL_LAB=$scratch/slow.sh "$src/contrib/korvel-lab-parallel" -n 4 -J 1 -S 2/: -d slots rec.txt \
  "${grid[@]}" >out.txt 2>err.txt || fail "-S 2/: failed: $(cat err.txt)"
cmp one.txt out.txt || fail "-S 2/: another table"
[ "$(sort -n beside.txt | tail -n 1)" = 2 ] || fail "-S 2/: shards at a time: $(cat beside.txt)"
echo "resume test: -S 2/: ran two shards at a time"


# tune: round 3's second shard is killed; the rounds before stay.
printf 'as-recorded:\ncold: --freq 30 --offset 0.5\n' >battery.txt
"$lab" synth -d 1200 -n 2 --jitter 1e-4 -o short.txt
tune=(--seeds 2 --battery "$scratch/battery.txt")
"$lab" tune short.txt "${tune[@]}" >tune-one.txt
echo "$scratch/tuning/round-3-part-2.txt" >kill
if "$src/contrib/korvel-lab-tune-rounds" -n 3 -J 3 -d tuning short.txt "${tune[@]}" >out.txt 2>err.txt; then
  fail "a tune with a killed shard ended well"
fi
grep -q "^korvel-lab-tune-rounds: round 3: shard 2/3 wrote no partial result$" err.txt &&
  grep -q "^korvel-lab-tune-rounds: round 3: redo it with: $scratch/lab.sh tune $scratch/short.txt --seeds 2 --battery $scratch/battery.txt --known $scratch/tuning/round-1-part-1.txt .* --shard 2/3 -o $scratch/tuning/round-3-part-2.txt$" err.txt ||
  fail "the killed shard was not named with its command: $(cat err.txt)"
before=$(stamps tuning/round-[12]-part-*.txt tuning/round-3-part-[13].txt)
lines=$(wc -l <tuning/jobs.log)
rm kill
"$src/contrib/korvel-lab-tune-rounds" -n 3 -J 3 -d tuning short.txt "${tune[@]}" >out.txt 2>err.txt ||
  fail "the resumed tune failed: $(cat err.txt)"
cmp tune-one.txt out.txt || fail "the resumed tune differs from the one-machine tune"
[ "$(stamps tuning/round-[12]-part-*.txt tuning/round-3-part-[13].txt)" = "$before" ] ||
  fail "the kept partial results were rewritten"
printf 'korvel-lab-tune-rounds: round %s\n' "1: 3 partial results kept" "2: 3 partial results kept" \
  "3: 1 shards done, 2 kept" >want.txt
head -n 3 err.txt | cmp - want.txt || fail "the resumed tune said: $(cat err.txt)"
grep -q -- '--shard 2/3 -o '"$scratch"'/tuning/round-3-part-2.txt$' <(sed -n "$((lines + 1))p" tuning/jobs.log) ||
  fail "the joblog after the resume: $(cat tuning/jobs.log)"
# No round after the one the replay needs last: every round has its work.
for f in tuning/round-*-part-1.txt; do
  ! grep -qx 'grid 0' "$f" || fail "$f: a round with nothing to evaluate"
done
echo "resume test: korvel-lab-tune-rounds ran the killed shard alone and replayed the one-machine tune"

# --transfer: another host (this one, reached by an ssh of the test's own
# that runs the command in a home folder of that host's, with SHELL set as
# sshd sets it) gets the recording, the battery and the rounds before, and
# sends each partial result back; nothing is left there.
mkdir here there
cat >ssh.sh <<EOF
#!/bin/bash
echo "\$*" >>"$scratch/ssh.log"
host=\$1; shift; [ "\$1" = -- ] && shift
cd "$scratch/there" && HOME="$scratch/there" SHELL=/bin/bash exec bash -c "\$*"
EOF
chmod +x ssh.sh
HOME=$scratch/here PARALLEL="--ssh $scratch/ssh.sh" "$src/contrib/korvel-lab-tune-rounds" -n 3 \
  -S 2/other -d "$scratch/here/shipped" --transfer short.txt "${tune[@]}" >out.txt 2>err.txt ||
  fail "the shipped tune failed: $(cat err.txt)"
cmp tune-one.txt out.txt || fail "the shipped tune differs from the one-machine tune"
grep -q "rsync --server --sender" ssh.log || fail "no partial result came back by rsync"
[ -z "$(ls -A there)" ] || fail "the shipped tune left $(ls -A there) on the other host"
echo "resume test: korvel-lab-tune-rounds --transfer shipped the rounds and replayed the one-machine tune"
