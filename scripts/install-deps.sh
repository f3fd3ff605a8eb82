#!/usr/bin/env bash
# Installs every system package the build, the service and the tests need (Debian 12).
set -euo pipefail
PKGS=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6printsupport6 qt6-qpa-plugins
  libcups2-dev cups cups-client cups-bsd cups-ipp-utils cups-filters printer-driver-cups-pdf dbus-daemon
  libhttp-parser-dev libminizip-dev zlib1g-dev libsystemd-dev
  libgtest-dev libgmock-dev nlohmann-json3-dev
  fonts-noto-cjk fonts-dejavu-core fontconfig
  chromium poppler-utils xvfb xauth socat
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
