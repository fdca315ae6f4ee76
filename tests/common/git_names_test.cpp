// The names git can store: every hostile ref name is refused with the rule it
// breaks, and the rules agree with git's own `check-ref-format`.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/git_names.h"
#include "support/child_process.h"

namespace orvel {
namespace {

using Fault = std::optional<std::string_view>;

// `head`, n times 'a', `tail`.
std::string padded(std::string_view head, size_t n, std::string_view tail) {
  // The calls nest, so a result can be the head of the next: the 1,024-byte case starts with the
  // 11 bytes of `refs/heads/`, adds three pieces of 250 + 1 and one of 250 to reach 1,014, and
  // ends with a tail of 10.
  std::string out(head);
  out.append(n, 'a');
  out.append(tail);
  return out;
}

// One name and the exact refusal expected for it, or nullopt when the name is accepted. The ref is
// a std::string so that it can hold a NUL, which needs a constructor given the length.
struct RefCase {
  std::string ref;
  Fault fault;
};

// Shared by the two tests below. Some names break several rules, and the expected text then fixes
// which one is reported: `@` and `-refs/heads/x` also lack the `refs/` prefix but are refused for
// their own fault, and the name of 300 * 1024 letters is refused for its total length, not for its
// long component.
const RefCase kRefCases[] = {
    {"refs/heads/main", std::nullopt},
    {"refs/heads/feature/x-1_2.3", std::nullopt},
    {"refs/tags/v1.0", std::nullopt},
    {"refs/heads/-x", std::nullopt},  // git stores it: only a whole name may not begin with '-'
    {"refs/heads/caf\xc3\xa9", std::nullopt},
    {"", "a ref name is not empty"},
    {std::string("refs/heads/a\0b", 14), "a ref name holds no control character"},
    {"refs/heads/a\nb", "a ref name holds no control character"},
    {"refs/heads/a\x7f", "a ref name holds no control character"},
    {"refs/heads/a b", "a ref name holds no space, `~`, `^`, `:`, `?`, `*`, `[` or `\\`"},
    {"refs/heads/a~1", "a ref name holds no space, `~`, `^`, `:`, `?`, `*`, `[` or `\\`"},
    {"refs/heads/a^", "a ref name holds no space, `~`, `^`, `:`, `?`, `*`, `[` or `\\`"},
    {"refs/heads/a:b", "a ref name holds no space, `~`, `^`, `:`, `?`, `*`, `[` or `\\`"},
    {"refs/heads/a?", "a ref name holds no space, `~`, `^`, `:`, `?`, `*`, `[` or `\\`"},
    {"refs/heads/*", "a ref name holds no space, `~`, `^`, `:`, `?`, `*`, `[` or `\\`"},
    {"refs/heads/a[b", "a ref name holds no space, `~`, `^`, `:`, `?`, `*`, `[` or `\\`"},
    {"refs/heads/a\\b", "a ref name holds no space, `~`, `^`, `:`, `?`, `*`, `[` or `\\`"},
    {"-refs/heads/x", "a ref name does not begin with `-`"},
    {"@", "a ref name is not `@`"},
    {"refs/heads/a..b", "a ref name holds no `..`"},
    {"refs/heads/a@{1}", "a ref name holds no `@{`"},
    {"refs/heads/x/", "a ref name neither begins nor ends with `/` and holds no `//`"},
    {"/refs/heads/x", "a ref name neither begins nor ends with `/` and holds no `//`"},
    {"refs/heads//x", "a ref name neither begins nor ends with `/` and holds no `//`"},
    {"refs/heads/x.", "a ref name does not end with `.`"},
    {"refs/heads/.hidden", "no component of a ref name begins with `.`"},
    {"refs/heads/x.lock", "no component of a ref name ends with `.lock`"},
    {"refs/heads/x.lock/y", "no component of a ref name ends with `.lock`"},
    {"main", "a full ref name begins with `refs/`"},
    {"HEAD", "a full ref name begins with `refs/`"},
    // 1,024 bytes in components git can keep as file names, then one more.
    {padded(padded(padded(padded("refs/heads/", 250, "/"), 250, "/"), 250, "/"), 250, "/123456789"), std::nullopt},
    {padded(padded(padded(padded("refs/heads/", 250, "/"), 250, "/"), 250, "/"), 250, "/1234567890"),
     "a ref name is at most 1024 bytes"},
    {padded("refs/heads/", 250, ""), std::nullopt},
    {padded("refs/heads/", 251, ""), "no component of a ref name is longer than 250 bytes"},
    {padded("refs/heads/", 300, "/x"), "no component of a ref name is longer than 250 bytes"},
    {padded("refs/heads/", 300 * 1024, ""), "a ref name is at most 1024 bytes"},
    {"refs/heads/\xff", "a ref name is UTF-8"},
};

TEST(GitNames, EachHostileRefNameIsRefusedWithItsRule) {
  for (const RefCase& c : kRefCases) {
    // The printed name is cut to 40 bytes, since one case is over 300,000 bytes long, and
    // PrintToString makes control bytes readable.
    EXPECT_EQ(ref_name_fault(c.ref), c.fault) << ::testing::PrintToString(c.ref.substr(0, 40));
  }
}

// Runs git once for each remaining case and compares only whether the name is accepted, not which
// rule refused it. The skipped cases are those where the two are meant to differ or where the name
// cannot be passed as an argument, so a new rule that git does not have needs a skip here as well.
TEST(GitNames, RefRulesAgreeWithGitCheckRefFormat) {
  for (const RefCase& c : kRefCases) {
    // Rules of our own beyond git's: a bound, UTF-8, a NUL no argument can carry.
    if (c.ref.size() > kMaxRefNameBytes || c.ref.find('\0') != std::string::npos || c.ref == "refs/heads/\xff") continue;
    if (c.ref == "-refs/heads/x") continue;  // a leading '-' is an option to check-ref-format
    if (c.fault == Fault("no component of a ref name is longer than 250 bytes")) continue;  // a file name's bound
    testing::ChildRun run = testing::run_child(std::vector<std::string>{"git", "check-ref-format", c.ref});
    // git accepts names outside `refs/` as long as they hold a slash, such as `foo/bar`, so the
    // prefix rule is added to its answer before the comparison.
    const bool git_stores = run.status == 0 && c.ref.starts_with("refs/");
    EXPECT_EQ(git_stores, !c.fault.has_value()) << c.ref;
  }
}

// The same `main` that the table above expects ref_name_fault to refuse is accepted here, while
// the rules on a leading `-` and on control characters still hold.
TEST(GitNames, OneLevelNamesNeedNoRefsPrefix) {
  EXPECT_EQ(one_level_ref_name_fault("main"), std::nullopt);
  EXPECT_EQ(one_level_ref_name_fault("plain"), std::nullopt);
  EXPECT_EQ(one_level_ref_name_fault("-x"), Fault("a ref name does not begin with `-`"));
  // The length is given because a view built from the bare literal would end at the NUL and see
  // only `a`.
  EXPECT_EQ(one_level_ref_name_fault(std::string_view("a\0b", 3)), Fault("a ref name holds no control character"));
}

// The name is judged piece by piece between slashes. The bound of 100 bytes counts the whole
// piece, suffix included: 100 letters before `/x.git` pass and 101 do not. Where two rules could
// apply the text shows which is reported: `team/site.git/` is refused for its empty last piece,
// not for a `.git` piece that is not the last.
TEST(GitNames, RepositoryNames) {
  const std::pair<std::string, Fault> cases[] = {
      {"team/site.git", std::nullopt},
      {"site.git", std::nullopt},
      {"team/sub/site.git", std::nullopt},
      {"acme/site", std::nullopt},  // the ".git" suffix is the creators' own rule
      {"", "a repository name is not empty"},
      {"../../etc.git", "a repository name piece does not begin with `.`"},
      {"team/.orvel.git", "a repository name piece does not begin with `.`"},
      {"/abs.git", "a repository name does not begin with `/`"},
      {"team//site.git", "a repository name has no empty piece: it neither ends with `/` nor holds `//`"},
      {"team/site.git/", "a repository name has no empty piece: it neither ends with `/` nor holds `//`"},
      {"team/my site.git", "a repository name holds only ASCII letters, digits, `-`, `.`, `_` and `/`"},
      {"team@/site.git", "a repository name holds only ASCII letters, digits, `-`, `.`, `_` and `/`"},
      {"team/*.git", "a repository name holds only ASCII letters, digits, `-`, `.`, `_` and `/`"},
      {"team/caf\xc3\xa9.git", "a repository name holds only ASCII letters, digits, `-`, `.`, `_` and `/`"},
      {"team/site.git/objects.git", "a repository never lies inside another: only the last piece ends in `.git`"},
      {padded("", 100, "/x.git"), std::nullopt},
      {padded("", 101, "/x.git"), "each piece of a repository name is at most 100 bytes"},
      {padded("team/", 300, ".git"), "each piece of a repository name is at most 100 bytes"},
  };
  for (const auto& [name, fault] : cases) EXPECT_EQ(repo_name_fault(name), fault) << name;
  // The check of a single piece gives only yes or no, under the same rules on a leading dot and on
  // length.
  EXPECT_TRUE(repo_name_piece_ok("site.git"));
  EXPECT_FALSE(repo_name_piece_ok(".git"));
  EXPECT_FALSE(repo_name_piece_ok(std::string(101, 'a')));
}

// The part before the first colon is held to the repository rules and the part after it to the
// full ref rules, with the same refusal texts. In `team/site.git:refs/heads/a:b` the second colon
// stays in the ref and is refused there. An empty part on either side of the colon is refused, but
// a key with no colon, such as `plain`, is accepted.
TEST(GitNames, LogRefKeysSplitAtTheFirstColon) {
  const std::pair<std::string, Fault> cases[] = {
      {"team/site.git:refs/heads/main", std::nullopt},
      {"plain", std::nullopt},
      {"team/site.git:", "a ref name is not empty"},
      {"team/site.git:refs/heads/a:b", "a ref name holds no space, `~`, `^`, `:`, `?`, `*`, `[` or `\\`"},
      {"../../etc.git:refs/heads/main", "a repository name piece does not begin with `.`"},
      {"/abs.git:refs/heads/main", "a repository name does not begin with `/`"},
      {":refs/heads/main", "a repository name is not empty"},
      {"team/site.git:main", "a full ref name begins with `refs/`"},
  };
  for (const auto& [key, fault] : cases) EXPECT_EQ(log_ref_name_fault(key), fault) << key;
}

}  // namespace
}  // namespace orvel
