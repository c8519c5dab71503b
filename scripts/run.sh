#!/usr/bin/env bash
# Installs what kiln needs, builds it and runs the daemon on a data directory
# inside the checkout, serving plain HTTP on loopback.
# Extra arguments go to `kiln serve` (for example --addr 127.0.0.1:9090).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target kiln

exec ./build/src/cli/kiln --data-dir "$here/data" serve --tls=false --addr 127.0.0.1:8080 "$@"
