# Sourced by the scripts that run chronyd servers on loopback addresses.
# Sourcing makes the folder $work and the list pids (background processes
# the script starts); at exit both, and every chronyd, are cleaned up.
# start_chronyd WORK INDEX ADDRESS STRATUM starts one in WORK/sINDEX, as
# user _chrony, without the capability to set the clock (chronyd -x only
# serves time), and stop_chronyds WORK ends every one started there.
# start_three_chronyds FIRST starts three at 127.0.0.FIRST and the next two
# addresses, strata 1 to 3, lists them in servers and waits a second for
# them to listen.
start_chronyd() {
  local dir=$1/s$2 addr=$3 stratum=$4
  mkdir "$dir"; chown _chrony:_chrony "$dir"; chmod 750 "$dir"
  cat > "$dir/chronyd.conf" <<CONF
bindaddress $addr
port 123
allow 127.0.0.0/8
local stratum $stratum
cmdport 0
bindcmdaddress $dir/chronyd.sock
pidfile $dir/chronyd.pid
driftfile $dir/chronyd.drift
CONF
  setpriv --bounding-set -sys_time -- chronyd -x -u _chrony -f "$dir/chronyd.conf" -l "$dir/chronyd.log"
}

start_three_chronyds() {
  local i
  servers=()
  for i in 0 1 2; do
    start_chronyd "$work" $i "127.0.0.$(($1 + i))" $((i + 1))
    servers+=("127.0.0.$(($1 + i))")
  done
  sleep 1
}

stop_chronyds() {
  local f
  for f in "$1"/*/chronyd.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
}

work=$(mktemp -d)
pids=()
loopback_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_chronyds "$work"
  rm -rf "$work"
}
trap loopback_cleanup EXIT
