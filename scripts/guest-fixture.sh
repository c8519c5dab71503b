#!/usr/bin/env bash
# Builds the small arm64 Linux guest that the end-to-end tests boot, and
# prints the path of the finished qcow2 image on standard output (progress
# goes to standard error).
#
# The guest is made only from Debian packages (kernel, busybox, systemd-boot,
# qemu-guest-agent and its libraries), downloaded with apt-get for the arm64
# architecture and unpacked without installing them. It boots through
# systemd-boot into an initramfs that loads the storage, network and console
# drivers, finds the root file system by its label and switches to it. There
# busybox init runs:
#   - a root shell on the serial port ttyAMA0 (prompt "root@HOSTNAME:DIR# ");
#   - the QEMU guest agent on /dev/virtio-ports/org.qemu.guest_agent.0;
#   - static addresses from the seed's network-config for the interfaces it
#     names by MAC, and a DHCP client on every other network interface, also
#     on interfaces hot-plugged later;
#   - a power-off on the ACPI power button (QMP system_powerdown).
# The host name is local-hostname from the meta-data of an attached cloud-init
# seed (a disk labelled CIDATA), else "kiln-guest".
#
# No loop devices and no mounts: the ext4 root is made with mke2fs -d, the
# FAT system partition with mkfs.vfat -C and mtools, the GPT with sfdisk on a
# plain file, and the partitions are copied in with dd.
#
# The image is cached in ${KILN_FIXTURE_CACHE:-$HOME/.cache/kiln-fixture}
# under a name derived from this script's content and the versions of the
# packages it uses, so it is rebuilt only when one of them changes.
set -euo pipefail

cache="${KILN_FIXTURE_CACHE:-${HOME:?set HOME or KILN_FIXTURE_CACHE}/.cache/kiln-fixture}"
self="$(readlink -f "$0")"

