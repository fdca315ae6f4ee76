#include "ssh/ssh_command_words.h"

#include <gtest/gtest.h>

namespace orvel::ssh {
namespace {

using Words = std::vector<std::string>;

TEST(CommandWords, SplitWithoutAShell) {
  struct Case {
    std::string command;
    Words words;
  };
  const Case cases[] = {
      {"git-upload-pack 'team/tools.git'", {"git-upload-pack", "team/tools.git"}},
      {"git-upload-pack team/tools.git", {"git-upload-pack", "team/tools.git"}},
      {"  git   upload-pack\t\tteam/tools  ", {"git", "upload-pack", "team/tools"}},
      // Every Unicode White_Space character separates: line feed, vertical
      // tab, form feed, carriage return, no-break space, ideographic space.
      {"a\nb\vc\fd\re\u00a0f\u3000g", {"a", "b", "c", "d", "e", "f", "g"}},
      // Quoted and unquoted pieces with nothing between them are one word.
      {"a'b c'd", {"ab cd"}},
      {"'a''b'", {"ab"}},
      {"x ''", {"x", ""}},
      {"''", {""}},
      {"'' ''", {"", ""}},
      // Inside quotes every character is literal, the refused ones included.
      {"'a;b|c`d$e\\f\"g#h'", {"a;b|c`d$e\\f\"g#h"}},
      {"' lead'", {" lead"}},
      // Characters beyond ASCII are ordinary.
      {"git-upload-pack équipe/outil", {"git-upload-pack", "équipe/outil"}},
  };
  for (const Case& c : cases) {
    Result<Words, std::string> r = split_command_words(c.command);
    ASSERT_TRUE(r.ok()) << c.command << ": " << r.error();
    EXPECT_EQ(*r, c.words) << c.command;
  }
}

TEST(CommandWords, EachShellCharacterOutsideQuotesRefusesTheCommand) {
  const std::string refused = "!\"#$&()*;<=>?\\`{}|~";
  ASSERT_EQ(refused.size(), 19u);
  for (char ch : refused) {
    const std::string c(1, ch);
    for (const std::string& command :
         {"git-upload-pack team/tools.git" + c, c + "git-upload-pack", "git-upload-pack a" + c + "b"}) {
      Result<Words, std::string> r = split_command_words(command);
      ASSERT_FALSE(r.ok()) << command;
      EXPECT_EQ(r.error(), "`" + c + "` is not allowed in a git command over ssh") << command;
    }
  }
  // Characters a shell would not act on are not refused.
  for (const std::string command : {"a%b", "a^b", "a,b", "a:b", "a@b", "a+b", "a[b]", "a-b"}) {
    EXPECT_TRUE(split_command_words(command).ok()) << command;
  }
}

TEST(CommandWords, RefusalsOfTheWholeCommand) {
  struct Case {
    std::string command;
    std::string refusal;
  };
  const Case cases[] = {
      {"", "no command given"},
      {" \t\n ", "no command given"},
      {"git-upload-pack 'team/tools.git", "unterminated quote"},
      {"'", "unterminated quote"},
      // The first refused character wins even when a quote is left open later.
      {"git-upload-pack x; 'y", "`;` is not allowed in a git command over ssh"},
      {"git-upload-pack 'x' $(id) '", "`$` is not allowed in a git command over ssh"},
      // No escape character: a backslash is refused before the quote it would escape.
      {"a\\'b", "`\\` is not allowed in a git command over ssh"},
      {"\"team/tools.git\"", "`\"` is not allowed in a git command over ssh"},
  };
  for (const Case& c : cases) {
    Result<Words, std::string> r = split_command_words(c.command);
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error(), c.refusal) << c.command;
  }
}

}  // namespace
}  // namespace orvel::ssh
