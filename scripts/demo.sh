#!/usr/bin/env bash
# The main job, for now: builds the configuration-file tools (preset "dev") and shows them at
# work on a sample system settings file in a temporary directory. Nothing outside the build
# folder and that directory is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf '\n== %s\n' "$*"; }
run() {
  printf '$ %s\n' "$*"
  set +e
  "$@"
  local status=$?
  set -e
  printf '(exit status %d)\n' "$status"
}

say "Dependencies"
bash scripts/install-deps.sh

# HMX_BUILD_DIR: build in that folder instead of the preset's build/dev.
if [ -n "${HMX_BUILD_DIR:-}" ]; then
  say "Build hmx-conf and get_key_value (in $HMX_BUILD_DIR)"
  cmake -S . -B "$HMX_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$HMX_BUILD_DIR" --target hmx-conf get_key_value
  bin="$(cd "$HMX_BUILD_DIR" && pwd)/bin"
else
  say "Build hmx-conf and get_key_value (preset dev)"
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target hmx-conf get_key_value
  bin="$PWD/build/dev/bin"
fi
export PATH="$bin:$PATH"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
conf="$work/zovainfo.conf"
cat >"$conf" <<'EOF'
# System settings of the appliance
unique="zova_x86_64_nas4"
company_title="Zova"
upnpmodelname="NAS-4"
ntpdate_server="pool.ntp.org"
timezone="Amsterdam"
enable_samba="yes"
; an older copy of a key: the first line counts
enable_samba="no"
maxlanport="2"
EOF
chmod 0640 "$conf"

say "A sample settings file ($conf)"
cat "$conf"

say "Read single keys"
run get_key_value "$conf" unique
run hmx-conf get "$conf" enable_samba
run hmx-conf get "$conf" enable_samba --last
run get_key_value "$conf" no_such_key

say "Compare a value, ignoring case"
run hmx-conf check "$conf" enable_samba YES
run hmx-conf check "$conf" maxlanport 4

say "Change the file: set two keys (one quoted, one new), remove one"
run hmx-conf set "$conf" timezone "Berlin" --quote
run hmx-conf set "$conf" support_ssh yes
run hmx-conf remove "$conf" company_title
printf 'The file now (owner and mode kept: %s):\n' "$(stat -c '%U:%G %a' "$conf")"
cat "$conf"

say "Every key=value pair the file holds"
run hmx-conf keys "$conf"

say "Errors go to stderr with exit status 2"
run hmx-conf get "$work" unique

say "Done. See hmx-conf --help:"
hmx-conf --help
