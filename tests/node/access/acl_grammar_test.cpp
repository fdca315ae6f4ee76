/*
 * Tests the grammar of the access list and the state that serves it while the file changes.
 * parse_acl_text turns text into a table from user name to grants, or into one message that
 * carries the line number. The table then feeds count_grants and expired_grants_note, whose
 * results appear in the lines that loading and reloading print. normalize_grant handles a single
 * grant meant for issuing and is stricter about its target. The AclFileTest fixture works on a
 * real file and sets its modification time, since reload_if_changed goes by that time.
 */
#include "node/access/acl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvel {
namespace {

// Shared tail of the wrong-column message; each case puts its own `line N: ` in front.
const std::string kColumns =
    "expected three columns, `<user> <repo|*|@node> <read|write>`, and optionally a fourth, "
    "`until=<unix seconds>`";

// One input line and its outcome. A case either has user and grant set and an empty error, or a
// null user, no grant and the full message.
struct LineCase {
  const char* line;
  // Expected: the user's one grant, or the exact failure text.
  const char* user;
  // Decides which branch the loop takes. When it is set, user must not be null, because it is used
  // as the key to look up.
  std::optional<Grant> grant;
  std::string error;
};

// The name is given as the table stores it, so a line that says `acme/site.git` is matched by
// repo("acme/site", ...).
Grant repo(const char* name, GrantLevel level, std::optional<uint64_t> until = std::nullopt) {
  return Grant{until, GrantTarget::repository(name), level};
}
Grant every(GrantLevel level) { return Grant{std::nullopt, GrantTarget::every_repo(), level}; }
Grant node(GrantLevel level) { return Grant{std::nullopt, GrantTarget::node(), level}; }

TEST(AclGrammar, EachLineGivesItsGrantOrItsExactRefusal) {
  // One `.git` suffix is dropped, not all: `acme/site.git.git` becomes `acme/site.git`. A name
  // needs one slash with text on both sides, and a refusal quotes it as written. A `#` starts a
  // comment even inside a word, so `read#until=5` is a plain read without deadline. Deadlines span
  // the full 64 bits: 18446744073709551615 is taken and one more is refused instead of wrapping to
  // 0. A leading plus is allowed, but a sign without digits is not.
  const std::vector<LineCase> cases = {
      // Targets.
      {"alice acme/site write", "alice", repo("acme/site", GrantLevel::Write), ""},
      {"alice acme/site.git write", "alice", repo("acme/site", GrantLevel::Write), ""},
      {"alice acme/site.git.git read", "alice", repo("acme/site.git", GrantLevel::Read), ""},
      {"bob * own   # every repository", "bob", every(GrantLevel::Own), ""},
      {"carol @node auditor", "carol", node(GrantLevel::Auditor), ""},
      {"carol @node write", "carol", node(GrantLevel::Write), ""},
      {"Dave acme/site propose", "Dave", repo("acme/site", GrantLevel::Propose), ""},
      {"\tdave \t acme/x   read  ", "dave", repo("acme/x", GrantLevel::Read), ""},
      // Unicode white space separates columns too (NO-BREAK SPACE, IDEOGRAPHIC SPACE).
      {"erin\xC2\xA0" "acme/site\xE3\x80\x80read", "erin", repo("acme/site", GrantLevel::Read), ""},
      {"alice @nodes write", nullptr, std::nullopt,
       "line 1: `@nodes` is not a pseudo-repository; the only one is `@node`"},
      {"alice @ read", nullptr, std::nullopt,
       "line 1: `@` is not a pseudo-repository; the only one is `@node`"},
      {"alice acme/ read", nullptr, std::nullopt,
       "line 1: `acme/` is not a repository name; write `owner/repo`"},
      {"alice /site read", nullptr, std::nullopt,
       "line 1: `/site` is not a repository name; write `owner/repo`"},
      {"alice a/b/c read", nullptr, std::nullopt,
       "line 1: `a/b/c` is not a repository name; write `owner/repo`"},
      {"alice .git read", nullptr, std::nullopt,
       "line 1: `.git` is not a repository name; write `owner/repo`"},
      {"alice acme.git read", nullptr, std::nullopt,
       "line 1: `acme.git` is not a repository name; write `owner/repo`"},
      {"alice acme/.git read", nullptr, std::nullopt,
       "line 1: `acme/.git` is not a repository name; write `owner/repo`"},
      // Levels.
      {"alice @node read", nullptr, std::nullopt,
       "line 1: the node-wide read grant is spelled `auditor`, not `read`"},
      {"alice @node propose", nullptr, std::nullopt,
       "line 1: `propose` is a repository grant; `@node` takes `auditor` or `write`"},
      {"alice @node own", nullptr, std::nullopt,
       "line 1: `own` is a repository grant; `@node` takes `auditor` or `write`"},
      {"alice @node Write", nullptr, std::nullopt,
       "line 1: `Write` is not a level; write `auditor` or `write`"},
      {"alice acme/site auditor", nullptr, std::nullopt,
       "line 1: `auditor` is a node-wide role; on a repository write `read`"},
      {"alice * READ", nullptr, std::nullopt,
       "line 1: `READ` is not a level; write `read`, `propose`, `write` or `own`"},
      // Deadlines and options.
      {"alice acme/site read until=1700000000", "alice",
       repo("acme/site", GrantLevel::Read, 1700000000), ""},
      {"alice acme/site read until=+42", "alice", repo("acme/site", GrantLevel::Read, 42), ""},
      {"alice acme/site read until=18446744073709551615", "alice",
       repo("acme/site", GrantLevel::Read, UINT64_MAX), ""},
      {"alice acme/site read until=18446744073709551616", nullptr, std::nullopt,
       "line 1: `18446744073709551616` is not a unix-seconds deadline; `until=` takes a whole "
       "number"},
      {"alice acme/site read until=-5", nullptr, std::nullopt,
       "line 1: `-5` is not a unix-seconds deadline; `until=` takes a whole number"},
      {"alice acme/site read until=", nullptr, std::nullopt,
       "line 1: `` is not a unix-seconds deadline; `until=` takes a whole number"},
      {"alice acme/site read until=+", nullptr, std::nullopt,
       "line 1: `+` is not a unix-seconds deadline; `until=` takes a whole number"},
      {"alice acme/site read until=12ab", nullptr, std::nullopt,
       "line 1: `12ab` is not a unix-seconds deadline; `until=` takes a whole number"},
      {"alice acme/site read expires=5", nullptr, std::nullopt,
       "line 1: `expires` is not a grant option; the only fourth column is `until=<unix seconds>`"},
      {"alice acme/site read until", nullptr, std::nullopt,
       "line 1: `until` is not a grant option; the only fourth column is `until=<unix seconds>`"},
      {"alice acme/site read UNTIL=5", nullptr, std::nullopt,
       "line 1: `UNTIL` is not a grant option; the only fourth column is `until=<unix seconds>`"},
      // Columns, checked before anything else on the line.
      {"alice acme/site", nullptr, std::nullopt, "line 1: " + kColumns},
      {"alice acme/site read until=5 extra", nullptr, std::nullopt, "line 1: " + kColumns},
      {"alice @bogus nonsense until=x extra", nullptr, std::nullopt, "line 1: " + kColumns},
      {"alice acme/site read#until=5", "alice", repo("acme/site", GrantLevel::Read), ""},
      {"alice acme/site # read", nullptr, std::nullopt, "line 1: " + kColumns},
      // Target before level before option.
      {"alice @nodes auditor until=x", nullptr, std::nullopt,
       "line 1: `@nodes` is not a pseudo-repository; the only one is `@node`"},
      {"alice acme/site auditor until=x", nullptr, std::nullopt,
       "line 1: `auditor` is a node-wide role; on a repository write `read`"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    Result<AclTable, std::string> t = parse_acl_text(c.line);
    if (c.grant) {
      ASSERT_TRUE(t.ok()) << t.error();
      // Exactly one user with exactly one grant, so a line that also added something else would
      // fail here.
      ASSERT_EQ(t->size(), 1u);
      ASSERT_EQ(t->count(c.user), 1u);
      EXPECT_EQ(t->at(c.user), std::vector<Grant>{*c.grant});
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error(), c.error);
    }
  }
}

TEST(AclGrammar, LineNumbersCountBlankAndCommentLines) {
  const std::string text =
      "# operators\n"
      "\n"
      "alice acme/site write\n"
      "   # indented comment\n"
      "bob acme/site wrote\n";
  Result<AclTable, std::string> t = parse_acl_text(text);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(),
            "line 5: `wrote` is not a level; write `read`, `propose`, `write` or `own`");
}

