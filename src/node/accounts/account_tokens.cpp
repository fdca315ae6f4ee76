/*
 * Makes random tokens and salts, derives a redemption's token, and compares digest texts. Random
 * tokens, derived tokens and stored digests all come out of the same BLAKE3 digest text, so they
 * share one form.
 */
#include "node/accounts/account_tokens.h"

#include <sodium.h>

#include <array>

#include "common/hex.h"
#include "node/access/acl.h"
#include "oplog/content_hash.h"
#include "oplog/sodium_init.h"

namespace orvel {

std::string new_token() {
  ensure_sodium_initialized();
  std::array<unsigned char, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  std::string token =
      digest_text(blake3_content_hash(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size())));
  sodium_memzero(seed.data(), seed.size());
  return token;
}

std::string new_token_salt() {
  ensure_sodium_initialized();
  std::array<unsigned char, 32> salt;
  randombytes_buf(salt.data(), salt.size());
  return hex_lower(std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
}

std::string redemption_token(std::string_view invite_secret, std::string_view salt) {
  static constexpr std::string_view kContext("orvel-node redemption token v1", 31);  // with its NUL
  std::string input;
  input.reserve(kContext.size() + salt.size() + 1 + invite_secret.size());
  // The NUL marks where the salt ends: salt "ab" with secret "c" hashes differently from "a" with
  // "bc".
  input.append(kContext).append(salt).push_back('\0');
  input.append(invite_secret);
  std::string token = digest_text(blake3_content_hash(input));
  sodium_memzero(input.data(), input.size());
  return token;
}

std::string secret_digest_text(std::string_view secret) { return digest_text(blake3_content_hash(secret)); }

bool digest_texts_match(std::string_view a, std::string_view b) {
  // Starting from the XOR of the lengths makes a mere prefix fail: 67 ^ 64 = 3, and the ORs below
  // can't clear those bits.
  size_t diff = a.size() ^ b.size();
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  // Volatile reads keep the compiler from cutting the loop short once a difference is found.
  const volatile char* pa = a.data();
  const volatile char* pb = b.data();
  for (size_t i = 0; i < common; ++i) {
    diff |= static_cast<unsigned char>(pa[i] ^ pb[i]);
  }
  return diff == 0;
}

uint64_t unix_now() { return unix_seconds_now(); }

}  // namespace orvel
