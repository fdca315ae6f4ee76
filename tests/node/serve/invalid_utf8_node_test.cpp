// Bytes that are not UTF-8 in a request's path, query or body, sent raw to the
// real orvel-node: every route that echoes its input answers (4xx, 2xx/3xx
// with the bytes replaced by U+FFFD, or 503 for a feature switched off; never
// 500 or a dropped connection), no JSON or HTML answer carries invalid UTF-8,
// and the node is still serving afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/utf8.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using testing::http_request;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A lone continuation byte, a lead byte followed by ASCII, and an overlong
// encoding of '/'.
const std::vector<std::pair<const char*, std::string>> kBadBytes = {
    {"lone 0xB1", "\xB1"},
    {"0xC3 0x28", "\xC3\x28"},
    {"overlong 0xC0 0xAF", "\xC0\xAF"},
};

TEST(InvalidUtf8Node, EveryRouteThatEchoesItsInputAnswersAndTheNodeServesOn) {
  ScratchDir dir;
  write_file(dir.file("keys"), "");
  write_file(dir.file("auth"), "root:op-token\n");
  write_file(dir.file("acl"), "root @node write\n");
  ServingNode node({dir.file("repos"), "0", "--keys-file", dir.file("keys"), "--auth-file", dir.file("auth"),
                    "--acl-file", dir.file("acl"), "--accounts-file", dir.file("accounts.json"), "--create",
                    "team/site.git"},
                   dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const Headers root = {{"Authorization", "Basic " + base64_encode("root:op-token")}};
  const Headers anonymous = {};
  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};

  // `X` in the target or body stands for the bad bytes.
  struct Route {
    std::string method;
    std::string target;
    std::string body;
    const Headers* headers;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/profile?channel=X", "", &root},
      {"GET", "/api/profile?channel=aXb", "", &root},
      {"GET", "/p/X", "", &root},
      {"GET", "/X", "", &root},
      {"GET", "/r/X", "", &root},
      {"GET", "/signin?next=/X", "", &anonymous},
      {"GET", "/theme?to=/X", "", &root},
      {"GET", "/api/search?q=X&repo=X", "", &root},
      {"GET", "/api/reviews?reviewer=X", "", &root},
      {"GET", "/api/log?from=X", "", &root},
      {"GET", "/api/view?limit=X", "", &root},
      {"GET", "/api/X", "", &root},
      {"GET", "/team/X.git/info/refs?service=git-upload-pack", "", &root},
      {"POST", "/api/repo", R"({"name":"team/X.git"})", &root},
      {"POST", "/api/workspace", R"({"repo":"team/site","name":"X"})", &root},
      {"POST", "/api/submit", R"({"payload_hex":"X"})", &root},
      {"POST", "/api/accounts/invite", R"({"display_name":"X"})", &root},
      {"POST", "/api/access", R"({"display_name":"X"})", &anonymous},
      {"POST", "/signin", "user=X&secret=%B1&next=/X", &form},
  };
  auto with_bytes = [](std::string text, const std::string& bytes) {
    for (size_t at = text.find('X'); at != std::string::npos; at = text.find('X', at + bytes.size())) {
      text.replace(at, 1, bytes);
    }
    return text;
  };
  for (const auto& [what, bytes] : kBadBytes) {
    for (const Route& route : routes) {
      const std::string target = with_bytes(route.target, bytes);
      SCOPED_TRACE(std::string(what) + ": " + route.method + " " + route.target);
      HttpReply r = http_request(node.port(), route.method, target, *route.headers, with_bytes(route.body, bytes));
      ASSERT_NE(r.status, 0) << "no answer; the node said: " << node.err();
      // A 503 is a feature this node runs without; a 500 is a handler that failed.
      EXPECT_NE(r.status, 500) << r.body;
      const std::string type = r.header("Content-Type").value_or("");
      if (type.starts_with("application/json")) {
        EXPECT_FALSE(nlohmann::json::parse(r.body, nullptr, false).is_discarded()) << r.body;
      }
      if (type.starts_with("application/json") || type.starts_with("text/html")) {
        EXPECT_TRUE(utf8_valid(r.body)) << r.body;
      }
    }
  }
  HttpReply health = http_request(node.port(), "GET", "/healthz", root);
  EXPECT_EQ(health.status, 200) << node.err();

  // A page that names the address it was asked for shows the bad byte as U+FFFD.
  HttpReply page = http_request(node.port(), "GET", "/nothing-\xB1-here", root);
  EXPECT_EQ(page.status, 404);
  EXPECT_NE(page.body.find("/nothing-\xEF\xBF\xBD-here"), std::string::npos) << page.body;
}

}  // namespace
}  // namespace orvel
