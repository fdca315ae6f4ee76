// The proof-of-work stamp an access request pays with, computed the way a
// browser's script does, without the node's own checker.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <string>

namespace orvel::testing {

// A nonce for the challenge: SHA-256 of "{challenge}:{nonce}" starting with
// 18 zero bits (the node's default).
inline std::string pay_stamp(const std::string& challenge) {
  for (uint64_t n = 0;; ++n) {
    const std::string nonce = std::to_string(n);
    const std::string input = challenge + ":" + nonce;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    if (digest[0] == 0 && digest[1] == 0 && digest[2] < 0x40) return nonce;
  }
}

}  // namespace orvel::testing
