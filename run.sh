#!/usr/bin/env bash
# Installs the dependencies, builds orvel-node and runs it.
#
# With arguments they are passed to orvel-node unchanged. Without arguments it
# serves ./repos on port 8417 with the platform API on: the first run makes
# ./repos and, with scripts/make-operator-key.sh, the operator key and the
# trusted-keys file in ./orvel-local/; later runs reuse both. It asks for the
# demo repository demo/hello.git with --create.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DORVEL_TESTS=OFF -DORVEL_BENCH=OFF
cmake --build build -j "$(nproc)" --target orvel-node
if [ $# -gt 0 ]; then
  exec ./build/orvel-node "$@"
fi

mkdir -p repos
./scripts/make-operator-key.sh ./orvel-local
# tests/node/serve starts the node with this exact line (port 0 for 8417), so
# keep its words literal.
exec ./build/orvel-node ./repos 8417 --keys-file ./orvel-local/trusted-keys --create demo/hello.git
