/*
 * Mints a token by hashing a newly generated libsodium public key and checks presented tokens
 * against one in constant time.
 */
#include "node/http/internal_token.h"

#include <sodium.h>

#include "oplog/content_hash.h"
#include "oplog/sodium_init.h"

namespace orvel {

std::string make_internal_token() {
  ensure_sodium_initialized();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  sodium_memzero(sk, sizeof sk);
  return digest_text(blake3_content_hash(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk)));
}

bool internal_token_matches(std::string_view token, std::string_view presented) {
  // sodium_memcmp reads token.size() bytes from both buffers, so the lengths must already be
  // equal.
  if (token.empty() || presented.size() != token.size()) return false;
  return sodium_memcmp(token.data(), presented.data(), token.size()) == 0;
}

}  // namespace orvel
