/*
 * Extracts the challenge from client data JSON, brings its base64 to one alphabet without padding,
 * and parses the decoded text as a digest.
 */
#include "node/http/client_data_challenge.h"

#include <nlohmann/json.hpp>

#include <string>

#include "common/base64.h"
#include "common/utf8.h"

namespace orvel::http {

std::optional<ContentHash> challenge_of_client_data(std::optional<std::string_view> client_data_json) {
  if (!client_data_json) return std::nullopt;
  // The final false makes malformed JSON come back as a discarded value instead of an exception.
  nlohmann::json data = nlohmann::json::parse(client_data_json->begin(), client_data_json->end(), nullptr, false);
  if (data.is_discarded() || !data.is_object()) return std::nullopt;
  auto member = data.find("challenge");
  if (member == data.end() || !member->is_string()) return std::nullopt;
  // For example, "-_8=" becomes "+/8".
  std::string standard;
  for (char c : member->get_ref<const std::string&>()) {
    if (c == '-') standard.push_back('+');
    else if (c == '_') standard.push_back('/');
    else if (c != '=') standard.push_back(c);
  }
  std::optional<std::string> text = base64_decode_core(standard);
  if (!text || !utf8_valid(*text)) return std::nullopt;
  return parse_digest_text(*text);
}

}  // namespace orvel::http
