#include "node/platform/ref_paths.h"

namespace orvel {

std::optional<std::string> ref_path_conflict(const std::map<std::string, ContentHash>& refs, std::string_view key) {
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string probe(key);
  if (refs.count(probe) > 0) return std::nullopt;
  // A held ref that is a directory prefix of this one.
  for (size_t slash = key.find('/', colon + 1); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
    probe.assign(key.substr(0, slash));
    if (refs.count(probe) > 0) return probe;
  }
  // A held ref inside this one: the first key at or after "{key}/" begins so.
  probe.assign(key);
  probe.push_back('/');
  auto it = refs.lower_bound(probe);
  if (it != refs.end() && std::string_view(it->first).starts_with(probe)) return it->first;
  return std::nullopt;
}

}  // namespace orvel
