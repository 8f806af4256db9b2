#!/usr/bin/env bash
# Installs every build and test dependency with apt-get. Idempotent: packages already present
# are left alone, and nothing is fetched when all are there.
set -euo pipefail

packages=(
  build-essential g++ clang cmake ninja-build pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev libsqlite3-dev libdb-dev libsodium-dev zlib1g-dev
  e2fsprogs util-linux mount busybox xz-utils tar procps psmisc strace
  python3 crudini samba-common-bin dnsmasq-base ntpsec tzdata
  nlohmann-json3-dev python3-nacl cron python3-croniter sqlite3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
