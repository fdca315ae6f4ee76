#include "node/browse/browse_route.h"

namespace orvel {

std::optional<BrowseRoute> parse_browse_route(std::string_view) { return std::nullopt; }

std::optional<std::string> decode_channel_path(std::string_view text) {
  if (text.empty() || text.size() > 128) return std::nullopt;
  return std::string(text);
}

}  // namespace orvel
