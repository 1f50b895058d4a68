#!/bin/sh
# Runs the desktop program for a WebDriver session and records its process id and exit status,
# which the driver does not report.
"$ORV_APP" "$@" &
child=$!
echo "$child" > "$ORV_PID_FILE"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT
wait "$child"
status=$?
echo "$status" > "$ORV_EXIT_FILE"
exit "$status"
