#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test:
# the clang libFuzzer targets (bounded time each), then the main suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache-env.sh
jobs=$(nproc)

bash scripts/install-deps.sh

bash scripts/build.sh

# Line tables are enough for the sanitizers' stack traces.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DORV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" >/dev/null
python3 scripts/unity-names.py build-fuzz
cmake --build build-fuzz
# Builds are done (the compiler cache stays in the real home); tests never touch the real
# home, per-user folders, data root or drives.
test_env=$(mktemp -d)
trap 'rm -rf "$test_env"' EXIT
export HOME="$test_env/home" XDG_CONFIG_HOME="$test_env/config" QV_DATA_ROOT="$test_env/data" ORV_DRIVE_LIST=""
mkdir -p "$HOME" "$XDG_CONFIG_HOME"

ctest --test-dir build-fuzz --output-on-failure -j "$jobs"

ctest --test-dir build --output-on-failure -j "$jobs"
