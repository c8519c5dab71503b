#!/usr/bin/env bash
# Installs what kiln needs, builds everything and runs the whole test suite:
# unit and integration tests, then the unit tests again in a build with
# AddressSanitizer and UBSan. `--quick` skips the sanitizer build.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

sanitize=1
for arg in "$@"; do
  case "$arg" in
    --quick) sanitize=0 ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
  esac
done

bash scripts/bootstrap.sh

start=$(date +%s)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
echo "build took $(( $(date +%s) - start ))s"
ctest --test-dir build --output-on-failure -j2 --timeout 600

if [ "$sanitize" = 1 ]; then
  start=$(date +%s)
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKILN_SANITIZE=ON -DKILN_UNIT_TESTS_ONLY=ON >/dev/null
  cmake --build build-asan
  echo "sanitizer build took $(( $(date +%s) - start ))s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j2 --timeout 600 -L unit
fi
