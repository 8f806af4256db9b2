#!/usr/bin/env bash
# Whole processes, start-up included: `hmx-conf section-get FILE section199 key5` against
# `crudini --get FILE section199 key5` on a file of 200 sections of 10 keys each (the last
# section asked for). Target: hmx-conf at least 5 times faster. The two commands run
# interleaved, RUNS times each; the ratio is of the medians.
#
# Usage: bench/section_tools.sh [BIN_DIR] [RUNS]     (BIN_DIR defaults to build/dev/bin)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/dev/bin}"
runs="${2:-100}"
[ -x "$bin/hmx-conf" ] || { echo "section_tools: $bin/hmx-conf not built" >&2; exit 2; }
command -v crudini >/dev/null || { echo "section_tools: crudini not installed" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
file="$work/tasks.conf"
for ((s = 0; s < 200; s++)); do
  printf '[section%03d]\n' "$s"
  for ((k = 0; k < 10; k++)); do printf 'key%d=value %03d-%d\n' "$k" "$s" "$k"; done
done >"$file"

# Both must find the value before they are timed.
[ "$("$bin/hmx-conf" section-get "$file" section199 key5)" = "value 199-5" ]
[ "$(crudini --get "$file" section199 key5)" = "value 199-5" ]

declare -a t_conf t_crudini
for ((i = 0; i < runs; i++)); do
  # Alternate the order so that neither command always runs first.
  for slot in 0 1; do
    if (((i + slot) % 2 == 0)); then
      s=$EPOCHREALTIME; "$bin/hmx-conf" section-get "$file" section199 key5 >/dev/null
      e=$EPOCHREALTIME; t_conf+=($((${e/./} - ${s/./})))
    else
      s=$EPOCHREALTIME; crudini --get "$file" section199 key5 >/dev/null
      e=$EPOCHREALTIME; t_crudini+=($((${e/./} - ${s/./})))
    fi
  done
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mean() { printf '%s\n' "$@" | awk '{ s += $1 } END { printf "%.0f", s / NR }'; }
m_conf=$(median "${t_conf[@]}")
m_crudini=$(median "${t_crudini[@]}")

printf '%-48s %10s %10s\n' "command ($runs runs each)" "median us" "mean us"
printf '%-48s %10s %10s\n' "crudini --get FILE section199 key5" "$m_crudini" "$(mean "${t_crudini[@]}")"
printf '%-48s %10s %10s\n' "hmx-conf section-get FILE section199 key5" "$m_conf" "$(mean "${t_conf[@]}")"
awk -v a="$m_crudini" -v b="$m_conf" 'BEGIN {
  r = a / b
  printf "crudini / hmx-conf section-get   %6.1fx faster (target >= 5x) %s\n", r, (r >= 5 ? "ok" : "UNDER")
}'
