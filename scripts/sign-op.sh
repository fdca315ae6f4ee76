#!/usr/bin/env bash
# sign-op.sh KEY CHANNEL PAYLOAD
#
# Signs one op with an Ed25519 private key (PEM, as make-operator-key.sh
# makes it) and prints the envelope to post to /api/submit:
#   {"channel":"...","payload_hex":"...","key_id":"1e-...","signature_hex":"..."}
# PAYLOAD is the op's JSON, signed byte for byte as given; "-" reads it from
# standard input instead. Needs openssl (3.0 or later), b3sum and od.
#
# What is signed: the pair bytes ["CHANNEL",[b0,b1,...]] (the channel as a
# JSON string, each payload byte as a decimal number, no white space), their
# BLAKE3-256 digest, and the signature covers the 67 ASCII bytes "1e-" plus
# that digest's 64 lower-case hex digits. The key id is "1e-" plus the hex
# BLAKE3-256 of the 32 public-key bytes.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: sign-op.sh KEY CHANNEL PAYLOAD   (PAYLOAD - reads standard input)" >&2
  exit 2
fi
key=$1
channel=$2
# A channel that would need JSON escapes is refused rather than escaped: no
# channel the node hands out holds a quote, a backslash or a control character.
if [ -z "$channel" ] || [[ "$channel" == *[\"\\]* ]] || [[ "$channel" == *[[:cntrl:]]* ]]; then
  echo "sign-op: the channel must be non-empty, without quotes, backslashes or control characters" >&2
  exit 2
fi
if [ ! -r "$key" ]; then
  echo "sign-op: cannot read the key $key" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$3" = "-" ]; then
  cat > "$work/payload"
else
  printf '%s' "$3" > "$work/payload"
fi

hex_of() { od -An -v -tx1 | tr -d ' \n'; }

# The DER form of an Ed25519 public key is a fixed 12-byte header and the 32
# key bytes.
public_der_hex=$(openssl pkey -in "$key" -pubout -outform DER 2>/dev/null | hex_of) || true
if [ "${public_der_hex:0:24}" != 302a300506032b6570032100 ] || [ ${#public_der_hex} -ne 88 ]; then
  echo "sign-op: $key is not an Ed25519 private key" >&2
  exit 1
fi
key_id=1e-$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | b3sum --no-names)

byte_list=$(od -An -v -tu1 < "$work/payload" | tr -s ' \n' '\n\n' | sed '/^$/d' | paste -sd, -)
printf '["%s",[%s]]' "$channel" "$byte_list" > "$work/pair"
printf '1e-%s' "$(b3sum --no-names < "$work/pair")" > "$work/message"
openssl pkeyutl -sign -inkey "$key" -rawin -in "$work/message" -out "$work/signature"
signature_hex=$(hex_of < "$work/signature")
if [ ${#signature_hex} -ne 128 ]; then
  echo "sign-op: openssl gave no Ed25519 signature" >&2
  exit 1
fi
printf '{"channel":"%s","payload_hex":"%s","key_id":"%s","signature_hex":"%s"}\n' \
  "$channel" "$(hex_of < "$work/payload")" "$key_id" "$signature_hex"
