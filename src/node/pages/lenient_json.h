// Lenient reading of a JSON document the pages project: a member looked up on
// anything but an object, or absent, reads as nothing; a number counts only
// when it is an integer of at least 0 that fits 64 bits (not 5.0, not -1); a
// text only when it is a string; a flag only when it is the JSON true. So a
// damaged or partial document loses a value, never the page.
//
//   json_member({"a":1}, "a") -> &1       json_member([1], "a") -> nullptr
//   json_count(5.0) -> nothing            json_flag("true") -> false
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel {

inline const nlohmann::json* json_member(const nlohmann::json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}
inline const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key) {
  return json_member(&value, key);
}

inline std::optional<uint64_t> json_count(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

inline const std::string* json_string(const nlohmann::json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

inline bool json_flag(const nlohmann::json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// Whether the value is present and not JSON null.
inline bool json_present(const nlohmann::json* value) { return value != nullptr && !value->is_null(); }

inline bool json_equals_text(const nlohmann::json* value, std::string_view text) {
  const std::string* s = json_string(value);
  return s != nullptr && *s == text;
}

}  // namespace orvel
