#!/usr/bin/env bash
# The main job: an upgrade of a simulated appliance. Builds what it needs, makes a sample patch
# with hmx-patch, runs the patch's updater inside hmx-sandbox under hmx-progress, and shows what
# changed: the boot partition before and after, the staged archive, the settings that the
# configuration step migrated, the upgrade log.
#
#   bash scripts/demo.sh                 a successful upgrade of a configured HMX 4.1 appliance
#   bash scripts/demo.sh --fail-verify   the patch's kernel is damaged after it was built: the
#                                        verification fails and the old images are rolled back
#   bash scripts/demo.sh --bin DIR       use the tools already built in DIR (no install, no build)
#
# Exit status: the updater's (0 on success, 21 for the failed verification), or 1 when a step
# of the configuration migration failed.
# The appliance is disposable (needs root); the host keeps nothing but the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--fail-verify] [--bin DIR]" >&2; exit 2; }
fail_verify=no
prebuilt=""
while [ $# -gt 0 ]; do
  case "$1" in
    --fail-verify) fail_verify=yes ;;
    --bin)
      [ $# -ge 2 ] || usage
      prebuilt="$2"
      shift
      ;;
    -h | --help)
      sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *) usage ;;
  esac
  shift
done

say() { printf '\n== %s\n' "$*"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: the appliance sandbox needs root" >&2
  exit 1
fi

targets=(updater hmx-patch hmx-progress hmx-sandbox hmx-cksum get_key_value)
if [ -n "$prebuilt" ]; then
  bin="$(cd "$prebuilt" && pwd)"
  for t in "${targets[@]}"; do
    [ -x "$bin/$t" ] || { echo "demo.sh: $bin/$t is not built" >&2; exit 2; }
  done
else
  say "Dependencies"
  bash scripts/install-deps.sh
  # HMX_BUILD_DIR: build in that folder instead of the preset's build/dev.
  if [ -n "${HMX_BUILD_DIR:-}" ]; then
    say "Build ${targets[*]} (in $HMX_BUILD_DIR)"
    cmake -S . -B "$HMX_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$HMX_BUILD_DIR" --target "${targets[@]}"
    bin="$(cd "$HMX_BUILD_DIR" && pwd)/bin"
  else
    say "Build ${targets[*]} (preset dev)"
    cmake --preset dev >/dev/null
    cmake --build --preset dev --target "${targets[@]}"
    bin="$PWD/build/dev/bin"
  fi
fi
bios_fixture="$PWD/tests/fixtures/bios"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$work/boot" "$root/patch" "$work/src/etc" "$work/new"

say "A sample appliance: HMX 4.1 (build 3000), set up and in use, with its boot partition"
# Its files come from tests/fixtures/appliance-4.1 (settings and their defaults, host name, time
# zone, crontab, NTP, NFS, Windows file sharing, SMS): what the migrations of an upgrade from
# build 3000 read.
cp -a tests/fixtures/appliance-4.1/. "$root/"
zone=/usr/share/zoneinfo/Europe/Amsterdam
if [ -f "$zone" ]; then
  mkdir -p "$root/usr/share/zoneinfo/Timezone"
  cp "$zone" "$root/usr/share/zoneinfo/Timezone/Amsterdam"
fi
cp -a "$root/etc" "$work/settings-before"
echo "/etc/zovainfo.conf:"
sed 's/^/  /' "$root/etc/zovainfo.conf"
printf 'kernel 4.1 (build 3000)\n' >"$work/boot/zImage"
printf 'initial RAM disk 4.1\n' >"$work/boot/rd.gz"
printf 'boot-loader checksums 4.1\n' >"$work/boot/grub_cksum.zova"
(cd "$work/boot" && "$bin/hmx-cksum" -o 3 *)

say "A sample patch: HMX 4.2 (build 3100), built with hmx-patch"
printf '%s\n' 'unique="zova_x86_ds420"' 'majorversion="4"' 'minorversion="2"' 'buildphase="0"' \
  'buildnumber="3100"' 'extractsize="16384"' 'packageextractsize="0"' \
  'indexdbextractsize="0"' >"$work/VERSION"
printf 'kernel 4.2 (build 3100)\n' >"$work/new/zImage"
printf 'initial RAM disk 4.2\n' >"$work/new/rd.gz"
printf 'boot-loader checksums 4.2\n' >"$work/new/grub_cksum.zova"
printf 'HMX 4.2\n' >"$work/src/etc/release"
head -c $((4 * 1024 * 1024)) /dev/urandom | base64 >"$work/src/system.img"
patch="$root/patch/upd@te"
"$bin/hmx-patch" build --out "$patch" --version "$work/VERSION" \
  --image zImage="$work/new/zImage" --image rd.gz="$work/new/rd.gz" \
  --image grub_cksum.zova="$work/new/grub_cksum.zova" --system "$work/src" \
  --bios "$bios_fixture"
"$bin/hmx-patch" verify "$patch"

say "Sign the patch (a key pair made once; the appliance's front end holds the public key)"
"$bin/hmx-patch" keygen --out "$work/keys"
"$bin/hmx-patch" sign "$patch" --key "$work/keys/patch.key"
cp "$work/keys/patch.pub" "$root/etc/hmx-patch.pub"
ls -l "$patch"

if [ "$fail_verify" = yes ]; then
  say "Damage the patch's kernel (same size, one byte changed): its checksum line no longer holds"
  printf 'kernel 4.2 (build 3101)\n' >"$patch/zImage"
  "$bin/hmx-patch" verify "$patch" || true
  say "The front end's signature check would refuse it; the demo starts its updater anyway"
  "$bin/hmx-patch" verify "$patch" --key "$work/keys/patch.pub" >/dev/null || true
fi
frontend="'$bin/hmx-patch' verify /volume1/upd@te --key /etc/hmx-patch.pub >/dev/null &&"
[ "$fail_verify" = yes ] && frontend=""

say "On the appliance: the front end checks the signature, then runs the updater under hmx-progress"
set +e
"$bin/hmx-sandbox" --root "$root" --boot "$work/boot" --md0-size 256 \
  --volume /volume1:512 --out "$work/out" -- /bin/sh -c "
    cp -a /patch/upd@te /volume1/ && $frontend
    '$bin/hmx-progress' -- /volume1/upd@te/updater"
status=$?
set -e
echo "exit status: $status"

say "Boot partition before"
(cd "$work/boot" && "$bin/hmx-cksum" -o 3 * && head -n 1 zImage)
say "Boot partition after"
(cd "$work/out/boot" && "$bin/hmx-cksum" -o 3 * && head -n 1 zImage)

say "Upgrade volume after"
ls -l "$work/out/volumes/volume1"
if [ -f "$work/out/volumes/volume1/ZovaUpgrade.tar" ]; then
  echo "ZovaUpgrade.tar holds:"
  tar -tvf "$work/out/volumes/volume1/ZovaUpgrade.tar"
fi

say "Settings the configuration step changed (/etc, before and after)"
if [ -d "$work/out/root/etc" ]; then
  for f in $(cd "$work/out/root/etc" && find . -type f | sort); do
    before="$work/settings-before/$f"
    [ -f "$before" ] || before=/dev/null
    diff -u --label "before/etc/${f#./}" --label "after/etc/${f#./}" "$before" \
      "$work/out/root/etc/$f" || true
  done
else
  echo "(nothing changed)"
fi

say "Progress file (/tmp/update.progress)"
cat "$work/out/root/tmp/update.progress"
echo
say "Upgrade log (/var/log/zovaupdate.log)"
cat "$work/out/root/var/log/zovaupdate.log"
say "The updater's system-log lines"
grep ' updater' "$work/out/syslog" | grep -v 'not yet implemented' || true

if grep -q 'faile to do config update' "$work/out/syslog"; then
  say "The configuration migration failed (see the log lines above)"
  [ "$status" -ne 0 ] || status=1
elif [ "$status" -eq 0 ]; then
  say "The upgrade succeeded; no configuration migration step failed"
fi
exit "$status"
