#!/usr/bin/env bash
# Installs the dependencies, builds orvel-node and runs it.
#
# With arguments they are passed to orvel-node unchanged. Without arguments it
# checks the sample op log shipped in samples/ops.jsonl with --verify-log:
# this build has the offline log tools but not yet the server, which will
# serve ./repos here once it exists.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DORVEL_TESTS=OFF -DORVEL_BENCH=OFF
cmake --build build -j "$(nproc)" --target orvel-node
if [ $# -gt 0 ]; then
  exec ./build/orvel-node "$@"
fi
echo "run.sh: verifying the sample op log samples/ops.jsonl (the serving mode is not in this build yet)"
exec ./build/orvel-node --verify-log samples/ops.jsonl
