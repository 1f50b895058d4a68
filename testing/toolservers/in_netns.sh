#!/bin/sh
# Runs a command in a network namespace of its own with the loopback interface up, so a test can
# serve app's bridge on its fixed port 9300 while other tests run in parallel. Exits 77 (ctest:
# skipped) where the machine allows no network namespaces.
if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1 || ! unshare -n true 2>/dev/null; then
  echo "network namespaces are not available here; skipping" >&2
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
