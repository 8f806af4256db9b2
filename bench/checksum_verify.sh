#!/usr/bin/env bash
# The boot partition's verification against the plain checksum program: `hmx-patch verify DIR`
# (ZOVAChecksumVerify of DIR's "checksum.zova", strict, plus the "VERSION" check) against
# `hmx-cksum -o 3 FILE...` over the same files, images totalling 64 MiB (kernel 24 MiB, RAM disk
# 32 MiB, system archive 8 MiB, and the small ones), page cache warm. Target: at most 1.2 times.
# The two commands run interleaved, RUNS times each; the ratio is of the medians.
#
# Usage: bench/checksum_verify.sh [BIN_DIR] [RUNS]     (BIN_DIR defaults to build/dev/bin)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(cd "${1:-$root/build/dev/bin}" && pwd)"
runs="${2:-40}"
for tool in hmx-patch hmx-cksum; do
  [ -x "$bin/$tool" ] || { echo "checksum_verify: $bin/$tool not built" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
head -c $((24 << 20)) /dev/urandom >"$work/zImage"
head -c $((32 << 20)) /dev/urandom >"$work/rd.gz"
head -c $((8 << 20)) /dev/urandom >"$work/hda1.tgz"
head -c 4096 /dev/urandom >"$work/grub"
cat >"$work/VERSION" <<'V'
unique="hmx_x86"
majorversion="4"
minorversion="1"
buildphase="GM"
buildnumber="2000"
extractsize="1"
packageextractsize="1"
indexdbextractsize="1"
V
patch="$work/patch"
"$bin/hmx-patch" build --out "$patch" --version "$work/VERSION" --image zImage="$work/zImage" \
  --image rd.gz="$work/rd.gz" --image grub_cksum.zova="$work/grub" --hda1 "$work/hda1.tgz" \
  --bios "$root/tests/fixtures/bios" >/dev/null
# The files the checksum file lists, in its order.
mapfile -t files < <(awk '$1 != "#" { print $3 }' "$patch/checksum.zova")
total=0
for f in "${files[@]}"; do total=$((total + $(stat -c %s "$patch/$f"))); done

# Both must succeed before they are timed (and the page cache is warm afterwards).
"$bin/hmx-patch" verify "$patch" >/dev/null
(cd "$patch" && "$bin/hmx-cksum" -o 3 "${files[@]}" >/dev/null)

declare -a t_cksum t_verify
for ((i = 0; i < runs; i++)); do
  for slot in 0 1; do
    case $(((i + slot) % 2)) in
      0) s=$EPOCHREALTIME; (cd "$patch" && "$bin/hmx-cksum" -o 3 "${files[@]}" >/dev/null)
         e=$EPOCHREALTIME; t_cksum+=($((${e/./} - ${s/./}))) ;;
      1) s=$EPOCHREALTIME; "$bin/hmx-patch" verify "$patch" >/dev/null; e=$EPOCHREALTIME
         t_verify+=($((${e/./} - ${s/./}))) ;;
    esac
  done
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
m_cksum=$(median "${t_cksum[@]}")
m_verify=$(median "${t_verify[@]}")
printf 'files: %d, %d bytes\n' "${#files[@]}" "$total"
printf '%-40s %10s\n' "command ($runs runs each)" "median us"
printf '%-40s %10s\n' "hmx-cksum -o 3 FILE..." "$m_cksum"
printf '%-40s %10s\n' "hmx-patch verify DIR (ZOVAChecksumVerify)" "$m_verify"
awk -v v="$m_verify" -v c="$m_cksum" -v n="$total" 'BEGIN {
  r = v / c
  printf "throughput: hmx-cksum %.0f MiB/s, verify %.0f MiB/s\n", n / c / 1.048576, n / v / 1.048576
  printf "verify / hmx-cksum     %5.2fx (target <= 1.2x) %s\n", r, (r <= 1.2 ? "ok" : "OVER")
}'
