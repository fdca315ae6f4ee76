// Query parameters and the paging of the view and review documents.
//
//   find_query_param("/api/view?limit=+20&x", "limit")   -> 20
//   find_query_param("/api/view?limit=-1", "limit")      -> nothing
//   find_query_param("/api/view?limit=5&limit=9", "limit") -> 5   (the first piece named so decides)
//
// Paging cuts each map-valued section of a document (workspaces, changes,
// refs, reviews, provenance, bindings, vouches, witnessed, checks, pending)
// to the entries at positions offset .. offset+limit-1 in key order, adds
// "{section}_omitted" for each section seen, and `paging`:
//
//   GET /api/view?limit=2 on a view with refs {a,b,c}
//     -> refs {a,b}, refs_omitted 1,
//        paging {"format_version":1,"limit":2,"next":"/api/view?limit=2&offset=2","offset":0}
//
// `limit` is 200 when absent or unreadable, at least 1 and at most 1000;
// `offset` is 0 when absent or unreadable. Keys are not percent-decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel {

inline constexpr uint64_t kDefaultPageLimit = 200;
inline constexpr uint64_t kMaxPageLimit = 1000;

// The value of the first query piece whose key is exactly `name`, read as an
// unsigned decimal number with an optional leading '+'; nothing when there is
// no such piece or its value is not such a number (empty, a lone sign, any
// other character, above 2^64-1).
std::optional<uint64_t> find_query_param(std::string_view target, std::string_view name);

// The text of a string field of a JSON object; "" when the value is no
// object, the field is missing or is not a string.
std::string get_str_field(const nlohmann::json& object, std::string_view name);

// The paged body; a body that is not a JSON object comes back unchanged.
std::string page_document(std::string_view target, std::string body);
// The same on a document already parsed (anything but an object is left
// alone); the text form is this on the parsed body, written compactly.
void page_document_value(std::string_view target, nlohmann::json& doc);

}  // namespace orvel
