#!/usr/bin/env bash
# A whole successful upgrade in the appliance sandbox (BIOS already current, so without the
# 5-second pause after a flash), side by side in the same run with: the same appliance doing
# only the patch copy (the baseline every run pays), and the same appliance copying the patch
# and decompressing its "hda1.tgz" with plain xz (the bulk of staging). Runs are interleaved;
# needs root.
#   usage: bench/upgrade.sh [BIN_DIR] [RUNS] [HDA1_MIB]   (default build/dev/bin, 5, 16)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(cd "${1:-build/dev/bin}" && pwd)
runs=${2:-5}
mib=${3:-16}
for tool in hmx-sandbox hmx-patch updater; do
  [ -x "$bin/$tool" ] || { echo "upgrade.sh: no $bin/$tool (build first)" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "upgrade.sh: needs root" >&2; exit 2; }

work=$(mktemp -d /tmp/hmx-upgrade-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/boot" "$work/root/etc.defaults" "$work/src" "$work/bios" "$work/img"
printf 'unique="zova_x86_ds420"\nmajorversion="4"\nminorversion="1"\nbuildphase="0"\nbuildnumber="3000"\n' \
  > "$work/root/etc.defaults/VERSION"
printf 'unique="zova_x86_ds420"\nsupportraid="yes"\n' > "$work/root/etc.defaults/zovainfo.conf"
head -c $((3 << 20)) /dev/urandom > "$work/boot/zImage"
head -c $((2 << 20)) /dev/urandom > "$work/boot/rd.gz"
printf 'old\n' > "$work/boot/grub_cksum.zova"
head -c $((3 << 20)) /dev/urandom > "$work/img/zImage"
head -c $((2 << 20)) /dev/urandom > "$work/img/rd.gz"
printf 'new\n' > "$work/img/grub_cksum.zova"
head -c $((mib << 20)) /dev/urandom | base64 > "$work/src/system.img"
tar -C "$work/src" -cf - . | xz -1 -T1 > "$work/img/hda1.tgz"
cp tests/fixtures/bios/* "$work/bios/"
printf 'current=999\n' > "$work/bios/afulnx.conf"   # newer than the image: no flash
kib=$(( $(du -k "$work/src/system.img" | cut -f1) + 1024 ))
printf 'unique="zova_x86_ds420"\nmajorversion="4"\nminorversion="2"\nbuildphase="0"\nbuildnumber="3100"\nextractsize="%d"\npackageextractsize="0"\nindexdbextractsize="0"\n' \
  "$kib" > "$work/VERSION"
"$bin/hmx-patch" build --out "$work/root/patch/upd@te" --version "$work/VERSION" \
  --image zImage="$work/img/zImage" --image rd.gz="$work/img/rd.gz" \
  --image grub_cksum.zova="$work/img/grub_cksum.zova" --hda1 "$work/img/hda1.tgz" \
  --bios "$work/bios" > /dev/null

sandbox=("$bin/hmx-sandbox" --root "$work/root" --boot "$work/boot" --md0-size 512
         --volume /volume1:$(( mib * 4 + 256 )))
names=(appliance+copy appliance+copy+xz upgrade)
scripts=(
  "cp -a /patch/upd@te /volume1/"
  "cp -a /patch/upd@te /volume1/ && /usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/x.tar"
  "cp -a /patch/upd@te /volume1/ && /volume1/upd@te/updater"
)
declare -a total
for i in "${!names[@]}"; do total[i]=0; done
now() { date +%s%N; }
for ((r = 0; r < runs; r++)); do
  for i in "${!names[@]}"; do
    t0=$(now)
    "${sandbox[@]}" -- /bin/sh -c "${scripts[i]}" > /dev/null 2>&1 ||
      { echo "upgrade.sh: ${names[i]} failed" >&2; exit 1; }
    total[i]=$(( total[i] + $(now) - t0 ))
  done
done
printf 'hda1.tgz: %s bytes (xz of %d MiB base64 text), %d runs each\n' \
  "$(stat -c %s "$work/img/hda1.tgz")" "$mib" "$runs"
for i in "${!names[@]}"; do
  printf '%-20s %8.1f ms\n' "${names[i]}" "$(echo "${total[i]} / $runs / 1000000" | bc -l)"
done
