#!/usr/bin/env bash
# Installs the dependencies, builds orvel-node and runs it.
#
# With arguments they are passed to orvel-node unchanged. Without arguments it
# serves ./repos on port 8417 with the platform API on: the first run makes
# ./repos and, in ./orvel-local/, an operator key (operator.key, an Ed25519
# private key in PEM, mode 0600, made with the openssl tool) and the
# trusted-keys file naming its public half (trusted-keys, one line
# "operator <64 hex digits>"); later runs reuse both. It asks for the demo
# repository demo/hello.git with --create.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DORVEL_TESTS=OFF -DORVEL_BENCH=OFF
cmake --build build -j "$(nproc)" --target orvel-node
if [ $# -gt 0 ]; then
  exec ./build/orvel-node "$@"
fi

local_dir=./orvel-local
keys_file=$local_dir/trusted-keys
operator_key=$local_dir/operator.key
mkdir -p repos "$local_dir"
if [ ! -f "$operator_key" ]; then
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$operator_key")
  chmod 600 "$operator_key"
  rm -f "$keys_file"
  echo "run.sh: made the operator key $operator_key"
fi
if [ ! -f "$keys_file" ]; then
  public_hex=$(openssl pkey -in "$operator_key" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
  printf 'operator %s\n' "$public_hex" > "$keys_file"
  echo "run.sh: wrote $keys_file"
fi
exec ./build/orvel-node ./repos 8417 --keys-file "$keys_file" --create demo/hello.git
