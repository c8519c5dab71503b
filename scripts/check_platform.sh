#!/usr/bin/env bash
# Linux-only system interfaces stay in the Linux backend of the platform
# layer (src/platform/linux): everything else in src/ is built for macOS as
# well, and reaches them through the portable functions of src/platform/*.h.
# Lists every use elsewhere as file:line and fails when there is one.
# Comments count too: a name that must not be called need not be mentioned.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

# Paths under src/ and helper/ (the frame switch program, built for macOS
# as well) where Linux-only interfaces belong (a directory ends in "/").
# The switch's Linux uplink is listed here by its file; the starter VM
# templates hold guest documents (a guest's own systemctl line), text that
# never runs on the host.
allowed=(
  src/platform/linux/
  helper/uplink_linux.c
  src/modules/snapshots/templates.cpp
)

# Extended regular expressions, one interface each.
patterns=(
  '\bpipe2\b'                              # close-on-exec pipes
  '\baccept4\b'
  '\bSOCK_(CLOEXEC|NONBLOCK)\b'            # socket type flags
  '\bSO_(DOMAIN|PEERCRED)\b'
  '\bclose_range\b|\bCLOSE_RANGE_[A-Z]+\b' # the descriptor sweep
  '\b(recvmmsg|sendmmsg)\b'                # batched datagrams
  '\bAF_PACKET\b'
  '\b(epoll_[a-z_]+|eventfd|signalfd|timerfd_[a-z_]+|inotify_[a-z_]+|memfd_create|prctl|sched_getaffinity)\b'
  '\bst_[amc]tim\b'                        # stat times (st_mtimespec on macOS)
  '\bsigtimedwait\b'                       # no timed signal wait on macOS
  '#[[:space:]]*include[[:space:]]*<linux/'
  '(^|[^[:alnum:]_.])/proc([/"]|$)'        # the proc file system (not "platform/process.h")
  '\bsystemctl\b'                          # systemd's host power (platform/power.h)
)

args=()
for p in "${patterns[@]}"; do args+=(-e "$p"); done

status=0
hits="$(grep -rnIE "${args[@]}" src helper)" || status=$?
if [ "$status" -gt 1 ]; then
  echo "check_platform: grep failed" >&2
  exit 2
fi

found=0
while IFS= read -r hit; do
  file="${hit%%:*}"
  ok=0
  for a in "${allowed[@]}"; do
    case "$a" in
      */) [[ "$file" == "$a"* ]] && ok=1 ;;
      *) [[ "$file" == "$a" ]] && ok=1 ;;
    esac
  done
  if [ "$ok" = 0 ]; then
    echo "$hit"
    found=$((found + 1))
  fi
done < <([ -n "$hits" ] && sort -t: -k1,1 -k2,2n <<<"$hits")

if [ "$found" -gt 0 ]; then
  echo "check_platform: $found use(s) of Linux-only interfaces outside src/platform/linux;" \
    "add a function to a src/platform header and implement it in the backends" >&2
  exit 1
fi
echo "check_platform: no Linux-only interface outside src/platform/linux"
