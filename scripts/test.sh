#!/usr/bin/env bash
# Installs what kiln needs, builds everything and runs the whole test suite:
# unit and integration tests, then the unit tests again in a build with
# AddressSanitizer and UBSan, then a short run (20 s) of every fuzz target.
# `--quick` skips the sanitizer build and the fuzz run; `--no-fuzz` skips
# only the fuzz run.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

sanitize=1
fuzz=1
for arg in "$@"; do
  case "$arg" in
    --quick) sanitize=0; fuzz=0 ;;
    --no-fuzz) fuzz=0 ;;
    *) echo "usage: $0 [--quick] [--no-fuzz]" >&2; exit 2 ;;
  esac
done

bash scripts/bootstrap.sh
# Linux-only calls outside the Linux backend break the macOS build: fail
# before spending time on this one.
bash scripts/check_platform.sh

start=$(date +%s)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
echo "build took $(( $(date +%s) - start ))s"
ctest --test-dir build --output-on-failure -j2 --timeout 600
# The browser tests' figures (their screenshots are beside them).
if [ -f build/tests/web/screenshots/figures.txt ]; then
  sed 's/^/web UI: /' build/tests/web/screenshots/figures.txt
fi

if [ "$sanitize" = 1 ]; then
  start=$(date +%s)
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKILN_SANITIZE=ON -DKILN_UNIT_TESTS_ONLY=ON >/dev/null
  cmake --build build-asan
  echo "sanitizer build took $(( $(date +%s) - start ))s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j2 --timeout 600 -L unit
fi

if [ "$fuzz" = 1 ]; then
  start=$(date +%s)
  bash scripts/fuzz.sh --seconds 20
  echo "fuzz smoke run took $(( $(date +%s) - start ))s"
fi
