#!/bin/sh
# Runs a command in a network namespace of its own with the loopback interface up, so a test can
# serve app's bridge on its fixed port 9300 while other tests run in parallel. Exits 77 (ctest:
# skipped) where the machine allows no network namespaces.
# With --own-mounts first, the command also gets a private mount namespace: a bind mount it makes
# (a hosts file naming a vendor host, a trust store with a test certificate) is seen by it and its
# children only; ORV_OUTER_MOUNT_NS names the mount namespace it left, so the command can tell.
unshare_args="-n"
if [ "$1" = "--own-mounts" ]; then
  unshare_args="-n -m --propagation private"
  ORV_OUTER_MOUNT_NS=$(readlink /proc/self/ns/mnt)
  export ORV_OUTER_MOUNT_NS
  shift
fi
if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1 || ! unshare $unshare_args true 2>/dev/null; then
  echo "network namespaces are not available here; skipping" >&2
  exit 77
fi
exec unshare $unshare_args sh -c 'ip link set lo up && exec "$@"' sh "$@"
