#include "node/workspaces/request_body.h"

#include "common/json_reader.h"
#include "common/json_text.h"

namespace orvel {

Result<nlohmann::json, std::string> parse_request_body(std::string_view body) {
  // The pull reader gives the positioned messages clients read; the value is
  // then built by the JSON library from input the reader accepted.
  Status<std::string> well_formed = json::decode_whole(body, [](json::Reader& r) { return r.skip_value(); });
  if (!well_formed) return Err(std::move(well_formed.error()));
  nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) return Err(std::string("invalid JSON"));
  return value;
}

std::string string_member_or_empty(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool has_member(const nlohmann::json& body, const char* key) { return body.is_object() && body.contains(key); }

std::string reply_text(const nlohmann::json& value) {
  return json_text(value);
}

}  // namespace orvel
