#!/usr/bin/env bash
# What checking a signed patch costs: `hmx-patch verify PATCH --key PUB` (the checksum file,
# VERSION, the signature and the SHA-256 of every file) against the same work done by the plain
# tools, `sha256sum` of every file of the patch followed by `hmx-patch verify PATCH` (the checksum
# verification alone), on a patch with a 256 MiB system archive, page cache warm. Target: at most
# 1.3 times. The two commands run interleaved, RUNS times each; the ratio is of the medians.
#
# Usage: bench/patch_verify.sh [BIN_DIR] [RUNS]     (BIN_DIR defaults to build/dev/bin)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(cd "${1:-$root/build/dev/bin}" && pwd)"
runs="${2:-11}"
for tool in hmx-patch updater; do
  [ -x "$bin/$tool" ] || { echo "patch_verify: $bin/$tool not built" >&2; exit 2; }
done

work="$(mktemp -d /var/tmp/hmx-patch-verify.XXXXXX)"
trap 'rm -rf "$work"' EXIT
head -c $((256 << 20)) /dev/urandom >"$work/hda1.tgz"
head -c $((6 << 20)) /dev/urandom >"$work/zImage"
head -c $((12 << 20)) /dev/urandom >"$work/rd.gz"
head -c 4096 /dev/urandom >"$work/grub"
cat >"$work/VERSION" <<'V'
unique="zova_x86_ds420"
majorversion="4"
minorversion="2"
buildphase="0"
buildnumber="3100"
extractsize="300000"
packageextractsize="0"
indexdbextractsize="0"
V
patch="$work/patch"
"$bin/hmx-patch" build --out "$patch" --version "$work/VERSION" --image zImage="$work/zImage" \
  --image rd.gz="$work/rd.gz" --image grub_cksum.zova="$work/grub" --hda1 "$work/hda1.tgz" \
  --bios "$root/tests/fixtures/bios" >/dev/null
rm -f "$work/hda1.tgz"
"$bin/hmx-patch" keygen --out "$work/keys" >/dev/null
"$bin/hmx-patch" sign "$patch" --key "$work/keys/patch.key" >/dev/null
mapfile -t files < <(cd "$patch" && find . -type f ! -name patch.sig ! -name patch.manifest)
total=0
for f in "${files[@]}"; do total=$((total + $(stat -c %s "$patch/$f"))); done

signed() { "$bin/hmx-patch" verify "$patch" --key "$work/keys/patch.pub" >/dev/null; }
plain() { (cd "$patch" && sha256sum "${files[@]}" >/dev/null) && "$bin/hmx-patch" verify "$patch" >/dev/null; }
# Both must succeed before they are timed (and the page cache is warm afterwards).
signed
plain

declare -a t_plain t_signed
for ((i = 0; i < runs; i++)); do
  for slot in 0 1; do
    case $(((i + slot) % 2)) in
      0) s=$EPOCHREALTIME; plain; e=$EPOCHREALTIME; t_plain+=($((${e/./} - ${s/./}))) ;;
      1) s=$EPOCHREALTIME; signed; e=$EPOCHREALTIME; t_signed+=($((${e/./} - ${s/./}))) ;;
    esac
  done
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
m_plain=$(median "${t_plain[@]}")
m_signed=$(median "${t_signed[@]}")
printf 'files: %d, %d bytes\n' "${#files[@]}" "$total"
printf '%-52s %10s\n' "command ($runs runs each)" "median ms"
printf '%-52s %10d\n' "sha256sum FILE... && hmx-patch verify PATCH" $((m_plain / 1000))
printf '%-52s %10d\n' "hmx-patch verify PATCH --key PUB" $((m_signed / 1000))
awk -v s="$m_signed" -v p="$m_plain" 'BEGIN {
  r = s / p
  printf "verify --key / (sha256sum + verify)  %5.2fx (target <= 1.3x) %s\n", r, (r <= 1.3 ? "ok" : "OVER")
  exit (r <= 1.3 ? 0 : 1)
}'