log() { echo "guest-fixture: $*" >&2; }
die() { log "$*"; exit 1; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

for tool in apt-get apt-cache dpkg-deb readelf cpio gzip mke2fs mkfs.vfat mmd mcopy sfdisk qemu-img flock sha256sum; do
  command -v "$tool" >/dev/null || die "$tool is missing; run scripts/bootstrap.sh"
done

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9  # one build at a time per cache

# --- packages -------------------------------------------------------------

# arm64 package indexes next to the host's own (idempotent).
refreshed=0
refresh_index() {
  log "updating package indexes"
  $SUDO apt-get update -q >&2 || die "apt-get update failed (no access to the Debian mirrors?)"
  refreshed=1
}
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  refresh_index
fi
if ! compgen -G '/var/lib/apt/lists/*_binary-arm64_Packages*' >/dev/null; then
  [ "$refreshed" = 1 ] && die "no arm64 package index after apt-get update"
  refresh_index
fi

# apt-cache rebuilds its whole package cache on each call where that cache is
# switched off (as in containers), so versions are looked up in two calls.
declare -A version=()
shown=""
lookup() {  # records the candidate version of each arm64 package named
  local p v
  shown="$(apt-cache show --no-all-versions "${@/%/:arm64}" 2>/dev/null)" || true
  while IFS=$'\t' read -r p v; do version[$p]="$v"; done < <(
    awk '/^Package: /{p=$2} /^Version: /{print p "\t" $2}' <<<"$shown")
}
resolve() {
  lookup linux-image-cloud-arm64 busybox-static systemd-boot-efi qemu-guest-agent \
    libc6 libglib2.0-0 libpcre2-8-0 libnuma1 libudev1 liburing2
  # The metapackage names the kernel package and, usually, its exact version.
  read -r kernel_pkg kernel_ver < <(awk '/^Package: linux-image-cloud-arm64$/{m=1}
    m && /^Depends: /{v=""; if ($3 == "(=") {v=$4; sub(/\).*/, "", v)}; print $2, v; exit}' <<<"$shown") || true
  [ -n "${kernel_pkg:-}" ] || die "cannot resolve the kernel of linux-image-cloud-arm64"
  if [ -n "${kernel_ver:-}" ]; then version[$kernel_pkg]="$kernel_ver"; else lookup "$kernel_pkg"; fi
}

# The versions are resolved again only when the package indexes changed:
# a lookup takes seconds on a busy machine.
lists_stamp="$( (dpkg --print-foreign-architectures
  stat -c '%n %s %Y' /var/lib/apt/lists/*_Packages* 2>/dev/null) | sha256sum | cut -c1-16)"
resolved="$cache/versions-$lists_stamp"
if [ -s "$resolved" ]; then
  { read -r kernel_pkg; while read -r p v; do version[$p]="$v"; done; } <"$resolved"
else
  resolve
  rm -f "$cache"/versions-*
fi

packages=("$kernel_pkg" busybox-static systemd-boot-efi qemu-guest-agent
  libc6 libglib2.0-0 libpcre2-8-0 libnuma1 libudev1 liburing2)

manifest=""
for p in "${packages[@]}"; do
  [ -n "${version[$p]-}" ] || die "no arm64 candidate for $p"
  manifest+="$p=${version[$p]}"$'\n'
done
if [ ! -s "$resolved" ]; then
  { echo "$kernel_pkg"; for p in "${packages[@]}"; do echo "$p ${version[$p]}"; done; } >"$resolved.tmp"
  mv -f "$resolved.tmp" "$resolved"
fi

key="$( (sha256sum <"$self"; printf '%s' "$manifest") | sha256sum | cut -c1-16)"
image="$cache/guest-$key.qcow2"
if [ -s "$image" ]; then
  log "cached $image"
  echo "$image"
  exit 0
fi

started=$(date +%s)
debs="$cache/debs"
mkdir -p "$debs"
# apt-get names each file after the package and version; earlier downloads
# of the same versions are kept and used again.
downloaded() {  # the downloaded file of package $1 at its candidate version, or nothing
  local d
  for d in "$debs/${1}_"*"_arm64.deb"; do
    if [ -f "$d" ] && [ "$(dpkg-deb -f "$d" Version)" = "${version[$1]}" ]; then
      echo "$d"
      return
    fi
  done
}
fetch() {
  local want=() p
  for p in "${packages[@]}"; do
    [ -n "$(downloaded "$p")" ] || want+=("$p:arm64=${version[$p]}")
  done
  [ ${#want[@]} -eq 0 ] && return 0
  log "downloading ${want[*]}"
  # As root apt drops privileges to _apt, which may not write to the cache.
  (cd "$debs" && apt-get -q -o APT::Sandbox::User=root download "${want[@]}" >&2)
}
if ! fetch; then
  # Stale indexes name versions the mirror no longer has: refresh them and
  # start over once, with the versions resolved again.
  if [ "$refreshed" = 1 ] || [ -n "${KILN_FIXTURE_REFRESHED:-}" ]; then
    die "apt-get download failed (no access to the Debian mirrors?)"
  fi
  refresh_index
  rm -f "$cache"/versions-*
  KILN_FIXTURE_REFRESHED=1 exec "$self"
fi

work="$(mktemp -d "$cache/work.XXXXXX")"
trap 'rm -rf "$work"' EXIT

deb() {  # the downloaded file of package $1
  local d
  d="$(downloaded "$1")"
  [ -n "$d" ] || die "no download of $1 ${version[$1]}"
  echo "$d"
}

# --- unpack -----------------------------------------------------------------

kern="$work/kernel"
mkdir -p "$kern"
dpkg-deb -x "$(deb "$kernel_pkg")" "$kern"
vmlinuz="$(ls "$kern"/boot/vmlinuz-* | head -n 1)"
kver="${vmlinuz##*/vmlinuz-}"
moddir="$kern/lib/modules/$kver"

root="$work/root"
mkdir -p "$root"
for p in busybox-static qemu-guest-agent libc6 libglib2.0-0 libpcre2-8-0 libnuma1 libudev1 liburing2; do
  dpkg-deb -x "$(deb "$p")" "$root"
done
rm -rf "$root/usr/share/doc" "$root/usr/share/man" "$root/usr/share/lintian" "$root/usr/share/locale" \
  "$root/usr/lib/aarch64-linux-gnu/gconv" "$root/etc/init.d" "$root/lib/systemd" "$root/usr/lib/systemd"

boot="$work/boot"
mkdir -p "$boot"
dpkg-deb -x "$(deb systemd-boot-efi)" "$boot"
sdboot="$boot/usr/lib/systemd/boot/efi/systemd-bootaa64.efi"
[ -f "$sdboot" ] || die "systemd-bootaa64.efi not found in systemd-boot-efi"

