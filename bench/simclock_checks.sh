# Sourced by the side-by-side benchmarks: what each checks before and after
# its run, so that no client on the preloaded clock can reach the machine's.
# Needs $lib (the preload), $out (the run's folder) and the array nocap.

# The kernel's clock state, read only (modes 0).
kernel_clock() {
  python3 - <<'PY'
import ctypes
class TV(ctypes.Structure): _fields_ = [("s", ctypes.c_long), ("u", ctypes.c_long)]
class TX(ctypes.Structure):
    _fields_ = [("modes", ctypes.c_uint), ("offset", ctypes.c_long), ("freq", ctypes.c_long),
                ("maxerror", ctypes.c_long), ("esterror", ctypes.c_long), ("status", ctypes.c_int),
                ("constant", ctypes.c_long), ("precision", ctypes.c_long),
                ("tolerance", ctypes.c_long), ("time", TV), ("tick", ctypes.c_long),
                ("pad", ctypes.c_long * 20)]
tx = TX()
ctypes.CDLL(None, use_errno=True).adjtimex(ctypes.byref(tx))
print(f"freq {tx.freq} tick {tx.tick} status {tx.status:#x} offset {tx.offset}")
PY
}

# The guard works: a clock system call made past the preload ends the process.
check_guard() {
  local rc=0
  "${nocap[@]}" env LD_PRELOAD="$lib" SIMCLOCK_GUARD=1 /usr/bin/python3 -c \
    'import ctypes; ctypes.CDLL(None).syscall(159, ctypes.create_string_buffer(256))' \
    2> "$out/guard.err" || rc=$?
  if [ "$rc" != 97 ]; then
    echo "the preload's guard did not stop a direct adjtimex (exit $rc)" >&2
    exit 1
  fi
}
