// message_text: concatenation of the pieces of an error message (texts and
// unsigned numbers in decimal) into one string, sized once.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_writer.h"

namespace orvel {

namespace message_detail {

inline size_t piece_size(std::string_view s) { return s.size(); }
inline size_t piece_size(std::unsigned_integral auto) { return 20; }
inline void append_piece(std::string& out, std::string_view s) { out.append(s); }
inline void append_piece(std::string& out, std::unsigned_integral auto v) { append_u64(out, v); }

}  // namespace message_detail

template <class... Pieces>
std::string message_text(const Pieces&... pieces) {
  std::string out;
  out.reserve((message_detail::piece_size(pieces) + ... + 0));
  (message_detail::append_piece(out, pieces), ...);
  return out;
}

}  // namespace orvel
