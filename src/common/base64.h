// Base64 text of bytes (RFC 4648).
//
//   base64_encode("\x00\x00\x00\x0bssh")  -> "AAAAC3NzaA=="   standard alphabet, padded
//   base64url_encode("1e-")               -> "MWUt"           URL-safe alphabet, never padded
//
// The URL-safe form writes four characters per group of three bytes, three for
// a last group of two bytes and two for a last group of one; no '=' ever.
//
// Decoding is lenient about padding and strict about everything else:
//   base64_decode_core("AAE=")   -> "\x00\x01"   trailing '=' dropped, however many
//   base64_decode_core("AAE")    -> "\x00\x01"   padding optional
//   base64_decode_core("AA E")   -> nothing      no white space, no '=' inside
//   base64_decode("-_8")         -> "\xfb\xff"   URL-safe alphabet
//   base64_decode("+/8")         -> nothing      the standard alphabet's '+' and '/' refused
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

// Standard alphabet (A-Z a-z 0-9 + /). Every '=' at the end is dropped; every
// other character must be in the alphabet. Groups of four characters give three
// bytes; a last group of three gives two, of two gives one, and a lone last
// character gives nothing more. Bits left over in the last group are ignored.
std::optional<std::string> base64_decode_core(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _), padding optional: a text holding '+' or
// '/' gives nothing; otherwise '-' and '_' are read as '+' and '/'.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvel
