// Reading a workspace request's JSON body and its string members.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace orvel {

// The body as a JSON value, or the reader's message ("{} at line {} column {}").
Result<nlohmann::json, std::string> parse_request_body(std::string_view body);

// The member's text when the value is an object holding a string under
// `key`; the empty text otherwise.
std::string string_member_or_empty(const nlohmann::json& body, const char* key);

// True when the value is an object that holds `key`, whatever its type.
bool has_member(const nlohmann::json& body, const char* key);

// Compact text of a reply value (keys sorted; invalid UTF-8 replaced).
std::string reply_text(const nlohmann::json& value);

}  // namespace orvel