// A carriage return left on a line would turn `write` into an unknown level. The last line has no
// line end at all, so the text also shows that a final line is read without one.
TEST(AclGrammar, CarriageReturnLineEndsParseLikeLineFeeds) {
  const std::string lf = "alice acme/site write\n# c\nbob * read until=9\ncarol @node auditor";
  std::string crlf;
  for (char c : lf) {
    // Puts the carriage return in front of the line feed that the next statement copies.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  Result<AclTable, std::string> a = parse_acl_text(lf);
  Result<AclTable, std::string> b = parse_acl_text(crlf);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 3u);
}

// A repeated line is kept, not merged, and bob's line in between does not disturb the order of
// alice's grants. The count is of grants, not users: three for alice and one for bob make 4.
TEST(AclGrammar, RepeatedLinesAddGrantsInLineOrder) {
  Result<AclTable, std::string> t =
      parse_acl_text("alice a/b read\nbob * write\nalice a/b read\nalice @node write\n");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->at("alice"), (std::vector<Grant>{repo("a/b", GrantLevel::Read),
                                                repo("a/b", GrantLevel::Read),
                                                node(GrantLevel::Write)}));
  EXPECT_EQ(count_grants(*t), 4u);
}

// A text without grants is a success with an empty table, not an error, and the note stays empty
// when nothing has expired.
TEST(AclGrammar, CommentsAndBlankLinesOnlyGiveAnEmptyTable) {
  Result<AclTable, std::string> t = parse_acl_text("# nothing yet\n\n   \n\t# still nothing\n");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->empty());
  EXPECT_EQ(expired_grants_note(*t, 100), "");
}

