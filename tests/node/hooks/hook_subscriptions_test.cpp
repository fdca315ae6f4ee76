// The subscriptions file: its grammar, the messages and line numbers of its
// errors, and the matching of targets against ref keys.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "node/hooks/hook_subscriptions.h"
#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using testing::ScratchDir;
using testing::write_file;

// Feeds subscription texts to the parser and compares either the whole list of subscriptions or
// the exact error message. The text tests settle how a line is split, in which order its faults
// are judged and how long it may be. The file tests add what only reading from disk can bring: a
// missing path, bytes that are not UTF-8, a directory and a size limit. Matching a parsed target
// against a ref key is tested apart at the end, because the parser accepts a target without
// judging it.
HookSubscription sub(std::string target, std::string url, std::string secret, bool allow_private = false) {
  return HookSubscription{std::move(target), std::move(url), std::move(secret), allow_private};
}

// An empty error means that the text must parse into exactly `subs`. A text with nothing but
// comments therefore leaves both empty.
struct GrammarCase {
  const char* name;
  std::string text;
  std::vector<HookSubscription> subs;  // expected when `error` is empty
  std::string error;
};

// Fields are counted from 1 along the line: target, url, secret, then options. The first option is
// thus field 4, and `s allow-private allow-private x` puts the fault at field 6.
std::string field(int n) {
  return "field " + std::to_string(n) +
         " is not `allow-private`, the one option a line may end with; a url holding a space must write it as %20";
}

