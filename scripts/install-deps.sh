#!/usr/bin/env bash
# Installs every Debian package that building, testing and running vantle needs.
# Idempotent: packages already installed are skipped, and nothing runs when all are there.
set -euo pipefail

packages=(
  build-essential g++ cmake make pkg-config clang-19 python3
  libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libre2-dev libicu-dev libarchive-dev libhowardhinnant-date-dev libcpp-httplib-dev
  libgtest-dev googletest
  tzdata tmux lsof sqlite3 nodejs util-linux ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm (`vantle upgrade` and its tests): Debian's package, unless the installed
# Node.js package ships npm itself and so conflicts with it.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "install-deps: installing ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