// A grant is expired once its deadline is no later than now: at 100 the deadlines 99 and 100 count
// and 101 does not. The grant without a deadline is never counted. Parsing takes no clock, so
// expired grants stay in the table.
TEST(AclGrammar, ExpiredNoteCountsDeadlinesAtOrBeforeNow) {
  Result<AclTable, std::string> t = parse_acl_text(
      "a x/y read until=99\n"
      "a x/y read until=100\n"
      "a x/y read until=101\n"
      "b * read\n");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(expired_grants_note(*t, 98), "");
  EXPECT_EQ(expired_grants_note(*t, 99), ", 1 expired");
  EXPECT_EQ(expired_grants_note(*t, 100), ", 2 expired");
  EXPECT_EQ(expired_grants_note(*t, 101), ", 3 expired");
}

// Normalising collapses runs of white space to one space and leaves the words alone: `until=+77`
// keeps its plus and `acme/site.git` its suffix, which the line parser would drop. Node-wide
// targets are refused here although the file accepts `@node`, and `@nodes` gets that same refusal,
// not the one about pseudo-repositories.
TEST(NormalizeGrant, AcceptsIssuableGrantsAndQuotesTheRefusal) {
  struct Case {
    const char* grant;
    std::string expected;  // normalised text, or the failure
    // Tells whether expected is compared with the value or with the error.
    bool ok;
  };
  const std::string not_a_grant_tail =
      "` is not a grant; write `<repo|*> <read|write>`, optionally followed by "
      "`until=<unix seconds>`";
  const std::vector<Case> cases = {
      {"acme/site   write \t until=+77", "acme/site write until=+77", true},
      {"acme/site.git read", "acme/site.git read", true},
      {"* propose", "* propose", true},
      {"acme/site own", "acme/site own", true},
      {"acme/site", "`acme/site" + not_a_grant_tail, false},
      {" a/b read until=1 more", "` a/b read until=1 more" + not_a_grant_tail, false},
      {"", "`" + not_a_grant_tail, false},
      {"@node write", "`@node` cannot be issued: node-wide authority stays in the ACL file (D36)",
       false},
      {"@nodes read", "`@node` cannot be issued: node-wide authority stays in the ACL file (D36)",
       false},
      {"acme/site auditor", "line 1: `auditor` is a node-wide role; on a repository write `read`",
       false},
      {"acme/site read until=soon",
       "line 1: `soon` is not a unix-seconds deadline; `until=` takes a whole number", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant);
    Result<std::string, std::string> r = normalize_grant("alice", c.grant);
    // Has to stop the case on a mismatch, because the next line reads the value or the error
    // according to c.ok.
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error(), c.expected);
  }
}

