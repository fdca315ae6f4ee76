#include "common/json_members.h"

#include <nlohmann/json.hpp>

namespace orvel {

const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* json_text_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = json_member(value, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

}  // namespace orvel
