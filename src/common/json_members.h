// json_members: reading members of JSON documents the node did not check
// first (view documents, journals, replies of other nodes). A key that is
// missing, or a value that is not an object, counts as absent; so does a
// member of another JSON type than asked for.
//
//   json_member({"a":1}, "a")          -> points at 1
//   json_text_member({"a":1}, "a")     -> null (not a string)
//   json_text_member([1], "a")         -> null (not an object)
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel {

// The member `key` of an object, or null.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);

// The member `key` of an object when it is a string, or null.
const std::string* json_text_member(const nlohmann::json& value, std::string_view key);

}  // namespace orvel
