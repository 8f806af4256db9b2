#!/usr/bin/env bash
# Building and tearing down an appliance, side by side with starting the same command
# directly: hmx-sandbox without partitions, with a boot and a system partition (the budget:
# at most 0.5 s), and the same with --out. Runs are interleaved; needs root.
#   usage: bench/sandbox_bench.sh [BIN_DIR] [RUNS]     (default build/dev/bin, 50)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/dev/bin}
runs=${2:-50}
sandbox="$bin/hmx-sandbox"
[ -x "$sandbox" ] || { echo "sandbox_bench: no $sandbox (build first)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "sandbox_bench: needs root" >&2; exit 2; }

work=$(mktemp -d /tmp/hmx-sandbox-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/boot" "$work/system/etc.defaults"
head -c $((3 << 20)) /dev/urandom > "$work/boot/zImage"
head -c $((2 << 20)) /dev/urandom > "$work/boot/rd.gz"
printf 'checksum\n' > "$work/boot/checksum.zova"
printf 'majorversion="5"\nbuildnumber="5644"\n' > "$work/system/etc.defaults/VERSION"

names=(direct bare partitions partitions+out)
commands=(
  "true"
  "$sandbox -- true"
  "$sandbox --boot $work/boot --system $work/system -- true"
  "$sandbox --boot $work/boot --system $work/system --out $work/out -- true"
)
declare -a total max
for i in "${!names[@]}"; do total[i]=0; max[i]=0; done
now() { date +%s%N; }
for ((r = 0; r < runs; r++)); do
  for i in "${!names[@]}"; do
    t0=$(now)
    ${commands[i]} >/dev/null
    dt=$(( $(now) - t0 ))
    total[i]=$(( total[i] + dt ))
    (( dt > max[i] )) && max[i]=$dt
  done
done
printf '%-16s %10s %10s\n' variant "mean ms" "max ms"
for i in "${!names[@]}"; do
  awk -v n="${names[i]}" -v t="${total[i]}" -v r="$runs" -v m="${max[i]}" \
    'BEGIN { printf "%-16s %10.1f %10.1f\n", n, t / r / 1e6, m / 1e6 }'
done
mean_ms=$(( total[2] / runs / 1000000 ))
if (( mean_ms <= 500 )); then
  echo "boot+system build and teardown: ${mean_ms} ms per run (budget 500 ms): ok"
else
  echo "boot+system build and teardown: ${mean_ms} ms per run (budget 500 ms): OVER" >&2
  exit 1
fi