TEST(HookSubscriptionsGrammar, LinesParseOrFailWithTheirNumber) {
  const std::string each = "each line is `<repo:refname> <url> <secret> [allow-private]`";
  const std::string secret_msg = "a secret may not contain a quote, a backslash or a control character";
  const std::string scheme_msg = "a target url must start with http:// or https://";
  const std::string six_valid = "a:1 https://h/1 s1\na:2 https://h/2 s2\na:3 https://h/3 s3\n"
                                "a:4 https://h/4 s4\na:5 https://h/5 s5\na:6 https://h/6 s6\n";
  // A number sign opens a comment only as the first character that is not white space; inside a
  // token it is data. The DEL row splits its string literal because `\x7f` followed directly by
  // `c` would be read as one longer hex escape.
  const std::vector<GrammarCase> cases = {
      {"empty file", "", {}, ""},
      {"only blank and comment lines", "# hooks\n\n   \n\t# more\n", {}, ""},
      {"one line", "acme/app:refs/heads/* https://hooks.example/x s3cr3t\n",
       {sub("acme/app:refs/heads/*", "https://hooks.example/x", "s3cr3t")}, ""},
      {"no final line feed", "a:b http://127.0.0.1:9/x tok allow-private",
       {sub("a:b", "http://127.0.0.1:9/x", "tok", true)}, ""},
      {"allow-private twice", "a:b https://h/ s allow-private allow-private\n", {sub("a:b", "https://h/", "s", true)}, ""},
      {"duplicates stay apart", "a:b https://h/ s\na:b https://h/ s\n",
       {sub("a:b", "https://h/", "s"), sub("a:b", "https://h/", "s")}, ""},
      {"number sign inside tokens", "a#b https://h/#f s#t\n", {sub("a#b", "https://h/#f", "s#t")}, ""},
      {"tabs, runs of spaces and unicode spaces separate",
       "\t a:b \t https://h/\u3000s\u0085allow-private  \n", {sub("a:b", "https://h/", "s", true)}, ""},
      {"target is not tested", "* https://h/ s\nno-colon https://h/ s\n",
       {sub("*", "https://h/", "s"), sub("no-colon", "https://h/", "s")}, ""},
      {"hostless and credential urls wait for delivery", "a https:// s\na https://u:p@h/ s\n",
       {sub("a", "https://", "s"), sub("a", "https://u:p@h/", "s")}, ""},
      {"secret with non-ASCII letters", "a https://h/ s\u00e9cr\u00e8t\n", {sub("a", "https://h/", "s\u00e9cr\u00e8t")}, ""},

      {"two tokens", "a:b https://h/\n", {}, "line 1: " + each},
      {"one token", "word\n", {}, "line 1: " + each},
      {"blank and comment lines count",
       "   \n   # word\n\na:b\n", {}, "line 4: " + each},
      {"option with an underscore", "a:b https://h/ s allow_private\n", {}, "line 1: " + field(4)},
      {"options are checked before the secret", "a https://h/ bad\"secret extra\n", {}, "line 1: " + field(4)},
      {"the first field that is no option is named", "a https://h/ s allow-private allow-private x\n", {},
       "line 1: " + field(6)},
      {"secret with a quote", "a https://h/ se\"cret\n", {}, "line 1: " + secret_msg},
      {"secret with a backslash", "a https://h/ se\\cret\n", {}, "line 1: " + secret_msg},
      {"secret with DEL", "a https://h/ se\x7f" "cret\n", {}, "line 1: " + secret_msg},
      {"secret with U+0080", "a https://h/ se\u0080cret\n", {}, "line 1: " + secret_msg},
      {"secret with U+009F", "a https://h/ se\u009fcret\n", {}, "line 1: " + secret_msg},
      {"no-break space splits the secret", "a https://h/ sec\u00a0ret\n", {}, "line 1: " + field(4)},
      {"the secret is checked before the url", "a ftp://h/ se\"cret\n", {}, "line 1: " + secret_msg},
      {"scheme in capitals", "a HTTP://h/ s\n", {}, "line 1: " + scheme_msg},
      {"other scheme", "a ftp://h/ s\n", {}, "line 1: " + scheme_msg},
      {"scheme without slashes", "a https:h s\n", {}, "line 1: " + scheme_msg},
      {"an error on line 7 rejects the file", six_valid + "a:7 https://h/7\n", {}, "line 7: " + each},
  };
  for (const GrammarCase& c : cases) {
    // The rows share the assertions below, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    auto parsed = parse_hook_subscriptions_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      // Comparing whole vectors also covers the order of the lines and the repeated ones.
      EXPECT_EQ(*parsed, c.subs);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// A space in the URL or the target moves the secret into the options, or a
// part of it: the refusal names the field by its place and never prints it.
TEST(HookSubscriptionsGrammar, AShiftedLineIsRefusedWithoutItsSecret) {
  const std::string secret = "s3cret-9f2e";
  struct Case {
    const char* name;
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"space in the url", "a:b https://h/x y " + secret + "\n", "line 1: " + field(4)},
      {"space in the url before allow-private", "a:b https://h/x y " + secret + " allow-private\n",
       "line 1: " + field(4)},
      {"two spaces in the url", "a:b https://h/x y z " + secret + "\n", "line 1: " + field(4)},
      {"space in the target", "acme app:refs/heads/main https://h/ " + secret + "\n", "line 1: " + field(4)},
      {"no-break space in the secret", "a:b https://h/ " + secret + "\u00a0" + secret + "\n", "line 1: " + field(4)},
      {"ideographic space in the url", "a:b https://h/x\u3000y " + secret + "\n", "line 1: " + field(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_hook_subscriptions_text("# hooks\n" + c.line);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "line 2" + c.error.substr(6));
    EXPECT_EQ(parsed.error().find(secret), std::string::npos);
    // The tail of the secret is searched for by itself, so that a message quoting just a part of
    // it fails too.
    EXPECT_EQ(parsed.error().find("9f2e"), std::string::npos);
  }
}

// The file and each line are bounded where they are read; a line past the
// bound is refused by its number, comments and blank lines included, and the
// rest of the file is never used.
TEST(HookSubscriptionsGrammar, ALineOverTheBoundIsRefusedByItsNumber) {
  const std::string head = "a:b https://h/";
  const std::string tail = " s\n";
  // Pads the url so that the line has exactly `bytes` bytes without its line feed; the + 1 makes
  // up for the line feed counted in the tail. For 100 bytes, 100 - 14 - 3 + 1 gives 84 letters,
  // and 14 + 84 + 2 is 100 again.
  auto line_of = [&](size_t bytes) { return head + std::string(bytes - head.size() - tail.size() + 1, 'p') + tail; };
  ASSERT_EQ(line_of(kMaxHookLineBytes).size(), kMaxHookLineBytes + 1);  // with its line feed
  const std::string too_long = "line 2: the line is longer than " + std::to_string(kMaxHookLineBytes) + " bytes";

  auto at_bound = parse_hook_subscriptions_text("# ok\n" + line_of(kMaxHookLineBytes));
  ASSERT_TRUE(at_bound.ok()) << at_bound.error();
  EXPECT_EQ(at_bound->at(0).url.size(), kMaxHookLineBytes - 6);  // all but "a:b " and " s"
  // Its carriage return is not counted; the line is the same.
  std::string crlf = line_of(kMaxHookLineBytes);
  // Goes in before the line feed. The raw line is now one byte over the bound, so it passes only
  // if the carriage return is taken off before the length is compared.
  crlf.insert(crlf.size() - 1, "\r");
  EXPECT_TRUE(parse_hook_subscriptions_text("# ok\n" + crlf).ok());

  struct Case {
    const char* name;
    std::string text;
  };
  const std::string next = "c:d https://h/ s\n";
  const std::vector<Case> cases = {
      {"a subscription", "# ok\n" + line_of(kMaxHookLineBytes + 1) + next},
      {"the last line, without a line feed",
       "# ok\n" + line_of(kMaxHookLineBytes + 1).substr(0, kMaxHookLineBytes + 1)},
      {"a comment", "# ok\n#" + std::string(kMaxHookLineBytes, 'c') + "\n" + next},
      {"white space only", "# ok\n" + std::string(kMaxHookLineBytes + 1, ' ') + "\n" + next},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_hook_subscriptions_text(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), too_long);
  }
}

TEST(HookSubscriptionsGrammar, CrlfParsesLikeLf) {
  const std::string lf = "# hooks\n\na:b https://h/ s allow-private\nc:d https://i/ t\n";
  std::string crlf;
  // Deriving one text from the other guarantees that they differ in nothing but the line ends.
  for (char ch : lf) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  auto a = parse_hook_subscriptions_text(lf);
  auto b = parse_hook_subscriptions_text(crlf);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(b->size(), 2u);
  // A carriage return at the very end of the last line goes too.
  auto c = parse_hook_subscriptions_text("a:b https://h/ s\r");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->at(0).secret, "s");
  // The error's line number does not change either.
  auto d = parse_hook_subscriptions_text("# x\r\n\r\nbad\r\n");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().substr(0, 7), "line 3:");
}

