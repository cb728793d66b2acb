#!/usr/bin/env bash
# Installs, with Debian's apt-get and only when something is missing, what
# korvel's build (build), its demo (demo), its Debian package (package) or its
# tests (test) need.
# Packages must not start their own services while we install (chrony would
# discipline the machine's clock): a policy-rc.d refuses every start while
# apt-get runs, and goes when it ends (one already there comes back). No
# process is stopped but a chronyd that the install itself started anyway.
set -euo pipefail
what=${1:-test}
need_cmd() { command -v "$1" >/dev/null 2>&1; }
need_file() { [ -e "$1" ]; }

pkgs=()
need_cmd g++ || pkgs+=(g++)
need_cmd cmake || pkgs+=(cmake)
need_cmd ninja || pkgs+=(ninja-build)
# OpenSSL 3 for Network Time Security (the build leaves NTS out without it).
need_file /usr/include/openssl/ssl.h || pkgs+=(libssl-dev)
if [ "$what" != build ]; then
  need_cmd gnuplot || pkgs+=(gnuplot-nox)
fi
if [ "$what" = test ]; then
  need_file /usr/include/gtest/gtest.h || pkgs+=(libgtest-dev)
  need_file /usr/include/gmock/gmock.h || pkgs+=(libgmock-dev)
  need_cmd setpriv || pkgs+=(util-linux)
  need_file /etc/services || pkgs+=(netbase)
  need_cmd chronyd || [ -x /usr/sbin/chronyd ] || pkgs+=(chrony)
  need_cmd faketime || pkgs+=(faketime)
  # The NTS tests make their servers' certificates.
  need_cmd openssl || pkgs+=(openssl)
  need_cmd groff || pkgs+=(groff-base)
  need_cmd logrotate || [ -x /usr/sbin/logrotate ] || pkgs+=(logrotate)
  need_cmd python3 || pkgs+=(python3)
  # korvel-status --prometheus, read back by the Prometheus client's parser.
  /usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null || pkgs+=(python3-prometheus-client)
  need_cmd slurmctld || pkgs+=(slurm-wlm)
  need_cmd munged || pkgs+=(munge)
  # The Slurm tests' own network namespaces, and the host names of the
  # three-node test's nodes.
  need_cmd ip || pkgs+=(iproute2)
  need_cmd hostname || pkgs+=(hostname)
  need_cmd parallel || pkgs+=(parallel)
  need_cmd rsync || pkgs+=(rsync)
  need_cmd clang++ || pkgs+=(clang)
  # The layout check of tools/test.sh (tools/format-check.sh).
  need_cmd clang-format || pkgs+=(clang-format)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
    pkgs+=(libclang-rt-14-dev)
fi
if [ "$what" = test ] || [ "$what" = package ]; then
  # The Debian package (tools/build-deb.sh) and its checks. systemd is there
  # for systemd-analyze only: nothing is enabled or started.
  need_cmd dpkg-buildflags || pkgs+=(dpkg-dev)
  need_cmd file || pkgs+=(file)
  need_cmd lintian || pkgs+=(lintian)
  need_cmd systemd-analyze || pkgs+=(systemd)
  need_cmd man || pkgs+=(man-db)
fi
# ntpsec's ntpd serves NTS to a live test as a black-box peer. Its package
# conflicts with chrony, so it is only fetched (340 kB, never installed) into
# a folder that the test unpacks it from.
ntpsec_cache=/var/cache/korvel-tests/ntpsec
if [ "$what" = test ] && [ "$(id -u)" = 0 ] && need_cmd apt-get &&
  ! ls "$ntpsec_cache"/ntpsec_*.deb >/dev/null 2>&1; then
  mkdir -p "$ntpsec_cache"
  fetch_ntpsec() { (cd "$ntpsec_cache" && apt-get download -qq ntpsec </dev/null >/dev/null 2>&1); }
  # A fresh machine may have no package lists yet: read them, then once more.
  fetch_ntpsec || { apt-get update -qq </dev/null >/dev/null 2>&1 && fetch_ntpsec; } ||
    echo "install-deps: cannot fetch ntpsec's package (its live test will be skipped)" >&2
fi
[ ${#pkgs[@]} -eq 0 ] && exit 0
if [ "$(id -u)" != 0 ] || ! need_cmd apt-get; then
  echo "install-deps: missing packages: ${pkgs[*]} (install them, or run as root on Debian)" >&2
  exit 1
fi
echo "== installing ${pkgs[*]}"

# Our policy in place of any other for the install; the trap puts back what
# was there (or nothing) however the script ends.
policy=/usr/sbin/policy-rc.d
saved=
restore_policy() {
  if [ -n "$saved" ]; then
    mv -f "$saved" "$policy"
  else
    rm -f "$policy"
  fi
}
if [ -e "$policy" ] || [ -L "$policy" ]; then
  saved=$(mktemp "$policy.korvel-saved.XXXXXX")
  mv -f "$policy" "$saved"
fi
trap restore_policy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
printf '#!/bin/sh\nexit 101\n' > "$policy"
chmod 755 "$policy"

# chronyd's pid file as it was, and the moment the install starts (in clock
# ticks since boot, as /proc/PID/stat counts a process's start).
pidfile=/run/chrony/chronyd.pid
pid_before=$(cat "$pidfile" 2>/dev/null || true)
ticks=$(getconf CLK_TCK)
started=$(awk -v hz="$ticks" '{ printf "%d", $1 * hz }' /proc/uptime)

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq </dev/null
apt-get install -y -qq --no-install-recommends "${pkgs[@]}" </dev/null >/dev/null

# A chronyd that the install started despite the policy wrote its pid file
# during the install: that pid is new, its process began after the install
# did and runs /usr/sbin/chronyd. Only that one is stopped (the tests run
# their own); any other chronyd, the machine's own included, is left alone.
pid=$(cat "$pidfile" 2>/dev/null || true)
if [[ $pid =~ ^[1-9][0-9]*$ ]] && [ "$pid" != "$pid_before" ] &&
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/sbin/chronyd ]; then
  # Field 22 of /proc/PID/stat, counted after the name in parentheses.
  since=$(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $20 }')
  if [ "${since:-0}" -ge "$started" ]; then
    echo "== stopping the chronyd (pid $pid) that the install started"
    kill "$pid" 2>/dev/null || true
  fi
fi
