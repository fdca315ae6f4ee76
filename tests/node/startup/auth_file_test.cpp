/*
 * Feeds whole auth file texts to parse_auth_file and compares either the finished user-to-token
 * table or the exact refusal text. One test holds texts that parse, the other texts where a single
 * bad line refuses the whole file, even when the lines before it were good.
 */
#include "node/startup/auth_file.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

// White space is trimmed from a line before it is judged: "  # bob:two" is therefore a comment,
// while "c:#3" is an entry because its # is not first. When a name repeats, the last line wins, so
// alice ends with "three". An empty name is accepted.
TEST(AuthFile, LinesIntoUsersAndTokens) {
  const std::pair<std::string, AuthTable> cases[] = {
      {"", {}},
      {"# only a comment\n\n   \n", {}},
      {"alice:s3cret\n", {{"alice", "s3cret"}}},
      {"alice:s3cret", {{"alice", "s3cret"}}},  // no final newline
      {"u1:s:3\n", {{"u1", "s:3"}}},           // the first colon splits
      {"  alice:s3cret \t\r\n", {{"alice", "s3cret"}}},
      {"alice : s3 cret\n", {{"alice ", " s3 cret"}}},  // inner white space is kept
      {"\xc2\xa0" "alice:tok\xe3\x80\x80\n", {{"alice", "tok"}}},  // Unicode white space at the ends
      {"alice:one\nbob:two\nalice:three\n", {{"alice", "three"}, {"bob", "two"}}},
      {"#alice:one\n  # bob:two\nc:#3\n", {{"c", "#3"}}},
      {":token\n", {{"", "token"}}},
  };
  for (const auto& [text, table] : cases) {
    Result<AuthTable, std::string> r = parse_auth_file(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(*r, table) << text;
  }
}

// Trimming also comes before the empty-token check: "alice:   \r\n" shrinks to "alice:" and is
// refused. A good earlier token does not help, as "alice:x" followed by "alice:" shows.
TEST(AuthFile, RefusedLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"alice:one\nbob\n", "auth file lines must be user:token"},
      {"alice s3cret\n", "auth file lines must be user:token"},
      // An empty token would let anybody who knows the name sign in.
      {"alice:\n", "auth file gives alice an empty token, which would let anybody sign in as alice; give every user "
                   "a token"},
      {"alice:   \r\n", "auth file gives alice an empty token, which would let anybody sign in as alice; give every "
                        "user a token"},
      {"alice:x\nalice:\n", "auth file gives alice an empty token, which would let anybody sign in as alice; give "
                            "every user a token"},
      {"alice:\xff\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& [text, error] : cases) {
    Result<AuthTable, std::string> r = parse_auth_file(text);
    // Stops the test here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error);
  }
}

}  // namespace
}  // namespace orvel
