/*
 * Wraps the library's dump with fixed output settings.
 */
#include "common/json_text.h"

#include <nlohmann/json.hpp>

namespace orvel {

std::string json_text(const nlohmann::json& value, int indent) {
  // The false keeps non-ASCII text as UTF-8, unescaped.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvel
