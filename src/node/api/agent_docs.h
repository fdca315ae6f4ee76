// The three documents through which the node describes its API to agents,
// compiled into the program and served by the router:
//
//   GET /api/schema  serve_schema: the machine-readable surface, pretty JSON
//                    (two-space indent, sorted keys, a final newline):
//                      api_version   1
//                      capabilities  {"accounts","acl","platform"}: what this node accepts
//                      commands      58 commands of the signed CLI
//                      deprecations  the v1 `workspace` alias of `channel`
//                      endpoints     24 endpoints, 11 of them with an input schema
//   GET /llms.txt    the same surface as 95 lines of text, word for word the
//                    schema's endpoint and command rows
//   GET /sync.md     the sync contract: catching up with GET /api/log and
//                    checking what was read
//
// The schema and /llms.txt are generated once from one table, so the two
// can never disagree.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel {

// The schema with `capabilities` for this node, as served.
std::string serve_schema(bool accounts, bool acl, bool platform);

// The schema without `capabilities`: the part every node shares.
const nlohmann::json& schema_document();

std::string_view llms_txt();
std::string_view sync_md();

}  // namespace orvel
