#!/usr/bin/env bash
# make-operator-key.sh DIR
#
# Makes, in DIR, the operator's Ed25519 key and the trusted-keys file that
# names its public half, unless they are already there:
#   DIR/operator.key   the private key in PEM, mode 0600 (openssl genpkey)
#   DIR/trusted-keys   one line, "operator <64 hex digits of the public key>"
# A new key always gets a new trusted-keys file; an existing key keeps its
# file. run.sh calls this for ./orvel-local; the README's first steps sign
# ops with the key (scripts/sign-op.sh).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: make-operator-key.sh DIR" >&2
  exit 2
fi
dir=$1
key=$dir/operator.key
keys_file=$dir/trusted-keys
mkdir -p "$dir"
if [ ! -f "$key" ]; then
  # Written to a temporary name first, so an interrupted run never leaves a
  # half-written key that a later run would take as made.
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$key.tmp")
  chmod 600 "$key.tmp"
  mv "$key.tmp" "$key"
  rm -f "$keys_file"
  echo "make-operator-key: made the operator key $key"
fi
if [ ! -f "$keys_file" ]; then
  # The DER form of an Ed25519 public key ends with its 32 raw bytes.
  public_hex=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
  if [ ${#public_hex} -ne 64 ]; then
    echo "make-operator-key: $key is not an Ed25519 key" >&2
    exit 1
  fi
  printf 'operator %s\n' "$public_hex" > "$keys_file.tmp"
  mv "$keys_file.tmp" "$keys_file"
  echo "make-operator-key: wrote $keys_file"
fi
