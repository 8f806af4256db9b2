#!/usr/bin/env bash
# Staging a 256 MiB "hda1.tgz" (the updater's decompression child, xz -T0, polled once a second
# with its progress records) side by side with a plain single-threaded "xz -T1 -cd" of the same
# file to the same volume, inside one appliance, for two archives of the same system tar:
#   blocks   made by "hmx-patch build --system" (xz -T0 in 8 MiB blocks): budget 0.65 times
#            the plain run on a 2-core machine (the blocks are decompressed on every core);
#   single   one xz block (xz -T1), which only one thread can decompress: budget 1.05 times.
# Needs root.
#   usage: bench/staging.sh [BIN_DIR] [ROUNDS]   (default build/dev/bin, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(cd "${1:-build/dev/bin}" && pwd)
reps=${2:-5}
sandbox="$bin/hmx-sandbox"
prog="$bin/../bench/staging_bench"
for f in "$sandbox" "$prog" "$bin/hmx-patch" "$bin/updater"; do
  [ -x "$f" ] || { echo "staging.sh: no $f (build first)" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "staging.sh: needs root" >&2; exit 2; }

# Not below /tmp: the appliance has a private /tmp but sees the rest of the host. The archives
# take minutes to compress and are kept beside the build for the next run.
cache="$bin/../staging-bench"
mkdir -p "$cache"
if [ ! -s "$cache/blocks/hda1.tgz" ] || [ ! -s "$cache/single/hda1.tgz" ] || [ ! -s "$cache/kib" ]; then
  echo "staging.sh: making the two 256 MiB archives (several minutes)..." >&2
  rm -rf "$cache/sys" "$cache/blocks" "$cache/single" "$cache/patch"
  mkdir -p "$cache/sys/usr" "$cache/single" "$cache/in"
  # Mostly random data, a part of it as text: about 256 MiB compressed.
  { head -c $((200 << 20)) /dev/urandom; head -c $((60 << 20)) /dev/urandom | base64; } \
    > "$cache/sys/usr/data"
  tar -C "$cache/sys" -cf "$cache/hda1.tar" usr
  printf 'unique="zova_x86_ds420"\nmajorversion="4"\nminorversion="2"\nbuildphase="0"\nbuildnumber="3100"\nextractsize="%s"\npackageextractsize="0"\nindexdbextractsize="0"\n' \
    $(( $(stat -c %s "$cache/hda1.tar") / 1024 )) > "$cache/in/VERSION"
  for f in zImage rd.gz grub; do echo "$f" > "$cache/in/$f"; done
  "$bin/hmx-patch" build --out "$cache/patch" --version "$cache/in/VERSION" \
    --image zImage="$cache/in/zImage" --image rd.gz="$cache/in/rd.gz" \
    --image grub_cksum.zova="$cache/in/grub" --bios tests/fixtures/bios \
    --system "$cache/hda1.tar" >/dev/null
  mkdir -p "$cache/blocks"
  mv "$cache/patch/hda1.tgz" "$cache/blocks/hda1.tgz"
  xz -T1 -c "$cache/hda1.tar" > "$cache/single/hda1.tgz"
  echo $(( $(stat -c %s "$cache/hda1.tar") / 1024 )) > "$cache/kib"
  rm -rf "$cache/sys" "$cache/patch" "$cache/in" "$cache/hda1.tar"
fi
kib=$(cat "$cache/kib")
work=$(mktemp -d /var/tmp/hmx-staging-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
for kind in blocks single; do
  mkdir -p "$work/$kind"
  ln "$cache/$kind/hda1.tgz" "$work/$kind/hda1.tgz" 2>/dev/null || cp "$cache/$kind/hda1.tgz" "$work/$kind/"
  blocks=$(xz --robot -l "$work/$kind/hda1.tgz" | awk '$1 == "totals" { print $3 }')
  echo "$kind: hda1.tgz $(( $(stat -c %s "$work/$kind/hda1.tgz") >> 20 )) MiB in $blocks blocks, extracts to $(( kib >> 10 )) MiB"
done

# One run of one variant in a fresh appliance: its wall time in ms.
run() {
  "$sandbox" --volume /volume1:1024 --md0-size 64 -- /usr/bin/env \
    HMX_STAGING_PATCH="$work/$2" HMX_STAGING_VOLUME=/volume1 HMX_STAGING_KIB="$kib" \
    "$prog" --benchmark_filter="^$1/" --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_/ { print $3 }'
}
stats() { sort -n "$1" | awk '{ v[NR] = $1 } END { printf "%.1f %.1f\n", v[1], v[int((NR + 1) / 2)] }'; }
status=0
printf '%-8s %-24s %10s %10s\n' archive variant "min ms" "median ms"
for kind in blocks single; do
  budget=$([ "$kind" = blocks ] && echo 0.65 || echo 1.05)
  # Rounds alternate the order of the two variants; the machine is shared, so the minimum is
  # the figure least disturbed by other load (the median is printed beside it).
  : > "$work/plain"
  : > "$work/stage"
  for ((r = 0; r < reps; r++)); do
    if (( r % 2 == 0 )); then
      run BM_PlainXzCd "$kind" >> "$work/plain"; run BM_StageUpgradeArchive "$kind" >> "$work/stage"
    else
      run BM_StageUpgradeArchive "$kind" >> "$work/stage"; run BM_PlainXzCd "$kind" >> "$work/plain"
    fi
  done
  read -r pmin pmed < <(stats "$work/plain")
  read -r smin smed < <(stats "$work/stage")
  printf '%-8s %-24s %10s %10s\n' "$kind" "xz -T1 -cd" "$pmin" "$pmed" \
    "$kind" "StageUpgradeArchive" "$smin" "$smed"
  awk -v k="$kind" -v p="$pmin" -v s="$smin" -v pm="$pmed" -v sm="$smed" -v b="$budget" 'BEGIN {
    r = s / p
    printf "%s: staging / xz -T1 -cd = %.3f (min), %.3f (median); budget %s: %s\n", k, r,
           sm / pm, b, (r <= b ? "ok" : "OVER")
    exit (r <= b ? 0 : 1)
  }' || status=1
done
exit $status
