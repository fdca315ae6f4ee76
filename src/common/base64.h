// Base64 text of bytes (RFC 4648).
//
//   base64_encode("\x00\x00\x00\x0bssh")  -> "AAAAC3NzaA=="   standard alphabet, padded
//   base64url_encode("1e-")               -> "MWUt"           URL-safe alphabet, never padded
//
// The URL-safe form writes four characters per group of three bytes, three for
// a last group of two bytes and two for a last group of one; no '=' ever.
#pragma once

#include <string>
#include <string_view>

namespace orvel {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

}  // namespace orvel
