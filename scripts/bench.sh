#!/usr/bin/env bash
# Builds kiln and runs every benchmark; each prints its figures. nginx is
# installed for the HTTP comparison (its service is not started), with wrk
# and h2load as load generators.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/bootstrap.sh
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  # Keep the package's own service from starting on port 80.
  printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee /usr/sbin/policy-rc.d >/dev/null
  $sudo_cmd chmod +x /usr/sbin/policy-rc.d
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends nginx-light || \
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends nginx
  $sudo_cmd rm -f /usr/sbin/policy-rc.d
fi
# The load generators: wrk (HTTP/1.1, plain and TLS) and h2load (HTTP/2).
for tool in wrk:wrk h2load:nghttp2-client; do
  if ! command -v "${tool%%:*}" >/dev/null; then
    sudo_cmd=""
    [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${tool#*:}"
  fi
done
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target kiln list_bench driver_bench jobs_bench http_bench stream_bench switch_bench soak_bench upload_bench backup_bench snapshot_bench
# Every benchmark runs, also after one fails; the script fails at the end
# if any did.
failed=()
run() {
  echo "== $*"
  "$@" || failed+=("$*")
}
for b in list_bench jobs_bench http_bench stream_bench driver_bench switch_bench soak_bench upload_bench backup_bench snapshot_bench; do
  run "build/bench/$b"
done
run build/bench/http_bench --blocking 8
if [ ${#failed[@]} -gt 0 ]; then
  printf 'bench: failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