# Every shared library qemu-ga needs must be in the root: the package list
# above is fixed, so a new dependency has to fail the build here rather than
# the agent inside the guest.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
check_libs() {
  local todo=("$root/usr/sbin/qemu-ga") seen=" " f lib path
  while [ ${#todo[@]} -gt 0 ]; do
    f="${todo[0]}"
    todo=("${todo[@]:1}")
    for lib in $(needed "$f"); do
      case "$seen" in *" $lib "*) continue ;; esac
      seen+="$lib "
      path=""
      for d in lib/aarch64-linux-gnu usr/lib/aarch64-linux-gnu lib usr/lib; do
        if [ -e "$root/$d/$lib" ]; then path="$(readlink -f "$root/$d/$lib")"; break; fi
      done
      [ -n "$path" ] || die "qemu-ga needs $lib, which no unpacked package provides"
      todo+=("$path")
    done
  done
}
check_libs

# --- initramfs --------------------------------------------------------------

# The drivers for the virtio SCSI disks, network cards, agent port, random
# number generator, the ISO 9660 seed and the input events of the power
# button, each after the modules it depends on (read from .modinfo).
modpath() {  # the file of module $1 (names use _ where files may use -)
  local n="$1" alt="${1//_/-}"
  find "$moddir/kernel" \( -name "$n.ko" -o -name "$alt.ko" \) -print -quit
}
order=()
visit() {
  local m="$1" f dep
  case " ${order[*]-} " in *" $m "*) return ;; esac
  f="$(modpath "$m")"
  [ -n "$f" ] || die "kernel module $m not found in $kernel_pkg"
  for dep in $(readelf -p .modinfo "$f" | sed -n 's/.*depends=//p' | tr ',' ' '); do
    visit "$dep"
  done
  case " ${order[*]-} " in *" $m "*) return ;; esac
  order+=("$m")
}
for m in virtio_pci virtio_scsi sd_mod virtio_net virtio_console virtio_rng isofs evdev; do visit "$m"; done
log "initramfs modules: ${order[*]}"

initrd="$work/initrd"
mkdir -p "$initrd/bin" "$initrd/lib/modules" "$initrd/proc" "$initrd/sys" "$initrd/dev" "$initrd/newroot"
cp "$root/bin/busybox" "$initrd/bin/busybox"
for m in "${order[@]}"; do
  cp "$(modpath "$m")" "$initrd/lib/modules/$m.ko"
  echo "$m" >>"$initrd/lib/modules/order"
done
cat >"$initrd/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec 0</dev/console 1>/dev/console 2>&1
while read -r m; do insmod "/lib/modules/$m.ko"; done </lib/modules/order
# The boot disk is whichever SCSI disk carries the root label.
i=0
until dev="$(findfs LABEL=kiln-root 2>/dev/null)"; do
  i=$((i + 1))
  if [ "$i" -gt 300 ]; then
    echo "kiln-guest: no disk labelled kiln-root" >/dev/console
    exec sh </dev/console >/dev/console 2>&1
  fi
  sleep 0.1
done
mount -t ext4 -o rw "$dev" /newroot
mount --move /dev /newroot/dev
mount --move /sys /newroot/sys
mount --move /proc /newroot/proc
exec switch_root /newroot /sbin/init
EOF
chmod 0755 "$initrd/init"
(cd "$initrd" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 >"$work/initrd.img"

# --- root file system -------------------------------------------------------

mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc/init.d,etc/acpi,dev,proc,sys,run,tmp,root,var,mnt}
chmod 1777 "$root/tmp"
chmod 0700 "$root/root"
ln -sfn ../run "$root/var/run"
ln -sfn busybox "$root/bin/sh"
ln -sfn ../bin/busybox "$root/sbin/init"

cat >"$root/etc/inittab" <<'EOF'
::sysinit:/etc/init.d/rcS
ttyAMA0::respawn:-/bin/sh
::respawn:/sbin/kiln-qga
::respawn:/sbin/acpid -f -c /etc/acpi -a /etc/acpid.conf -l /run/acpid.log
::shutdown:/etc/init.d/rcK
EOF

