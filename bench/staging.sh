#!/usr/bin/env bash
# Staging a 256 MiB "hda1.tgz" (the updater's decompression child polled once a second, with
# its progress records) side by side with a plain "xz -cd" of the same file to the same volume,
# inside one appliance; the budget is 1.05 times the plain run. Needs root.
#   usage: bench/staging.sh [BIN_DIR] [ROUNDS]   (default build/dev/bin, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/dev/bin}
reps=${2:-5}
sandbox="$bin/hmx-sandbox"
prog="$bin/../bench/staging_bench"
for f in "$sandbox" "$prog"; do
  [ -x "$f" ] || { echo "staging.sh: no $f (build first)" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "staging.sh: needs root" >&2; exit 2; }

# Not below /tmp: the appliance has a private /tmp but sees the rest of the host. The archive
# takes minutes to compress and is kept beside the build for the next run.
cache="$bin/../staging-bench"
mkdir -p "$cache"
if [ ! -s "$cache/hda1.tgz" ] || [ ! -s "$cache/kib" ]; then
  echo "staging.sh: making the 256 MiB archive (a few minutes)..." >&2
  # Mostly random data, a part of it as text: about 256 MiB compressed.
  { head -c $((200 << 20)) /dev/urandom; head -c $((60 << 20)) /dev/urandom | base64; } \
    > "$cache/data"
  tar -C "$cache" -cf "$cache/hda1.tar" data
  rm -f "$cache/data"
  xz -0 -T2 -c "$cache/hda1.tar" > "$cache/hda1.tgz.part"
  echo $(( $(stat -c %s "$cache/hda1.tar") / 1024 )) > "$cache/kib"
  rm -f "$cache/hda1.tar"
  mv "$cache/hda1.tgz.part" "$cache/hda1.tgz"
fi
work=$(mktemp -d /var/tmp/hmx-staging-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/patch"
ln "$cache/hda1.tgz" "$work/patch/hda1.tgz" 2>/dev/null || cp "$cache/hda1.tgz" "$work/patch/"
kib=$(cat "$cache/kib")
echo "hda1.tgz: $(( $(stat -c %s "$work/patch/hda1.tgz") >> 20 )) MiB, extracts to $(( kib >> 10 )) MiB"

# One run of one variant in a fresh appliance: its wall time in ms.
run() {
  "$sandbox" --volume /volume1:1024 --md0-size 64 -- /usr/bin/env \
    HMX_STAGING_PATCH="$work/patch" HMX_STAGING_VOLUME=/volume1 HMX_STAGING_KIB="$kib" \
    "$prog" --benchmark_filter="^$1/" --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_/ { print $3 }'
}
# Rounds alternate the order of the two variants; the machine is shared, so the minimum is the
# figure least disturbed by other load (the median is printed beside it).
: > "$work/plain"
: > "$work/stage"
for ((r = 0; r < reps; r++)); do
  if (( r % 2 == 0 )); then
    run BM_PlainXzCd >> "$work/plain"; run BM_StageUpgradeArchive >> "$work/stage"
  else
    run BM_StageUpgradeArchive >> "$work/stage"; run BM_PlainXzCd >> "$work/plain"
  fi
done
stats() { sort -n "$1" | awk '{ v[NR] = $1 } END { printf "%.1f %.1f\n", v[1], v[int((NR + 1) / 2)] }'; }
read -r pmin pmed < <(stats "$work/plain")
read -r smin smed < <(stats "$work/stage")
printf '%-24s %10s %10s\n' variant "min ms" "median ms"
printf '%-24s %10s %10s\n' "xz -cd" "$pmin" "$pmed" "StageUpgradeArchive" "$smin" "$smed"
awk -v p="$pmin" -v s="$smin" -v pm="$pmed" -v sm="$smed" 'BEGIN {
  r = s / p
  printf "staging / plain xz -cd = %.3f (min), %.3f (median); budget 1.05: %s\n", r, sm / pm,
         (r <= 1.05 ? "ok" : "OVER")
  exit (r <= 1.05 ? 0 : 1)
}'
