#!/usr/bin/env bash
# The configuration mode for before_service_start (`updater -c before_service_start -p FILE`)
# as a whole process on an appliance whose configuration is already converted, side by side with
# /bin/true as the cost of starting a process at all. It sits on the boot path of every
# appliance: target < 20 ms of its own work (user + system CPU time of the process) per run.
# Each run also writes its start record to the progress file and appends a line to the upgrade
# log (synced to disk), as every run of the updater does.
#
# Two cases: the version file names the current build (only the build-0 steps run) and names
# build 2100 (every step of the event runs again and finds its work done).
#
# Usage: bench/configmode.sh [BUILD_DIR] [RUNS]    (BUILD_DIR defaults to build/dev; root)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/dev}" && pwd)"
runs="${2:-200}"
sandbox="$build/bin/hmx-sandbox"
program="$build/bin/updater"
for f in "$sandbox" "$program"; do
  [ -x "$f" ] || { echo "configmode: $f not built" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fixture="$work/root"
cp -a "$root/tests/fixtures/configmode/old-2100/." "$fixture/"
printf 'bench-key-0123456789abcdefghijkl' >"$fixture/usr/zova/etc/.strcrypt.key"
chmod 600 "$fixture/usr/zova/etc/.strcrypt.key"
# A settings file of realistic size: some 400 keys.
for ((i = 0; i < 380; i++)); do printf 'setting_%03d="value %03d"\n' "$i" "$i"; done \
  >>"$fixture/etc/zovainfo.conf"

cat >"$fixture/bench.sh" <<EOF
#!/usr/bin/env bash
set -eu
P="$program"
V=/.zova/patch/VERSION
mkdir -p /.zova/patch
# Convert the old configuration once, as the first boot after the upgrade does.
printf 'buildnumber="2100"\n' >\$V
for e in before_network_start before_space_assemble before_scemd_start before_service_start; do
  \$P -c \$e -p \$V || exit 1
done

# User + system CPU ms of the children of this shell so far (times runs in this shell: no fork).
children_ms() { awk 'NR == 2 { split(\$1, u, "m"); split(\$2, s, "m");
  printf "%.3f", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000 }' "\$1"; }

loop() {  # command...: runs it $runs times; sets wall_us and cpu_ms
  local s e
  times >/tmp/t0
  s=\$EPOCHREALTIME
  for ((i = 0; i < $runs; i++)); do "\$@"; done
  e=\$EPOCHREALTIME
  times >/tmp/t1
  wall_us=\$((\${e/./} - \${s/./}))
  cpu_ms=\$(awk -v a="\$(children_ms /tmp/t0)" -v b="\$(children_ms /tmp/t1)" \
    'BEGIN { printf "%.3f", b - a }')
}

measure() {  # label build
  printf 'buildnumber="%s"\n' "\$2" >\$V
  \$P -c before_service_start -p \$V || exit 1
  loop \$P -c before_service_start -p \$V
  local wm=\$wall_us cm=\$cpu_ms
  loop /bin/true
  awk -v l="\$1" -v n=$runs -v wm=\$wm -v wt=\$wall_us -v cm=\$cm -v ct=\$cpu_ms \
    'BEGIN { printf "%-34s %8.2f %8.2f %8.2f %8.2f  %s\n", l, wm / n / 1000, cm / n, wt / n / 1000,
             ct / n, (cm / n < 20 ? "ok" : "OVER") }'
}

printf '%-34s %8s %8s %8s %8s\n' "before_service_start ($runs runs)" "wall ms" "cpu ms" \
  "true ms" "true cpu"
measure "previous build 3800 (current)" 3800
measure "previous build 2100 (converted)" 2100
EOF
chmod +x "$fixture/bench.sh"

"$sandbox" --root "$fixture" -- /bench.sh
echo "(cpu ms: user + system time of the process, start-up included; target < 20 ms)"
