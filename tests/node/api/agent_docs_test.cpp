/*
 * Checks the published API documentation from three sides: the JSON schema document, the
 * plain-text listing and the sync contract text. For the schema document, check_schema_shape walks
 * a schema and fails on keywords outside a small subset, then valid judges sample bodies by that
 * same subset. The listing test rebuilds its endpoint and command lines from the schema document
 * and compares them by position, so the two have to change together. The contract test walks the
 * refusal codes by number and looks for a catalog row for each.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/api/agent_docs.h"
#include "node/platform/refusal.h"

namespace orvel {
namespace {

using nlohmann::json;

// The subset of JSON Schema the input schemas use, checked strictly: an
// unknown keyword is a failure, so a typo in the schema cannot pass silently.
void check_schema_shape(const json& schema, const std::string& where) {
  // A keyword added here also needs handling in valid, which ignores keywords it does not know.
  // Without that, the bodies would be judged as if the constraint were absent.
  static const std::set<std::string> kKeywords = {"type",     "properties", "required", "additionalProperties",
                                                  "anyOf",    "oneOf",      "not",      "items",
                                                  "enum",     "minimum",    "maximum",  "description"};
  // ASSERT needs a function returning void, and it leaves just this call. The calling level goes
  // on with the sibling schemas, so one bad node does not hide the others.
  ASSERT_TRUE(schema.is_object()) << where;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    EXPECT_TRUE(kKeywords.count(it.key())) << where << ": unknown keyword " << it.key();
  }
  if (schema.contains("type")) {
    static const std::set<std::string> kTypes = {"object", "string", "integer", "array"};
    // A type must be a single string. The list form, such as a type array of string and null,
    // makes get throw, which fails the test.
    EXPECT_TRUE(kTypes.count(schema["type"].get<std::string>())) << where;
  }
  if (schema.contains("description")) {
    EXPECT_TRUE(schema["description"].is_string()) << where;
  }
  if (schema.contains("properties")) {
    // The label grows with the descent: a property limit under /api/view is reported as
    // "/api/view.limit", an anyOf branch adds "/anyOf" and an array element adds "[]".
    for (auto& [name, sub] : schema["properties"].items()) check_schema_shape(sub, where + "." + name);
  }
  if (schema.contains("required")) {
    ASSERT_TRUE(schema["required"].is_array()) << where;
    for (const json& name : schema["required"]) {
      // Inside anyOf/oneOf/not the names refer to the enclosing properties.
      if (schema.contains("properties")) {
        EXPECT_TRUE(schema["properties"].contains(name)) << where << " " << name;
      }
    }
  }
  for (const char* list : {"anyOf", "oneOf"}) {
    if (!schema.contains(list)) continue;
    ASSERT_TRUE(schema[list].is_array()) << where;
    for (const json& sub : schema[list]) check_schema_shape(sub, where + "/" + list);
  }
  if (schema.contains("not")) check_schema_shape(schema["not"], where + "/not");
  if (schema.contains("items")) check_schema_shape(schema["items"], where + "[]");
}

// Validates an instance against that subset.
bool valid(const json& schema, const json& v) {
  // Each keyword is tested independently and an absent one constrains nothing, so an empty schema
  // accepts whatever it is given.
  if (schema.contains("type")) {
    const std::string t = schema["type"];
    if (t == "object" && !v.is_object()) return false;
    if (t == "string" && !v.is_string()) return false;
    // This holds for signed and unsigned integers but not for floating-point values, so 1 passes
    // and 1.0 does not.
    if (t == "integer" && !v.is_number_integer()) return false;
    if (t == "array" && !v.is_array()) return false;
  }
  if (schema.contains("enum") && std::find(schema["enum"].begin(), schema["enum"].end(), v) == schema["enum"].end())
    return false;
  // Both bounds are inclusive and concern numbers alone: with a maximum of 1000, 1000 passes and
  // 1001 fails, while a string is left to the type check.
  if (schema.contains("minimum") && v.is_number() && v.get<double>() < schema["minimum"].get<double>()) return false;
  if (schema.contains("maximum") && v.is_number() && v.get<double>() > schema["maximum"].get<double>()) return false;
  if (v.is_object()) {
    // Required names matter just for objects. The empty array default lets a schema without the
    // keyword pass through the loop untouched.
    for (const json& name : schema.value("required", json::array())) {
      if (!v.contains(name.get<std::string>())) return false;
    }
    const json props = schema.value("properties", json::object());
    for (auto& [name, sub] : v.items()) {
      // A declared member is judged by its own schema. An undeclared one is refused just when
      // additionalProperties is false, since a missing keyword counts as true.
      if (props.contains(name)) {
        if (!valid(props[name], sub)) return false;
      } else if (schema.value("additionalProperties", true) == false) {
        return false;
      }
    }
  }
  if (v.is_array() && schema.contains("items")) {
    for (const json& item : v) {
      if (!valid(schema["items"], item)) return false;
    }
  }
  if (schema.contains("anyOf")) {
    bool any = false;
    // Once one branch has matched, the short circuit skips the remaining ones. An empty list
    // leaves the flag false and refuses the value.
    for (const json& sub : schema["anyOf"]) any = any || valid(sub, v);
    if (!any) return false;
  }
  if (schema.contains("oneOf")) {
    int matched = 0;
    // The matches are counted because exactly one is allowed. If two branches each require a
    // different name, a body carrying both names scores 2 and is refused, just like a body with
    // neither, which scores 0.
    for (const json& sub : schema["oneOf"]) matched += valid(sub, v) ? 1 : 0;
    if (matched != 1) return false;
  }
  if (schema.contains("not") && valid(schema["not"], v)) return false;
  return true;
}

// Compares the path and not the method, so the first entry wins if a path occurs twice. The result
// refers into the document from schema_document(), which therefore has to outlive the call.
const json& endpoint(const std::string& path) {
  for (const json& e : schema_document()["endpoints"]) {
    if (e["path"] == path) return e;
  }
  static const json none;
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded here and
  // a static null is returned to keep the reference valid.
  ADD_FAILURE() << "no endpoint " << path;
  return none;
}

// getline drops the newline and adds no empty entry after a final one: "a\n\nb\n" gives three
// lines. The fixed line numbers in the listing test rely on this.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(SchemaTest, ServedWithCapabilitiesPrettyAndSorted) {
  const std::string text = serve_schema(false, false, false);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // With a closing brace right before the newline, the text ends in exactly one newline.
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  const json doc = json::parse(text);
  // json keeps object keys sorted, so dumping the parsed text again and getting the same bytes
  // proves both the key order and the two-space indentation.
  EXPECT_EQ(text, doc.dump(2) + "\n");
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"api_version", "capabilities", "commands", "deprecations", "endpoints"}));
  EXPECT_EQ(doc["capabilities"], (json{{"accounts", false}, {"acl", false}, {"platform", false}}));
  // A mixed set of flags shows that they are not lumped together: the false in the middle has to
  // land on acl.
  EXPECT_EQ(json::parse(serve_schema(true, false, true))["capabilities"],
            (json{{"accounts", true}, {"acl", false}, {"platform", true}}));
  json a = json::parse(serve_schema(true, true, true));
  // The capabilities are removed from both sides so that the comparison covers the whole rest of
  // the document.
  a.erase("capabilities");
  json b = doc;
  b.erase("capabilities");
  EXPECT_EQ(a, b) << "only the capabilities differ between nodes";
  EXPECT_EQ(doc["api_version"], 1);
  // The note is copied from the document itself, which leaves its wording free. The name, the
  // replacement and the count of one entry are fixed.
  EXPECT_EQ(doc["deprecations"],
            (json::array({json{{"name", "workspace"}, {"note", doc["deprecations"][0]["note"]}, {"replaced_by", "channel"}}})));
}

TEST(SchemaTest, EndpointsAndCommandsHaveTheirShape) {
  const json& doc = schema_document();
  // The sizes are asserted first because the code below indexes by position. A new endpoint or
  // command changes these counts and also the line numbers in the listing test.
  ASSERT_EQ(doc["endpoints"].size(), 24u);
  ASSERT_EQ(doc["commands"].size(), 58u);
  size_t agent_endpoints = 0;
  std::set<std::string> paths;
  for (size_t i = 0; i < doc["endpoints"].size(); ++i) {
    const json& e = doc["endpoints"][i];
    const std::string where = e["path"];
    // The eight fields are method, path, purpose, query_parameters, agent_facing, name,
    // input_schema and documented_as. An additional field fails here until the count is raised.
    EXPECT_EQ(e.size(), 8u) << where;
    // The key joins method and path, so one path may be listed under two methods, but the same
    // pair may not appear twice.
    EXPECT_TRUE(paths.insert(e["method"].get<std::string>() + " " + where).second) << where;
    EXPECT_TRUE(e["purpose"].is_string() && !e["purpose"].get<std::string>().empty()) << where;
    EXPECT_TRUE(e["query_parameters"].is_array()) << where;
    // Position decides the expectation: the first 11 entries are the agent-facing ones, so a new
    // one of that kind belongs before the others and moves this bound.
    if (i < 11) {
      ++agent_endpoints;
      EXPECT_TRUE(e["agent_facing"].get<bool>()) << where;
      EXPECT_TRUE(e["name"].is_string()) << where;
      const json& schema = e["input_schema"];
      check_schema_shape(schema, where);
      EXPECT_EQ(schema["type"], "object") << where;
      EXPECT_EQ(schema["additionalProperties"], false) << where;
      // As undeclared members are refused, a query parameter missing from the properties could
      // never be part of an acceptable input.
      for (const json& q : e["query_parameters"]) EXPECT_TRUE(schema["properties"].contains(q)) << where << " " << q;
    } else {
      EXPECT_FALSE(e["agent_facing"].get<bool>()) << where;
      EXPECT_TRUE(e["name"].is_null()) << where;
      EXPECT_TRUE(e["input_schema"].is_null()) << where;
      EXPECT_EQ(e["documented_as"], e["path"]) << where;
    }
  }
  EXPECT_EQ(agent_endpoints, 11u);
  size_t agent_commands = 0;
  std::set<std::string> names;
  for (const json& c : doc["commands"]) {
    EXPECT_EQ(c.size(), 4u);
    EXPECT_TRUE(names.insert(c["name"].get<std::string>()).second) << c["name"];
    EXPECT_FALSE(c["summary"].get<std::string>().empty()) << c["name"];
    agent_commands += c["agent_facing"].get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(agent_commands, 28u);
  // Checking the first and the last name catches a list that was reversed or extended at either
  // end, without repeating all 58 names.
  EXPECT_EQ(doc["commands"][0]["name"], "host");
  EXPECT_EQ(doc["commands"][57]["name"], "repair");
}

TEST(SchemaTest, InputSchemasAcceptAndRefuseTheRightBodies) {
  const json submit = endpoint("/api/submit")["input_schema"];
  const json batch = endpoint("/api/submit-batch")["input_schema"];
  const json view = endpoint("/api/view")["input_schema"];
  const json workspace = endpoint("/api/workspace")["input_schema"];
  const json archive = endpoint("/api/workspace/archive")["input_schema"];
  const json search = endpoint("/api/search")["input_schema"];
  const json schema = endpoint("/api/schema")["input_schema"];
  // The base body names a channel. The variants below are derived from it, so each differs from an
  // accepted body in just the field under test.
  const json op = {{"channel", "team/agent-1"}, {"key_id", "1e-00"}, {"payload_hex", "7b7d"}, {"signature_hex", "00"}};
  json legacy = op;
  legacy.erase("channel");
  legacy["workspace"] = "team/agent-1";
  json unattributed = op;
  unattributed.erase("channel");
  const json binding = {{"repo", "acme/site"}, {"name", "ws1"}, {"base", "ab"}, {"owner", "o"}, {"change", "c"},
                        {"idempotency_key", "k"}, {"channel", "o"}, {"payload_hex", "00"}, {"key_id", "1e-00"},
                        {"signature_hex", "00"}};
  // It carries base but none of the other binding fields. The schema has to refuse this state
  // between a plain workspace and a fully bound one.
  json half_binding = {{"repo", "acme/site"}, {"name", "ws1"}, {"base", "ab"}};
  json with_extra = op;
  with_extra["extra"] = 1;
  // The schema member is a reference, which is fine because the schemas are local copies declared
  // above and outlive the table.
  struct Case {
    const char* name;
    const json& schema;
    json body;
    bool ok;
  } cases[] = {
      {"submit with channel", submit, op, true},
      {"submit with the v1 alias", submit, legacy, true},
      {"submit without either", submit, unattributed, false},
      {"submit with an unknown field", submit, with_extra, false},
      {"batch", batch, {{"ops", {op, legacy}}}, true},
      {"batch with a bad element", batch, {{"ops", {op, unattributed}}}, false},
      {"view page", view, {{"limit", 1000}, {"offset", 0}}, true},
      {"view over the limit", view, {{"limit", 1001}}, false},
      {"view with limit 0", view, {{"limit", 0}}, false},
      {"plain workspace", workspace, {{"repo", "acme/site"}, {"name", "ws1"}}, true},
      {"bound workspace", workspace, binding, true},
      {"half-bound workspace", workspace, half_binding, false},
      {"search in commits", search, {{"q", "x"}, {"in", "commits"}}, true},
      {"search in something else", search, {{"q", "x"}, {"in", "blobs"}}, false},
      {"schema takes nothing", schema, json::object(), true},
      {"schema with a parameter", schema, {{"x", 1}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid(c.schema, c.body), c.ok) << c.name;

  json archive_body = {{"repo", "acme/site"}, {"name", "ws1"}, {"change", "c"}, {"idempotency_key", "k"},
                       {"channel", "o"}, {"payload_hex", "00"}, {"key_id", "1e-00"}, {"signature_hex", "00"}};
  EXPECT_TRUE(valid(archive, archive_body));
  // Taking one field out of an accepted body shows that the refusal comes from that field alone.
  archive_body.erase("signature_hex");
  EXPECT_FALSE(valid(archive, archive_body));
  // Arrays compare in order, so reordering the required names fails here even though it would not
  // change which bodies are accepted.
  EXPECT_EQ(archive["required"], (json{"repo", "name", "change", "idempotency_key", "channel", "payload_hex", "key_id",
                                       "signature_hex"}));
}

TEST(LlmsTxtTest, AgreesWithTheSchemaLineForLine) {
  const std::vector<std::string> lines = lines_of(llms_txt());
  // The total adds up as 7 lines before the endpoints, 24 endpoints, 6 lines between the lists and
  // 58 commands, which makes 95.
  ASSERT_EQ(lines.size(), 95u);
  EXPECT_EQ(llms_txt().back(), '\n');
  EXPECT_EQ(lines[0].rfind("# ", 0), 0u);
  // The indexes count from zero, while the message adds one to match the line numbers an editor
  // shows.
  for (size_t empty : {1, 3, 5, 31, 34}) EXPECT_EQ(lines[empty], "") << "line " << empty + 1;
  EXPECT_EQ(lines[6], "## Endpoints");
  EXPECT_EQ(lines[32], "## Access");
  EXPECT_EQ(lines[35], "## CLI");
  EXPECT_EQ(lines[36], "For authenticated nodes: orvel [--auth-file <path>] [--auth-user <name>] <command> ...");
  const json& doc = schema_document();
  for (size_t i = 0; i < 24; ++i) {
    const json& e = doc["endpoints"][i];
    // Endpoint 0 is on index 7 and endpoint 23 on index 30, just before the blank at 31. The line
    // shows documented_as, which may differ from the path for agent-facing entries.
    EXPECT_EQ(lines[7 + i], e["method"].get<std::string>() + " " + e["documented_as"].get<std::string>() + " - " +
                                e["purpose"].get<std::string>());
  }
  for (size_t i = 0; i < 58; ++i) {
    const json& c = doc["commands"][i];
    // Command 0 is on index 37 and command 57 on index 94, the last line. The separators are
    // joined in even when args is empty.
    EXPECT_EQ(lines[37 + i], "orvel " + c["name"].get<std::string>() + " " + c["args"].get<std::string>() + " - " +
                                 c["summary"].get<std::string>());
  }
  EXPECT_NE(llms_txt().find("orvel asks  - "), std::string_view::npos) << "empty args leave two spaces";
}

TEST(SyncMdTest, HoldsTheSectionsOfTheContract) {
  const std::string_view text = sync_md();
  for (const char* heading : {"# The sync contract", "## The cursor", "## Outcomes, and what to do about each",
                              "## Verifying a page", "### 1. Continuity", "### 2. Recomputation",
                              "### 3. Authorship", "## What none of this catches", "## Witnesses (D67)"}) {
    EXPECT_NE(text.find(heading), std::string_view::npos) << heading;
  }
  const size_t catalog = text.find("## Refusal codes");
  // Stop here if the heading is missing, because the row searches below start from this offset.
  ASSERT_NE(catalog, std::string_view::npos);
  EXPECT_NE(text.find("(#refusal-codes)"), std::string_view::npos) << "the outcomes link to the catalog";
  // The cast relies on the codes being numbered from 0 without gaps. A code added to the enum and
  // its count fails until the catalog has a row for it.
  for (size_t i = 0; i < kRefusalCodeCount; ++i) {
    const std::string row = "| `" + std::string(refusal_code_name(static_cast<RefusalCode>(i))) + "` |";
    // Searching from the catalog heading onward keeps a mention of the code earlier in the text
    // from counting as its row.
    EXPECT_NE(text.find(row, catalog), std::string_view::npos) << row;
  }
  // The match includes the line break and the two-space indent, so rewrapping this paragraph fails
  // the test even if the field names stay the same.
  EXPECT_NE(text.find("`format_version`, `parent`,\n  `seq`, `workspace`, `payload`, `witnesses`, `author_sig`"),
            std::string_view::npos);
}

}  // namespace
}  // namespace orvel
