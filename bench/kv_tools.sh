#!/usr/bin/env bash
# Whole processes, start-up included: `get_key_value FILE key_1999` and `hmx-conf get FILE
# key_1999` against `grep -m1 '^key_1999=' FILE` on a settings file of 2000 lines
# key_NNNN="value NNNN". Targets: get_key_value at most 1.2 times grep, hmx-conf get at most
# 1.5 times. The three commands run interleaved, RUNS times each; the ratios are of the medians.
#
# Usage: bench/kv_tools.sh [BIN_DIR] [RUNS]     (BIN_DIR defaults to build/dev/bin)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/dev/bin}"
runs="${2:-400}"
for tool in get_key_value hmx-conf; do
  [ -x "$bin/$tool" ] || { echo "kv_tools: $bin/$tool not built" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
file="$work/zovainfo.conf"
for ((i = 0; i < 2000; i++)); do printf 'key_%04d="value %04d"\n' "$i" "$i"; done >"$file"

# Each command must find the key before it is timed.
[ "$("$bin/get_key_value" "$file" key_1999)" = "value 1999" ]
[ "$("$bin/hmx-conf" get "$file" key_1999)" = "value 1999" ]
grep -q -m1 '^key_1999=' "$file"

declare -a t_grep t_gkv t_conf
for ((i = 0; i < runs; i++)); do
  # Rotate the order so that no command always runs first (or after the same one).
  for slot in 0 1 2; do
    case $(((i + slot) % 3)) in
      0) s=$EPOCHREALTIME; grep -m1 '^key_1999=' "$file" >/dev/null; e=$EPOCHREALTIME
         t_grep+=($((${e/./} - ${s/./}))) ;;
      1) s=$EPOCHREALTIME; "$bin/get_key_value" "$file" key_1999 >/dev/null; e=$EPOCHREALTIME
         t_gkv+=($((${e/./} - ${s/./}))) ;;
      2) s=$EPOCHREALTIME; "$bin/hmx-conf" get "$file" key_1999 >/dev/null; e=$EPOCHREALTIME
         t_conf+=($((${e/./} - ${s/./}))) ;;
    esac
  done
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mean() { printf '%s\n' "$@" | awk '{ s += $1 } END { printf "%.0f", s / NR }'; }
m_grep=$(median "${t_grep[@]}")
m_gkv=$(median "${t_gkv[@]}")
m_conf=$(median "${t_conf[@]}")

printf '%-34s %10s %10s\n' "command ($runs runs each)" "median us" "mean us"
printf '%-34s %10s %10s\n' "grep -m1 '^key_1999=' FILE" "$m_grep" "$(mean "${t_grep[@]}")"
printf '%-34s %10s %10s\n' "get_key_value FILE key_1999" "$m_gkv" "$(mean "${t_gkv[@]}")"
printf '%-34s %10s %10s\n' "hmx-conf get FILE key_1999" "$m_conf" "$(mean "${t_conf[@]}")"
awk -v a="$m_gkv" -v b="$m_conf" -v g="$m_grep" 'BEGIN {
  r1 = a / g; r2 = b / g
  printf "get_key_value / grep   %5.2fx (target <= 1.2x) %s\n", r1, (r1 <= 1.2 ? "ok" : "OVER")
  printf "hmx-conf get / grep    %5.2fx (target <= 1.5x) %s\n", r2, (r2 <= 1.5 ? "ok" : "OVER")
}'
