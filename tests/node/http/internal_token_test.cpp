/*
 * Checks that every made token is "1e-" followed by lowercase hex digits and that matching accepts
 * nothing but an identical, non-empty token.
 */
#include "node/http/internal_token.h"

#include <gtest/gtest.h>

#include <set>

namespace orvel {
namespace {

TEST(InternalToken, FreshDigestTextAtEveryMaking) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string token = make_internal_token();
    ASSERT_EQ(token.size(), kInternalTokenLength);
    EXPECT_EQ(token.substr(0, 3), "1e-");
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 3), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(InternalToken, MatchesOnlyTheExactToken) {
  const std::string token = make_internal_token();
  // The "e" of the prefix becomes "E", so this copy differs from the token even if its digits hold
  // no letters.
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string last_differs = token;
  // Swaps in another valid hex digit, so length and alphabet still fit and the difference sits in
  // the last position.
  last_differs.back() = last_differs.back() == '0' ? '1' : '0';
  EXPECT_TRUE(internal_token_matches(token, token));
  for (const std::string& other : {std::string(), token.substr(0, 66), token + "0", upper, last_differs,
                                   make_internal_token()})
    EXPECT_FALSE(internal_token_matches(token, other)) << other;
  // Equal texts, yet refused: an empty token matches nothing.
  EXPECT_FALSE(internal_token_matches("", ""));
}

}  // namespace
}  // namespace orvel
