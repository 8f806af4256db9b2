#!/usr/bin/env bash
# The configuration mode for before_service_start (`updater -c before_service_start -p FILE`)
# as a whole process on the reference old-release appliance (tests/fixtures/configmode) once its
# configuration is converted, side by side with /bin/true as the cost of starting a process at
# all. It sits on the boot path of every appliance: target at most 5 ms of CPU time (user +
# system, of the process and the programs it runs) above /bin/true's per run. Each run also
# writes its start record to the progress file and appends a line to the upgrade log (synced to
# disk), as every run of the updater does; the zone file is copied by /bin/cp on every boot.
#
# Two cases: the version file names the current build (only the build-0 steps run) and names
# build 2100 (every step of the event runs again and finds its work done). A third line shows
# what the crontab clean-up would cost done as four shell commands (grep -v ... > tmp, mv -f
# tmp /etc/crontab, twice) on every boot; the updater filters the crontab in the process.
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
sh "$root/tests/fixtures/configmode/prepare-old-2100.sh"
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

report() {  # label wall_us cpu_ms [no-target]: against the last loop of /bin/true
  awk -v l="\$1" -v n=$runs -v wm=\$2 -v wt=\$wall_us -v cm=\$3 -v ct=\$cpu_ms -v t="\${4:-}" \
    'BEGIN { d = (cm - ct) / n; printf "%-34s %8.2f %8.2f %8.2f %8.2f %9.2f  %s\n", l,
             wm / n / 1000, cm / n, wt / n / 1000, ct / n, d, (t != "" ? "" : d <= 5 ? "ok" : "OVER") }'
}

measure() {  # label build
  printf 'buildnumber="%s"\n' "\$2" >\$V
  \$P -c before_service_start -p \$V || exit 1
  loop \$P -c before_service_start -p \$V
  local wm=\$wall_us cm=\$cpu_ms
  loop /bin/true
  report "\$1" \$wm \$cm
}

# The crontab clean-up as four shell commands, on a copy of the converted crontab.
cp /etc/crontab /tmp/crontab.bench
cleanup() {
  /bin/sh -c "grep -v 'vacuumdb' /tmp/crontab.bench > /tmp/crontab_tmp"
  /bin/sh -c "mv -f /tmp/crontab_tmp /tmp/crontab.bench"
  /bin/sh -c "grep -v '/bin/rm -f /var/log/\\\\*.html' /tmp/crontab.bench > /tmp/crontab_tmp"
  /bin/sh -c "mv -f /tmp/crontab_tmp /tmp/crontab.bench"
}

printf '%-34s %8s %8s %8s %8s %9s\n' "before_service_start ($runs runs)" "wall ms" "cpu ms" \
  "true ms" "true cpu" "cpu-true"
measure "previous build 3800 (current)" 3800
measure "previous build 2100 (converted)" 2100
loop cleanup
wc=\$wall_us cc=\$cpu_ms
loop /bin/true
report "4 shell commands of the clean-up" \$wc \$cc no-target
EOF
chmod +x "$fixture/bench.sh"

"$sandbox" --root "$fixture" -- /bench.sh
echo "(cpu ms: user + system time of the process and the programs it runs, start-up included;"
echo " cpu-true: above /bin/true's, target <= 5 ms)"