cat >"$root/etc/init.d/rcS" <<'EOF'
#!/bin/sh
/bin/busybox --install -s 2>/dev/null
export PATH=/sbin:/usr/sbin:/bin:/usr/bin
mkdir -p /dev/pts /dev/virtio-ports
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=0755 tmpfs /run
mount -o remount,rw /

# Named agent ports, as udev would link them.
for p in /sys/class/virtio-ports/*; do
  [ -r "$p/name" ] || continue
  name="$(cat "$p/name")"
  [ -n "$name" ] && ln -sf "/dev/${p##*/}" "/dev/virtio-ports/$name"
done

# The host name from a cloud-init seed, found by its label.
name=""
i=0
while [ "$i" -lt 10 ]; do
  seed="$(findfs LABEL=CIDATA 2>/dev/null || findfs LABEL=cidata 2>/dev/null)" && break
  seed=""
  i=$((i + 1))
  sleep 0.1
done
if [ -n "$seed" ]; then
  mkdir -p /run/seed
  if mount -t iso9660 -o ro "$seed" /run/seed 2>/dev/null; then
    name="$(sed -n 's/^local-hostname:[[:space:]]*//p' /run/seed/meta-data 2>/dev/null | tr -d "\"'\r" | head -n 1)"
    cp /run/seed/network-config /run/network-config 2>/dev/null
    umount /run/seed
  fi
fi
hostname "${name:-kiln-guest}"

# Static addresses from the seed's network-config (the netplan document kiln
# writes): "MAC ADDRESS" for every address of an interface block that
# matches a MAC. Interfaces without one ask DHCP.
if [ -r /run/network-config ]; then
  awk '
    /^      macaddress:/ { mac = $2; gsub(/["\047]/, "", mac); next }
    /^    addresses:/ { listing = 1; next }
    listing && /^      - / { print tolower(mac), $2; next }
    { listing = 0 }
  ' /run/network-config >/run/static-addresses
fi

ifconfig lo 127.0.0.1 up
# Brings up every interface not seen before: at boot, and every second
# after it, for interfaces hot-plugged into the running guest.
configure_new_interfaces() {
  for n in /sys/class/net/*; do
    n="${n##*/}"
    [ "$n" = lo ] && continue
    [ -e "/run/configured.$n" ] && continue
    : >"/run/configured.$n"
    ifconfig "$n" up
    mac="$(cat "/sys/class/net/$n/address")"
    addrs="$(awk -v m="$mac" '$1 == m { print $2 }' /run/static-addresses 2>/dev/null)"
    if [ -n "$addrs" ]; then
      for a in $addrs; do ip addr add "$a" dev "$n"; done
    else
      udhcpc -f -i "$n" -s /etc/udhcpc.script >/dev/null 2>&1 &
    fi
  done
}
configure_new_interfaces
while sleep 1; do
  configure_new_interfaces
  # An interface that went away may come back under the same name.
  for f in /run/configured.*; do
    [ -e "$f" ] || continue
    [ -e "/sys/class/net/${f#/run/configured.}" ] || rm -f "$f"
  done
done &
EOF

cat >"$root/etc/init.d/rcK" <<'EOF'
#!/bin/sh
killall qemu-ga udhcpc acpid 2>/dev/null
sync
mount -o remount,ro / 2>/dev/null
sync
EOF

cat >"$root/etc/udhcpc.script" <<'EOF'
#!/bin/sh
case "$1" in
  deconfig) ifconfig "$interface" 0.0.0.0 ;;
  bound | renew)
    ifconfig "$interface" "$ip" netmask "${subnet:-255.255.255.0}"
    if [ -n "$router" ]; then
      while route del default dev "$interface" 2>/dev/null; do :; done
      set -- $router
      route add default gw "$1" dev "$interface"
    fi
    if [ -n "$dns" ]; then
      for d in $dns; do echo "nameserver $d"; done >/etc/resolv.conf
    fi
    ;;
esac
EOF

cat >"$root/sbin/kiln-qga" <<'EOF'
#!/bin/sh
port=/dev/virtio-ports/org.qemu.guest_agent.0
while [ ! -e "$port" ]; do sleep 1; done
mkdir -p /run/qemu-ga
export LD_LIBRARY_PATH=/lib/aarch64-linux-gnu:/usr/lib/aarch64-linux-gnu
exec /usr/sbin/qemu-ga -m virtio-serial -p "$port" -t /run/qemu-ga
EOF

