#!/usr/bin/env bash
# Installs what kiln needs, builds everything and runs the whole test suite
# (unit and integration tests).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

bash scripts/bootstrap.sh
start=$(date +%s)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
echo "build took $(( $(date +%s) - start ))s"

ctest --test-dir build --output-on-failure -j2 --timeout 600
