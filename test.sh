#!/usr/bin/env bash
# Installs the dependencies, builds orvel-node and runs every test.
# BUILD_DIR and CMAKE_ARGS choose another build (the CI runs a sanitizer build this way).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
jobs=$(nproc)
# Tests are switched on explicitly: run.sh configures the same build without them.
cmake -S . -B "$build_dir" -G Ninja -DORVEL_TESTS=ON ${CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"
# Many node tests mostly wait on the node and git they drive: one test more
# than there are cores keeps the cores busy.
ctest --test-dir "$build_dir" --output-on-failure -j "$((jobs + 1))"