// Gives each test a directory of its own and a path inside it. The file does not exist until
// write() is called, which the missing-file case relies on.
class AclFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvel-acl-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "acl").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the file and stamps it with a modification time of `second`, so
  // every rewrite is seen as a change however fast the test runs.
  void write(const std::string& text, time_t second) {
    // The temporary stream is closed when this statement ends. The time has to be set after that,
    // since a later flush would replace it with the current one.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    // The first entry is the access time, the second the modification time.
    struct timespec times[2] = {{second, 0}, {second, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  // What the call printed to the operator's log.
  template <class F>
  std::string printed(F&& f) {
    // open_memstream allocates the buffer and grows it as the stream is written; the caller has to
    // free it.
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* log = ::open_memstream(&buf, &len);
    f(log);
    // Closing comes before the copy: buf and len are only up to date after a flush or close.
    std::fclose(log);
    std::string out(buf, len);
    std::free(buf);
    return out;
  }

  std::filesystem::path dir_;
  std::string path_;
};

// With now at 100, bob's deadline of 50 and carol's of 100 have both passed, which gives 2 of 3.
// Expired grants are reported but still loaded, so the table counts 3.
TEST_F(AclFileTest, LoadPrintsTheGrantCountWithExpiredOnes) {
  write("alice a/b write\nbob * read until=50\ncarol @node auditor until=100\n", 1000);
  // Starts as an error, so the check below fails unless the callback has stored a loaded state.
  Result<std::shared_ptr<AclState>, std::string> state = Err(std::string());
  std::string line = printed([&](std::FILE* log) { state = load_acl_file(path_, 100, log); });
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(line, "acl enabled (3 grants, 2 expired)\n");
  // The first load is generation 0; the number rises when a reload puts a new table in place.
  EXPECT_EQ((*state)->generation(), 0u);
  EXPECT_EQ(count_grants(*(*state)->table()), 3u);
}

// A missing access list is an error, unlike a missing accounts file, which reads as empty. The
// system error carries the path in front, while a grammar error is passed on with its line number
// alone.
TEST_F(AclFileTest, LoadOfAMissingOrBadFileFailsWithItsMessage) {
  Result<std::shared_ptr<AclState>, std::string> missing = load_acl_file(path_, 0, stderr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), path_ + ": No such file or directory (os error 2)");

  write("alice a/b write\nalice a/b\n", 1000);
  Result<std::shared_ptr<AclState>, std::string> bad = load_acl_file(path_, 0, stderr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "line 2: " + kColumns);
}

// Walks one state through four reloads: same time, new time with a bad file, same time again, new
// time with a good file. Only the last returns true and changes the table.
TEST_F(AclFileTest, ReloadKeepsThePreviousTableWhenTheFileTurnsUnusable) {
  write("alice a/b write\n", 1000);
  Result<std::shared_ptr<AclState>, std::string> loaded = load_acl_file(path_, 0, stderr);
  ASSERT_TRUE(loaded.ok());
  AclState& state = **loaded;
  // Keeps a share of the first table, to compare with after the failed reload and to read after
  // the successful one.
  std::shared_ptr<const AclTable> held = state.table();

  // Unchanged time: nothing is read.
  EXPECT_EQ(printed([&](std::FILE* log) { EXPECT_FALSE(state.reload_if_changed(0, log)); }), "");

  // The new time makes the state read the file, and the bad second line refuses all of it, alice's
  // unchanged grant included.
  write("alice a/b write\nbob b/c nope\n", 2000);
  EXPECT_EQ(printed([&](std::FILE* log) { EXPECT_FALSE(state.reload_if_changed(0, log)); }),
            "acl: file unusable, keeping previous: line 2: `nope` is not a level; write `read`, "
            "`propose`, `write` or `own`\n");
  EXPECT_EQ(state.generation(), 0u);
  // Compares pointers: the state still serves the very same table, not an equal copy.
  EXPECT_EQ(state.table(), held);
  // Reported once per change of the modification time, not on every turn.
  EXPECT_EQ(printed([&](std::FILE* log) { EXPECT_FALSE(state.reload_if_changed(0, log)); }), "");

  // Recovery needs another change of the time. With now at 5, bob's `until=5` has just expired,
  // hence 1 of 2.
  write("alice a/b write\nbob b/c read until=5\n", 3000);
  EXPECT_EQ(printed([&](std::FILE* log) { EXPECT_TRUE(state.reload_if_changed(5, log)); }),
            "acl: reloaded (2 grants, 1 expired)\n");
  // One step for the one reload that succeeded; the failed one did not count.
  EXPECT_EQ(state.generation(), 1u);
  EXPECT_EQ(count_grants(*state.table()), 2u);
  // A reader's share of the old table stays whole.
  EXPECT_EQ(count_grants(*held), 1u);
}

}  // namespace
}  // namespace orvel
