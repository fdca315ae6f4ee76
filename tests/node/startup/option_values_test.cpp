// The line search every input file's refusal goes through: the first line
// that a line grammar refuses, counted over every physical line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "node/startup/auth_file.h"
#include "node/startup/option_values.h"

namespace orvel {
namespace {

std::optional<std::string> auth_grammar(std::string_view text) {
  Result<AuthTable, std::string> table = parse_auth_file(text);
  if (table) return std::nullopt;
  return std::move(table.error());
}

TEST(FirstRefusedLine, NamesTheFirstLineTheGrammarRefuses) {
  const std::string no_colon = "auth file lines must be user:token";
  struct Case {
    std::string text;
    std::optional<size_t> line;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"a:1\nb:2\n", std::nullopt},
      {"bad\n", 1},
      {"a:1\n# note\n\nbad\nc:3\n", 4},  // comments and blank lines count
      {"a:1\nb:2\nbad", 3},              // the last line without its line feed
      {"a:1\nbad\nworse\n", 2},          // the first of two
      {"a:1\r\nb:2\r\n\r\nbad\r\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<LineFault> refused = first_refused_line(c.text, auth_grammar);
    ASSERT_EQ(refused.has_value(), c.line.has_value());
    if (!refused) continue;
    EXPECT_EQ(refused->line, *c.line);
    EXPECT_EQ(refused->what, no_colon);
  }
  // A refusal that depends on an earlier line is named at the line that completes it.
  std::optional<LineFault> empty_token = first_refused_line("a:1\nb:\n", auth_grammar);
  ASSERT_TRUE(empty_token);
  EXPECT_EQ(empty_token->line, 2u);
}

TEST(UrlHost, AnIpv6AddressIsBracketed) {
  EXPECT_EQ(url_host("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(url_host("::1"), "[::1]");
  EXPECT_EQ(url_host("example.org"), "example.org");
}

}  // namespace
}  // namespace orvel
