#!/usr/bin/env bash
# Runs a command in a keyring situation of its own, under a private HOME:
#   keyring_session.sh no-bus|no-session|no-service|unlocked -- command…
# unlocked: a private bus (keyring_bus.conf, activating nothing) with gnome-keyring-daemon's
# secrets component unlocked by a test password, so nothing ever prompts. The daemon leaves with
# the bus when the command ends.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mode="$1"; shift; [ "${1:-}" = "--" ] && shift
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
export XDG_RUNTIME_DIR="$home/run" ORV_KEYRING_CASE="$mode"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
case "$mode" in
  no-bus) DBUS_SESSION_BUS_ADDRESS="unix:path=$home/missing-bus-socket" exec "$@" ;;
  no-session) unset DBUS_SESSION_BUS_ADDRESS; exec "$@" ;;
  no-service) exec dbus-run-session --config-file="$here/keyring_bus.conf" -- "$@" ;;
  unlocked)
    exec dbus-run-session --config-file="$here/keyring_bus.conf" -- bash -c '
      printf %s "orvanta-test-keyring" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
      for _ in $(seq 100); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
        sleep 0.05
      done
      exec "$@"' keyring "$@" ;;
  *) echo "unknown keyring case: $mode" >&2; exit 2 ;;
esac
