# shellcheck shell=bash disable=SC2154
# What the Slurm tests share, sourced after they set $scratch, $pids and
# fail(): the settings every test cluster has, munged started on the test's
# own socket, and the teardown that cancels what is left in the test's queue
# and stops every daemon the test started by its process id.

# Starts munged with its key, socket, pid, log and seed in $scratch, and
# waits (up to 10 s) for its socket.
slurm_start_munged() {
  munged -F --socket="$scratch/munge.sock" --key-file="$scratch/munge.key" \
    --pid-file="$scratch/munged.pid" --log-file="$scratch/munged.log" \
    --seed-file="$scratch/munged.seed" >"$scratch/munged.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ -S "$scratch/munge.sock" ] && break
    kill -0 "${pids[0]}" 2>/dev/null || break
    sleep 0.1
  done
  [ -S "$scratch/munge.sock" ] || { logs >&2; fail "cannot start Slurm: munged did not start"; }
}

# The EXIT trap: the queue's jobs cancelled (when a controller was set up),
# then TERM to each daemon, KILL after 5 s, and $scratch removed.
slurm_stop() {
  local p
  if [ -n "${SLURM_CONF:-}" ] && [ -n "$(squeue -h 2>/dev/null)" ]; then
    squeue -h -o %A 2>/dev/null | xargs -r scancel 2>/dev/null || true
    for _ in $(seq 1 50); do
      [ -z "$(squeue -h 2>/dev/null)" ] && break
      sleep 0.1
    done
  fi
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$scratch"
}

# The settings every test cluster has, whatever its nodes: root runs it,
# munge on the test's own socket, state and the controller's files in
# $scratch, and no plugin that needs more than one machine's processes.
slurm_conf_common() {
  cat <<EOF
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$scratch/munge.sock
StateSaveLocation=$scratch/state
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmctldLogFile=$scratch/slurmctld.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
EOF
}