TEST(HookSubscriptionsFile, ReadsTheFileOrNamesItInTheError) {
  ScratchDir dir;
  const std::string good = dir.file("hooks");
  write_file(good, "a:b https://h/ s\n");
  auto parsed = parse_hook_subscriptions(good);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, std::vector<HookSubscription>{sub("a:b", "https://h/", "s")});

  auto missing = parse_hook_subscriptions(dir.file("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), dir.file("nope") + ": No such file or directory (os error 2)");

  const std::string latin1 = dir.file("latin1");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, so a line feed after it is invalid. The
  // error names the file and no line.
  write_file(latin1, "a:b https://h/ s\xe9\n");
  auto bad = parse_hook_subscriptions(latin1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), latin1 + ": stream did not contain valid UTF-8");

  // Linux lets a directory be opened for reading and fails only the read, so this can reach a
  // later failure than the missing file does.
  auto directory = parse_hook_subscriptions(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), dir.path() + ": Is a directory (os error 21)");

  // A file past the bound is refused without being read whole; one at the
  // bound is read.
  const std::string big = dir.file("big");
  std::string text = "a:b https://h/ s\n";
  // The 2 stands for the number sign and the final line feed: 17 bytes of subscription, the
  // padding and these two add up to kMaxHookFileBytes.
  text += "#" + std::string(kMaxHookFileBytes - text.size() - 2, 'c') + "\n";
  // One comment of that size would break the line bound, so it is cut into comments of about 4000
  // bytes. Overwriting two bytes in place keeps the total size, and `at + 2 < text.size()` spares
  // the final line feed.
  for (size_t at = 4000; at + 2 < text.size(); at += 4000) {
    text[at] = '\n';
    text[at + 1] = '#';
  }
  ASSERT_EQ(text.size(), kMaxHookFileBytes);
  write_file(big, text);
  auto at_bound = parse_hook_subscriptions(big);
  ASSERT_TRUE(at_bound.ok()) << at_bound.error();
  EXPECT_EQ(at_bound->size(), 1u);
  // The extra byte is just a blank line, so nothing but the size can be the reason for the
  // refusal.
  write_file(big, text + "\n");
  auto over = parse_hook_subscriptions(big);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), big + ": file is larger than " + std::to_string(kMaxHookFileBytes) + " bytes");
}

TEST(HookTargetMatching, ExactOrPrefixBeforeAFinalAsterisk) {
  struct Case {
    const char* target;
    const char* ref_key;
    bool matches;
  };
  // Only an asterisk at the very end is a wildcard, and the text before it must match byte for
  // byte, case included. `acme/app:*` keeps its colon and so leaves out `acme/app2`, which
  // `acme/app*` takes in. `**` asks for keys that begin with a real asterisk, hence `*x` and not
  // `x`.
  const Case cases[] = {
      {"acme/app:refs/heads/main", "acme/app:refs/heads/main", true},
      {"acme/app:refs/heads/main", "acme/app:refs/heads/main2", false},
      {"acme/app:refs/heads/main", "acme/app:refs/heads/mai", false},
      {"acme/app:refs/heads/*", "acme/app:refs/heads/feature/x", true},
      {"acme/app:refs/heads/*", "acme/app:refs/heads/", true},
      {"acme/app:refs/heads/*", "acme/app:refs/tags/v1", false},
      {"acme/app:*", "acme/app2:refs/heads/main", false},
      {"acme/app*", "acme/app2:refs/heads/main", true},
      {"*", "anything:at/all", true},
      {"*", "", true},
      {"a*b", "axb", false},
      {"a*b", "a*b", true},
      {"Acme/app:*", "acme/app:refs/heads/main", false},
      {"**", "*x", true},
      {"**", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hook_target_matches(c.target, c.ref_key), c.matches) << c.target << " vs " << c.ref_key;
  }
}

}  // namespace
}  // namespace orvel
