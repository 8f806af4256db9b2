#!/usr/bin/env bash
# The plug-in runner against a shell loop, and the zone set against its unavoidable file work
# (plugin_bench, see its head). Both need fixed system paths, so they run inside one appliance
# sandbox on a fixture: 10 hooks in "/usr/libexec/bench_hook" that answer their version and exit
# at once, and two zone files of this machine's tz database. Figures are medians of 9
# repetitions, interleaved (the machine's speed drifts). Target: the runner at most 1.3 times
# the shell loop.
#
# Usage: bench/plugin.sh [BUILD_DIR] [HOOKS]   (default build/dev, 10 hooks)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/dev}" && pwd)"
hooks="${2:-10}"
sandbox="$build/bin/hmx-sandbox"
bench="$build/bench/plugin_bench"
for f in "$sandbox" "$bench"; do
  [ -x "$f" ] || { echo "plugin: $f not built" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "plugin: the appliance sandbox needs root" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/usr/libexec/bench_hook" "$work/root/usr/share/zoneinfo/Timezone" \
  "$work/root/etc/sysconfig"
for ((i = 0; i < hooks; i++)); do
  f="$work/root/usr/libexec/bench_hook/$(printf '%02d-hook' "$i")"
  printf '#!/bin/sh\ncase "$1" in --sdk-mod-ver) echo 1.0 ;; esac\nexit 0\n' >"$f"
  chmod 755 "$f"
done
zones="$work/root/usr/share/zoneinfo/Timezone"
cp /usr/share/zoneinfo/Asia/Taipei "$zones/Taipei"
cp /usr/share/zoneinfo/Asia/Tokyo "$zones/Tokyo"
printf 'Taipei=CST-8\nTokyo=JST-9\n' >"$zones/tzlist"
printf 'ZONE=Timezone/Taipei\nUTC=true\nARC=false\n' >"$work/root/etc/sysconfig/clock"

out="$("$sandbox" --root "$work/root" -- "$bench" --benchmark_repetitions=9 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null)"
median() { # NAME: its median real time in microseconds
  awk -F, -v n="\"$1/real_time_median\"" '$1 == n {
    t = $3; if ($5 == "ms") t *= 1000; else if ($5 == "ns") t /= 1000; else if ($5 == "s") t *= 1e6
    print t }' <<<"$out"
}
runner=$(median BM_PluginRunner) loop=$(median BM_ShellLoop)
zone=$(median BM_ZoneSet) floor=$(median BM_ZoneSetFloor)
[ -n "$runner" ] && [ -n "$loop" ] && [ -n "$zone" ] && [ -n "$floor" ] ||
  { echo "plugin: no figures:" >&2; echo "$out" >&2; exit 1; }
awk -v r="$runner" -v l="$loop" -v z="$zone" -v f="$floor" -v h="$hooks" 'BEGIN {
  printf "%-52s %10s %12s\n", "median of 9", "us", "us per hook"
  printf "%-52s %10.0f %12.0f\n", "QLIBCPluginInit + PRE + POST + exit, " h " hooks", r, r / h
  printf "%-52s %10.0f %12.0f\n", "shell loop: --sdk-mod-ver, --pre, --post per hook", l, l / h
  printf "%-52s %10.0f\n", "ZOVAZoneSet", z
  printf "%-52s %10.0f\n", "its floor: cp of the zone file + 4 synced writes", f
  ratio = r / l
  printf "runner / shell loop %5.2fx (target <= 1.3x) %s\n", ratio, (ratio <= 1.3 ? "ok" : "OVER")
  printf "zone set / floor    %5.2fx\n", z / f
  exit (ratio <= 1.3 ? 0 : 1)
}'
