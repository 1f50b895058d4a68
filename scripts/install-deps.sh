#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages and the npm registry.
# Safe to run again: apt-get and npm ci skip what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev lld universal-ctags
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev sqlite3
  libpcre2-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libssl-dev
  libspdlog-dev libfmt-dev libcli11-dev libicu-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev
  xvfb xauth xdotool xclip webkit2gtk-driver dbus-x11 dbus-daemon at-spi2-core
  python3 python3-ezdxf time iproute2 chromium locales
  zip zstd 7zip nginx-light rsync minisign ffmpeg gstreamer1.0-plugins-good openssl ca-certificates
  python3-docx python3-openpyxl img2pdf libopenjp2-tools poppler-utils
  libsecret-1-dev libsecret-tools gnome-keyring
  # The interface's Chinese texts and emoji icons: fontconfig falls back to these for the
  # code points its font stack lacks.
  fonts-noto-cjk fonts-noto-color-emoji
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A comma-decimal locale for the tests that read numbers under LC_NUMERIC=de_DE.UTF-8.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

# npm packages by their folder's lock file.
source scripts/npm-packages.sh

# The web interface's packages (React, Vite, vitest) from the npm registry, by its lock file.
npm_packages app/ui

# Test tooling from the npm registry (MCP SDK, WebDriver client).
npm_packages testing
