#!/usr/bin/env bash
# net_dns_list_set with its resolver update (net_dns_bench, in process) side by side with the
# same file operations done by cp and mv from a shell script: the list written to a temporary
# file and moved into place, the settings file copied and moved, the lists compared with diff,
# the old "/etc/resolv.conf" moved aside, the list copied into place, chmod, the backup and the
# list removed. Both run inside one appliance sandbox (they change /etc), in alternating blocks;
# the figures are the medians of the blocks. Target: the library at most 2 times the script.
#
# Usage: bench/net_dns.sh [BUILD_DIR] [ROUNDS]   (default build/dev; script rounds per block, 50;
#        the library runs for at least a second per block)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/dev}" && pwd)"
rounds="${2:-50}"
sandbox="$build/bin/hmx-sandbox"
bench="$build/bench/net_dns_bench"
for f in "$sandbox" "$bench"; do
  [ -x "$f" ] || { echo "net_dns: $f not built" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "net_dns: the appliance sandbox needs root" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/etc" "$work/root/hmx-bench"
for ((i = 0; i < 60; i++)); do printf 'setting_%02d="value %02d"\n' "$i" "$i"; done \
  >"$work/root/etc/zovainfo.conf"
printf 'dns_mode="auto"\n' >>"$work/root/etc/zovainfo.conf"
printf 'nameserver 203.0.113.1\n' >"$work/root/etc/resolv.conf"

cat >"$work/root/hmx-bench/run.sh" <<'EOF'
#!/bin/bash
# Inside the appliance: BENCH ROUNDS BLOCKS
set -eu
bench=$1 rounds=$2 blocks=$3

script_block() {
  local i ns
  for ((i = 0; i < rounds; i++)); do
    ns=192.0.2.$((i % 2 + 1))
    printf 'nameserver\t%s\nnameserver\t2001:db8::%s\n' "$ns" $((i % 2 + 1)) \
      >/etc/resolv.conf.static.tmp
    mv /etc/resolv.conf.static.tmp /etc/resolv.conf.static
    cp /etc/zovainfo.conf /etc/zovainfo.conf.tmp
    mv /etc/zovainfo.conf.tmp /etc/zovainfo.conf
    diff /etc/resolv.conf.static /etc/resolv.conf >/dev/null || true
    mv /etc/resolv.conf /etc/resolv.conf.update
    cp /etc/resolv.conf.static /etc/resolv.conf
    chmod 644 /etc/resolv.conf
    rm -f /etc/resolv.conf.update /etc/resolv.conf.static
  done
}

for ((b = 0; b < blocks; b++)); do
  "$bench" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_NetDnsListSetAndUpdate/ && $5 == "us" { printf "library %.0f\n", $3 * 1000 }'
  s=$EPOCHREALTIME
  script_block
  e=$EPOCHREALTIME
  echo "script $(( (${e/./} - ${s/./}) * 1000 / rounds ))"
done
EOF
chmod 755 "$work/root/hmx-bench/run.sh"

blocks=5
out="$("$sandbox" --root "$work/root" -- /hmx-bench/run.sh "$bench" "$rounds" "$blocks")"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
lib_ns=$(awk '$1 == "library" { print $2 }' <<<"$out" | median)
sh_ns=$(awk '$1 == "script" { print $2 }' <<<"$out" | median)
[ -n "$lib_ns" ] && [ -n "$sh_ns" ] || { echo "net_dns: no figures:" >&2; echo "$out" >&2; exit 1; }
awk -v l="$lib_ns" -v s="$sh_ns" -v r="$rounds" -v b="$blocks" 'BEGIN {
  printf "%-44s %12s\n", "per round (median of " b " blocks)", "us"
  printf "%-44s %12.1f\n", "net_dns_list_set + net_dns_update", l / 1000
  printf "%-44s %12.1f\n", "shell script with cp and mv", s / 1000
  ratio = l / s
  printf "library / script  %5.2fx (target <= 2x) %s\n", ratio, (ratio <= 2 ? "ok" : "OVER")
  exit (ratio <= 2 ? 0 : 1)
}'
