#!/usr/bin/env bash
# Installs, with Debian's apt-get and only when something is missing, what
# korvel's build (build), its demo (demo), its Debian package (package) or its
# tests (test) need.
# Packages must not start their own services while we install (chrony would
# discipline the machine's clock): a policy-rc.d refuses every start.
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
  need_cmd parallel || pkgs+=(parallel)
  need_cmd rsync || pkgs+=(rsync)
  need_cmd clang++ || pkgs+=(clang)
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
[ ${#pkgs[@]} -eq 0 ] && exit 0
if [ "$(id -u)" != 0 ] || ! need_cmd apt-get; then
  echo "install-deps: missing packages: ${pkgs[*]} (install them, or run as root on Debian)" >&2
  exit 1
fi
echo "== installing ${pkgs[*]}"
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq </dev/null
apt-get install -y -qq --no-install-recommends "${pkgs[@]}" </dev/null >/dev/null
# A packaged chronyd that started anyway is stopped: the tests run their own.
if pgrep -x chronyd >/dev/null && [ -f /run/chrony/chronyd.pid ]; then
  kill "$(cat /run/chrony/chronyd.pid)" 2>/dev/null || true
fi
