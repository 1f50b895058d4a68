#!/usr/bin/env bash
# Configures and builds the main (g++) tree in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache-env.sh
# The web interface's packages: installed by install-deps.sh; fetched here too when its lock file
# changed since (a tree that was set up before the interface existed, or a pulled lock change).
source scripts/npm-packages.sh
npm_packages app/ui
# Optimised, with line tables only: full debug information costs about a third more compile time
# on two cores, and crash reports name functions from the exported symbols anyway.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
# Sources compiled together (unity batches) must not share file-local names.
python3 scripts/unity-names.py build
# Arguments: options for the build tool (-j4, -v) and/or target names.
opts=() targets=()
for a in "$@"; do
  case "$a" in -*) opts+=("$a") ;; *) targets+=(--target "$a") ;; esac
done
cmake --build build "${opts[@]}" "${targets[@]}"
