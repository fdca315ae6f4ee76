// StatusPageCache: the status page's cache of rendered view documents, made
// empty by the server construction and shared by every request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvel {

struct StatusPageCache {
  std::mutex mutex;  // "status cache lock": guards the fields below
  // The view's sequence number and the display-name snapshot the entries were
  // filled for; the status page empties the map when either differs.
  std::optional<uint64_t> seq;
  std::shared_ptr<const void> names;
  std::map<std::string, std::shared_ptr<const std::string>> rendered;
};

}  // namespace orvel
