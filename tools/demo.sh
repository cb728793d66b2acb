#!/usr/bin/env bash
# Builds korvel and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target korvel korvel-cet
echo "== korvel --run-tests"
./build/korvel --run-tests
echo "== korvel-cet --run-tests"
./build/korvel-cet --run-tests
echo