# qemu-ga's guest-shutdown runs /sbin/shutdown; busybox has none.
cat >"$root/sbin/shutdown" <<'EOF'
#!/bin/sh
for a in "$@"; do
  case "$a" in
    -r) exec reboot ;;
    -H) exec halt ;;
  esac
done
exec poweroff
EOF

# The ACPI power button (QMP system_powerdown) powers the guest off.
cat >"$root/etc/acpid.conf" <<'EOF'
PWRF power
PWRB power
EOF
cat >"$root/etc/acpi/power" <<'EOF'
#!/bin/sh
exec poweroff
EOF

cat >"$root/etc/profile" <<'EOF'
export PATH=/sbin:/usr/sbin:/bin:/usr/bin
export HOME=/root
export PS1='\u@\h:\w# '
cd "$HOME"
EOF
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root::0:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:x:0:\n' >"$root/etc/group"
printf '127.0.0.1 localhost\n' >"$root/etc/hosts"
cat >"$root/etc/os-release" <<EOF
PRETTY_NAME="kiln test guest (Debian $kver, busybox)"
NAME="kiln test guest"
ID=kiln-guest
EOF
chmod 0755 "$root/etc/init.d/rcS" "$root/etc/init.d/rcK" "$root/etc/udhcpc.script" \
  "$root/sbin/kiln-qga" "$root/sbin/shutdown" "$root/etc/acpi/power"
chmod 0600 "$root/etc/shadow"

# --- disk -------------------------------------------------------------------

esp_mib=64
root_mib=128
mke2fs -q -F -t ext4 -L kiln-root -E root_owner=0:0 -d "$root" "$work/root.img" "${root_mib}M" >&2

mkfs.vfat -C -n ESP "$work/esp.img" $((esp_mib * 1024)) >/dev/null
export MTOOLS_SKIP_CHECK=1
mmd -i "$work/esp.img" ::EFI ::EFI/BOOT ::loader ::loader/entries
mcopy -i "$work/esp.img" "$sdboot" ::EFI/BOOT/BOOTAA64.EFI
mcopy -i "$work/esp.img" "$vmlinuz" ::vmlinuz
mcopy -i "$work/esp.img" "$work/initrd.img" ::initrd.img
printf 'default kiln.conf\ntimeout 0\n' >"$work/loader.conf"
printf 'title kiln test guest\nlinux /vmlinuz\ninitrd /initrd.img\noptions console=ttyAMA0 quiet panic=-1\n' \
  >"$work/kiln.conf"
mcopy -i "$work/esp.img" "$work/loader.conf" ::loader/loader.conf
mcopy -i "$work/esp.img" "$work/kiln.conf" ::loader/entries/kiln.conf

# 1 MiB for the GPT, the two partitions, 1 MiB for the backup GPT.
esp_start=2048
root_start=$((esp_start + esp_mib * 2048))
total_mib=$((1 + esp_mib + root_mib + 1))
truncate -s "${total_mib}M" "$work/disk.raw"
sfdisk -q --no-reread --no-tell-kernel "$work/disk.raw" >&2 <<EOF
label: gpt
start=$esp_start, size=$((esp_mib * 2048)), type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="ESP"
start=$root_start, size=$((root_mib * 2048)), type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name="root"
EOF
dd if="$work/esp.img" of="$work/disk.raw" bs=1M seek=1 conv=notrunc,sparse status=none
dd if="$work/root.img" of="$work/disk.raw" bs=1M seek=$((1 + esp_mib)) conv=notrunc,sparse status=none

qemu-img convert -c -f raw -O qcow2 "$work/disk.raw" "$work/guest.qcow2"
mv -f "$work/guest.qcow2" "$image"

# Older builds are of no further use.
for old in "$cache"/guest-*.qcow2; do
  [ "$old" = "$image" ] || rm -f "$old"
done
keep=" "
for p in "${packages[@]}"; do keep+="$(downloaded "$p") "; done
for d in "$debs"/*.deb; do
  case "$keep" in *" $d "*) ;; *) rm -f "$d" ;; esac
done

log "built $image in $(($(date +%s) - started))s"
echo "$image"
