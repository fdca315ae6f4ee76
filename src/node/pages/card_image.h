// The card image of invite links (/static/card.png): one PNG of 1200 by 630
// pixels, 8-bit RGB, not interlaced, exactly kCardPngBytes long, made once on
// first use by the node's own small PNG writer and served as a constant.
//
// Bytes: the PNG signature; IHDR (1200, 630, depth 8, colour type 2, no
// interlace); one IDAT holding a zlib stream of one dynamic-Huffman deflate
// block (each row filtered "Up" when it repeats the row above, else "Sub", so
// runs of one colour become runs of zero bytes, coded as distance-1 matches);
// a tEXt "Comment" that fills the file to its fixed length; IEND.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "node/http/http_request.h"
#include "node/http/response_senders.h"

namespace orvel {

inline constexpr uint32_t kCardWidth = 1200;
inline constexpr uint32_t kCardHeight = 630;
inline constexpr std::size_t kCardPngBytes = 8228;

// The image's bytes; the same view on every call.
std::string_view card_png();

// 200 with the image, Content-Type "image/png" and Cache-Control
// "public, max-age=31536000, immutable" (send_response adds nosniff).
http::SendOutcome serve_card_png(http::RequestPtr request);

}  // namespace orvel
