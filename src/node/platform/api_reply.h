// ApiReply: what a JSON handler answers, before the dispatcher sends it.
//
//   ApiReply{200, R"({"declined":true})"}
//   ApiReply{404, json_error_body("no such request; it may have expired or been declined")}
//     -> body {"error":"no such request; it may have expired or been declined"}
//
// The body is compact JSON text; the dispatcher sends it with the Content-Type
// application/json. Handlers that refuse a request's shape, a repository or a
// file-system step answer an object whose one key is `error`; refusals of
// signed-op processing travel as Refusal bodies instead (refusal.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

struct ApiReply {
  uint16_t status = 200;
  std::string body;
  // Sent as Retry-After (whole seconds) when set: the answers that ask the
  // client to come back, such as a 503 while the op log cannot be written.
  std::optional<uint64_t> retry_after_secs = std::nullopt;
  bool operator==(const ApiReply&) const = default;
};

// The compact JSON text {"error": message}.
std::string json_error_body(std::string_view message);

// ApiReply{status, json_error_body(message)}.
ApiReply api_error(uint16_t status, std::string_view message);

}  // namespace orvel
