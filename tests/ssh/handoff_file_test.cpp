/*
 * Checks the small text file through which the node hands its API address, secret and grant file
 * paths to the SSH side. The first test writes with the node's own writer and reads the result
 * back, so the two sides must agree on the format. The others feed text straight to
 * parse_handoff_text for the line rules and refusals, then use read_handoff_file for faults that
 * involve a real file and must name its path.
 */
#include "ssh/handoff_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "node/startup/ssh_handoff.h"
#include "support/op_log_fixture.h"

namespace orvel::ssh {
namespace {

using orvel::testing::ScratchDir;
using orvel::testing::write_file;

const std::string kToken = "1e-" + std::string(64, 'c');

TEST(HandoffFile, ReadsWhatTheNodeWrites) {
  ScratchDir dir;
  // Paths that hold '#', spaces inside and a quote reach the reader whole.
  const orvel::SshHandoff written{"https", 8417, kToken, "/etc/orvel/acl #2", "/srv/it's #accounts.json"};
  const std::string path = dir.file("handoff");
  ASSERT_TRUE(orvel::write_ssh_handoff(path, written).ok());

  Result<SshHandoff, std::string> read = read_handoff_file(path);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->api, "https://127.0.0.1:8417");
  EXPECT_EQ(read->secret, kToken);
  EXPECT_EQ(read->acl, "/etc/orvel/acl #2");
  EXPECT_EQ(read->accounts, "/srv/it's #accounts.json");

  // Writes over the same path: the paths from the first handoff must be gone, and an absent one
  // reads back as no value, not as an empty string.
  ASSERT_TRUE(orvel::write_ssh_handoff(path, {"http", 1, kToken, std::nullopt, std::nullopt}).ok());
  read = read_handoff_file(path);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->api, "http://127.0.0.1:1");
  EXPECT_EQ(read->acl, std::nullopt);
  EXPECT_EQ(read->accounts, std::nullopt);
}

TEST(HandoffFile, LinesKeysAndValues) {
  struct Case {
    std::string text;
    std::string api, secret;
    std::optional<std::string> acl, accounts;
  };
  // The third case separates "secret" from its value with U+00A0, a no-break space that takes two
  // bytes in UTF-8, so splitting at ASCII blanks would not find the key. Its api value keeps the
  // inner space and loses the outer ones: "a b".
  const Case cases[] = {
      {"api a\nsecret s\n", "a", "s", {}, {}},
      // No final line feed; carriage returns before line feeds; blank lines.
      {"api a\r\n\r\n  \nsecret s", "a", "s", {}, {}},
      // Comment lines, also indented; the key ends at the first white space
      // of any kind and the value is trimmed.
      {"# c\n   # c\napi\t  a b  \nsecret\u00a0s\n", "a b", "s", {}, {}},
      // A '#' after the start of a line is part of it.
      {"api a#b\nsecret s #t\nacl /x/#y\naccounts /z # w\n", "a#b", "s #t", "/x/#y", "/z # w"},
      // A key given twice keeps its last value.
      {"api a\napi b\nsecret s\nacl x\nacl y\n", "b", "s", "y", {}},
  };
  for (const Case& c : cases) {
    Result<SshHandoff, std::string> r = parse_handoff_text(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->api, c.api) << c.text;
    EXPECT_EQ(r->secret, c.secret) << c.text;
    EXPECT_EQ(r->acl, c.acl) << c.text;
    EXPECT_EQ(r->accounts, c.accounts) << c.text;
  }
}

TEST(HandoffFile, Refusals) {
  struct Case {
    std::string text;
    std::string refusal;
  };
  // Trimming leaves "secret   " as a bare key, so it is refused as a line without a value. Keys
  // are case-sensitive, as `Acl` shows. When both required keys are absent, `api` is the one
  // reported.
  const Case cases[] = {
      // Line numbers count blank and comment lines.
      {"# c\n\napi\nsecret s\n", "line 3: expected `<key> <value>`"},
      {"api a\nsecret   \n", "line 2: expected `<key> <value>`"},
      {"api a\nsecret s\nsecretX\n", "line 3: expected `<key> <value>`"},
      {"api a\nsecret s\nAcl x\n", "line 3: unknown key `Acl`"},
      {"api a\nhost x\n", "line 2: unknown key `host`"},
      {"", "no `api` line"},
      {"secret s\n", "no `api` line"},
      {"api a\n", "no `secret` line"},
      {"api a\n# secret s\n", "no `secret` line"},
  };
  for (const Case& c : cases) {
    Result<SshHandoff, std::string> r = parse_handoff_text(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.refusal) << c.text;
  }
}

TEST(HandoffFile, ReadFailuresNameThePath) {
  ScratchDir dir;
  const std::string missing = dir.file("none");
  Result<SshHandoff, std::string> r = read_handoff_file(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), missing + ": No such file or directory (os error 2)");

  r = read_handoff_file(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), dir.path() + ": Is a directory (os error 21)");

  const std::string broken = dir.file("broken");
  // Both required keys are present, so the encoding is the one fault left to report.
  write_file(broken, "api a\nsecret \xff\n");
  r = read_handoff_file(broken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), broken + ": stream did not contain valid UTF-8");

  // The parser's own message has no path; reading through the file puts the path in front of it.
  const std::string no_secret = dir.file("no-secret");
  write_file(no_secret, "api a\n");
  r = read_handoff_file(no_secret);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), no_secret + ": no `secret` line");
}

}  // namespace
}  // namespace orvel::ssh
