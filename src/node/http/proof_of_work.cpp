/*
 * Accepts a nonce when the SHA-256 digest of challenge, colon and nonce starts with at least
 * kProofOfWorkBits zero bits.
 */
#include "node/http/proof_of_work.h"

#include <sodium.h>

#include <string>

#include "oplog/sodium_init.h"

namespace orvel::http {

namespace {

int leading_zero_bits(const unsigned char* digest, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    if (digest[i] == 0) {
      bits += 8;
      continue;
    }
    // The byte is nonzero here, so the mask meets a set bit before it runs out: digest bytes 00 1F
    // give 8 + 3 = 11.
    for (unsigned char mask = 0x80; (digest[i] & mask) == 0; mask >>= 1) ++bits;
    break;
  }
  return bits;
}

}  // namespace

bool check_proof_of_work(std::string_view challenge_text, std::string_view nonce) {
  // The nonce is hashed as text, so "7" and "07" are different stamps.
  if (nonce.empty() || nonce.size() > kMaxNonceDigits) return false;
  for (char c : nonce) {
    if (c < '0' || c > '9') return false;
  }
  std::string stamp;
  stamp.reserve(challenge_text.size() + 1 + nonce.size());
  stamp.append(challenge_text);
  stamp.push_back(':');
  stamp.append(nonce);
  ensure_sodium_initialized();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(stamp.data()), stamp.size());
  return leading_zero_bits(digest, sizeof digest) >= kProofOfWorkBits;
}

}  // namespace orvel::http
