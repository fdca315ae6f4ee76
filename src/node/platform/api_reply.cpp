/*
 * Builds error bodies through a JSON object instead of joining strings, so a quote in the message
 * cannot break the text.
 */
#include "node/platform/api_reply.h"

#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace orvel {

std::string json_error_body(std::string_view message) {
  nlohmann::json body = {{"error", std::string(message)}};
  return json_text(body);
}

ApiReply api_error(uint16_t status, std::string_view message) {
  return ApiReply{status, json_error_body(message)};
}

}  // namespace orvel
