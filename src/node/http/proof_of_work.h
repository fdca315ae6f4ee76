// The proof-of-work stamp an access request pays with.
//
// A stamp is a nonce of 1 to 32 ASCII digits such that SHA-256 of
// "<challenge text>:<nonce>" begins with at least 18 zero bits: the first two
// digest bytes zero and the third below 0x40. The challenge text is the digest
// text the node issued ("1e-" and 64 hex digits).
//
//   digest 00 00 3f ...  passes (18 leading zero bits)
//   digest 00 00 40 ...  fails  (17)
#pragma once

#include <string_view>

namespace orvel::http {

inline constexpr int kProofOfWorkBits = 18;
inline constexpr size_t kMaxNonceDigits = 32;

// True when the nonce is 1 to 32 ASCII digits and the stamp reaches 18 bits.
bool check_proof_of_work(std::string_view challenge_text, std::string_view nonce);

}  // namespace orvel::http
