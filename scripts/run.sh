#!/usr/bin/env bash
# Installs what is missing, builds, and starts the desktop program. Arguments go to the program
# (e.g. --headless). Without a display it runs on a virtual one (Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh app deskguard webhand drawscan
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a build/app/src/app "$@"
fi
exec build/app/src/app "$@"
