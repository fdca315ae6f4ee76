#include "node/platform/api_reply.h"

#include <nlohmann/json.hpp>

namespace orvel {

std::string json_error_body(std::string_view message) {
  nlohmann::json body = {{"error", std::string(message)}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ApiReply api_error(uint16_t status, std::string_view message) {
  return ApiReply{status, json_error_body(message)};
}

}  // namespace orvel
