#!/usr/bin/env bash
# Installs the dependencies, builds orvel-node and starts it on ./repos.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DORVEL_TESTS=OFF -DORVEL_BENCH=OFF
cmake --build build -j "$(nproc)" --target orvel-node
exec ./build/orvel-node "$@"
