/*
 * Pins the text helpers with exact expected strings. Name helpers cut a repository out of paths
 * and ref keys, and the hex helper turns raw bytes into text. The signing request is built from an
 * op and a name, with the hex helper reused to state the expected payload.
 */
#include "node/platform/api_helpers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oplog/content_hash.h"
#include "oplog/signatures.h"

namespace orvel {
namespace {

TEST(ApiHelpers, NamesReduceToTheirRepository) {
  struct Case {
    const char* input;
    std::string stripped;
    std::optional<std::string> owner_repo;
    // Filled only when the input has a colon: "refs/heads/main" gives nullopt, while
    // ":refs/heads/main" gives an empty string.
    std::optional<std::string> ref_repo;
  };
  using std::nullopt;
  // The suffix match is case-sensitive and looks only at the end, so "acme/site.git/ws-1.git"
  // strips to "acme/site.git/ws-1". Its owner and repository come from the first two segments, the
  // second stripped as well, giving "acme/site". A ref key is split at its first colon, so "a:b"
  // may end a branch name.
  const std::vector<Case> cases = {
      {"acme/site.git", "acme/site", "acme/site", nullopt},
      {"acme/site", "acme/site", "acme/site", nullopt},
      {"acme/site.GIT", "acme/site.GIT", "acme/site.GIT", nullopt},
      {".git", "", nullopt, nullopt},
      {"git", "git", nullopt, nullopt},
      {"acme/site/ws-1", "acme/site/ws-1", "acme/site", nullopt},
      {"acme/site.git/ws-1.git", "acme/site.git/ws-1", "acme/site", nullopt},
      {"acme/.git", "acme/", "acme/", nullopt},
      {"acme//x", "acme//x", nullopt, nullopt},
      {"/site", "/site", nullopt, nullopt},
      {"acme/", "acme/", nullopt, nullopt},
      {"acme", "acme", nullopt, nullopt},
      {"acme/site.git:refs/heads/main", "acme/site.git:refs/heads/main",
       "acme/site.git:refs", "acme/site"},
      {"acme/site:refs/heads/a:b", "acme/site:refs/heads/a:b", "acme/site:refs", "acme/site"},
      {":refs/heads/main", ":refs/heads/main", ":refs/heads", ""},
      {".git:refs/x", ".git:refs/x", ".git:refs/x", ""},
      {"refs/heads/main", "refs/heads/main", "refs/heads", nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strip_git_suffix(c.input), c.stripped);
    EXPECT_EQ(owner_repo_of(c.input), c.owner_repo);
    EXPECT_EQ(repo_of_ref_key(c.input), c.ref_repo);
  }
}

TEST(ApiHelpers, HexLowerWritesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex_lower(""), "");
  // The explicit length is needed because the leading zero byte would otherwise end the literal
  // and leave an empty string.
  EXPECT_EQ(hex_lower(std::string("\x00\x0a\xab\xff", 4)), "000aabff");
}

ViewOp set_ref_op() {
  ViewOp op;
  op.kind = op::SetRef{"acme/site:refs/heads/main", ContentHash{17, "\x01\x02"}, std::nullopt};
  return op;
}

TEST(ApiHelpers, SigningRequestCarriesThePayloadAndTheDigestAsChallenge) {
  SigningRequest r = signing_request_for_op("alice", set_ref_op());
  EXPECT_EQ(r.payload_hex, hex_lower(R"({"format_version":1,"kind":{"SetRef":{"name":"acme/site:refs/heads/main","commit":{"codec":17,"digest":[1,2]},"prev":null}}})"));
  // The challenge is the unpadded base64url of the 67-character digest text.
  EXPECT_EQ(r.challenge.size(), 90u);
  // 67 bytes are 22 groups of three plus one, so 88 + 2 = 90 characters; padding would add two
  // "=".
  EXPECT_EQ(r.challenge.find('='), std::string::npos);
  EXPECT_EQ(r.challenge.substr(0, 4), "MWUt");  // "1e-"

  EXPECT_EQ(signing_request_for_op("alice", set_ref_op()), r);
  // The name changes the digest but not the payload bytes.
  SigningRequest other = signing_request_for_op("bob", set_ref_op());
  EXPECT_EQ(other.payload_hex, r.payload_hex);
  EXPECT_NE(other.challenge, r.challenge);
}

}  // namespace
}  // namespace orvel
