#!/usr/bin/env bash
# Configures and builds the main (g++) tree in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Arguments: options for the build tool (-j4, -v) and/or target names.
opts=() targets=()
for a in "$@"; do
  case "$a" in -*) opts+=("$a") ;; *) targets+=(--target "$a") ;; esac
done
cmake --build build "${opts[@]}" "${targets[@]}"
