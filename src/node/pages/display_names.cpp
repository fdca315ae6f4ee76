/*
 * Rewrites a channel name part by part, looking each part up in the names map.
 */
#include "node/pages/display_names.h"

namespace orvel {

std::string display_channel(std::string_view channel, const std::map<std::string, std::string>& names) {
  if (names.empty()) return std::string(channel);
  std::string out;
  out.reserve(channel.size());
  while (true) {
    const size_t slash = channel.find('/');
    const std::string_view part = channel.substr(0, slash);
    auto it = names.find(std::string(part));
    if (it != names.end()) out += it->second;
    else out += part;
    // Tested after the append, so "ops/" still yields its empty last part.
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    channel.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace orvel
