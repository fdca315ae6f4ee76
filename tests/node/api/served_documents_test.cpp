// The agent documents as the real orvel-node serves them on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/api/agent_docs.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::kOperatorKey;
using testing::ScratchDir;
using testing::ServingNode;

TEST(ServedDocuments, SchemaAndTextsComeFromTheNodeAsCompiledIn) {
  ScratchDir dir;
  const std::string keys = dir.file("keys");
  // The keys file holds one line, an operator name and its key; passing it is what sets this node
  // apart from the git-only one below.
  testing::write_file(keys, std::string("ops ") + kOperatorKey + "\n");
  ServingNode node({dir.file("repos"), "0", "--keys-file", keys}, dir.path());
  // A zero port means the node did not come up, so the test stops here and prints the node's error
  // text before any request is tried.
  ASSERT_NE(node.port(), 0) << node.err();

  testing::HttpReply schema = testing::http_request(node.port(), "GET", "/api/schema", {}, "");
  EXPECT_EQ(schema.status, 200);
  EXPECT_EQ(schema.header("Content-Type"), "application/json");
  // The served schema depends on the node's setup, so the expected text is generated with the same
  // three flags.
  EXPECT_EQ(schema.body, serve_schema(false, false, true)) << "a platform node without accounts or ACL";

  struct Case {
    const char* path;
    std::string_view body;
  } cases[] = {{"/llms.txt", llms_txt()}, {"/sync.md", sync_md()}};
  for (const Case& c : cases) {
    testing::HttpReply reply = testing::http_request(node.port(), "GET", c.path, {}, "");
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
}

TEST(ServedDocuments, AGitOnlyNodeReportsNoCapabilities) {
  ScratchDir dir;
  // Started without --keys-file, so the platform capability is false as well.
  ServingNode node({dir.file("repos"), "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  testing::HttpReply schema = testing::http_request(node.port(), "GET", "/api/schema", {}, "");
  ASSERT_EQ(schema.status, 200);
  EXPECT_EQ(nlohmann::json::parse(schema.body)["capabilities"],
            (nlohmann::json{{"accounts", false}, {"acl", false}, {"platform", false}}));
}

}  // namespace
}  // namespace orvel
