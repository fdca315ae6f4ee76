// Internal to the account handlers: reading the fields of a JSON body the way
// every handler reads them, and the messages they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/result.h"

namespace orvel::handler_fields {

inline constexpr std::string_view kGrantsRequired = "`grants` is required and must be a non-empty array";
inline constexpr std::string_view kGrantNotString = "each grant must be a string, `<repo|*> <read|write>`";
inline constexpr std::string_view kLifetimeRange = "`expires_in_secs` must be between 1 and 2592000";

// The member of an object body, or nothing when the body is no object, the
// member is absent or it is JSON null.
inline const nlohmann::json* field(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

inline std::optional<std::string> string_field(const nlohmann::json& body, const char* key) {
  const nlohmann::json* v = field(body, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// `grants` as a non-empty list of strings, or the message refusing it.
inline Result<std::vector<std::string>, std::string> grant_strings(const nlohmann::json& body) {
  const nlohmann::json* v = field(body, "grants");
  if (!v || !v->is_array() || v->empty()) return Err(std::string(kGrantsRequired));
  std::vector<std::string> out;
  for (const nlohmann::json& g : *v) {
    if (!g.is_string()) return Err(std::string(kGrantNotString));
    out.push_back(g.get<std::string>());
  }
  return out;
}

// Compact JSON text, keys sorted.
inline std::string compact(const nlohmann::json& value) {
  return json_text(value);
}

inline nlohmann::json optional_string_to_json(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

}  // namespace orvel::handler_fields
