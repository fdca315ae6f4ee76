// The manifest's rows both ways, the summary line, bundle listings and secret names.
#include "node/portable/export_manifest.h"

#include <gtest/gtest.h>

#include "node/portable/export_files.h"
#include "node/portable/export_git.h"
#include "node/portable/export_summary.h"

namespace orvel {
namespace {

using Json = nlohmann::json;

// An empty log has no head to print, and a lead of zero drops the last clause altogether. Counts
// are not inflected, so one bundle still reads "1 bundles".
TEST(FormatExportSummary, NamesEmptyLogsAndOnlyPositiveLeads) {
  const std::pair<ExportSummary, std::string> cases[] = {
      {{std::nullopt, 0, 0, 0, 0}, "0 records through an empty log, 0 bundles, 0 refs matched"},
      {{"1e-ab", 3, 2, 4, 0}, "3 records through 1e-ab, 2 bundles, 4 refs matched"},
      {{"1e-ab", 9, 1, 2, 3}, "9 records through 1e-ab, 1 bundles, 2 refs matched, 3 ahead of the log"},
  };
  for (const auto& [summary, text] : cases) EXPECT_EQ(format_export_summary(summary), text);
}

TEST(ManifestRepoRows, CountTheLogsRefsForTheExactName) {
  // The two names differ only in the .git ending. A lookup that ignored the ending could count
  // three refs for a/x.git instead of two.
  const LogRefs refs = {{"a/x.git", {{"refs/heads/main", "aa"}, {"refs/heads/dev", "bb"}}},
                        {"a/x", {{"refs/heads/main", "cc"}}}};
  // b/y.git has no entry in the log's refs, which gives a count of 0 and not a missing row.
  // Without a bundle or a head, those fields are written as null rather than left out.
  const Json rows = manifest_repo_rows({{"a/x.git", true, "refs/heads/main"}, {"b/y.git", false, std::nullopt}}, refs);
  EXPECT_EQ(rows.dump(), R"([{"bundle":"repos/a/x.git.bundle","head":"refs/heads/main","name":"a/x.git","refs":2},)"
                         R"({"bundle":null,"head":null,"name":"b/y.git","refs":0}])");

  // A manifest with nothing filled in still writes its fixed fields. The comparison is on the
  // exact text, so key order, the two-space indent and the final newline are part of what is
  // checked.
  ExportManifest empty;
  EXPECT_EQ(manifest_text(empty),
            "{\n  \"format_version\": 1,\n  \"head\": null,\n  \"log_format_version\": 1,\n"
            "  \"policy_files\": \"not included: named by flags and stored outside the root\",\n"
            "  \"records\": 0,\n  \"repos\": [],\n"
            "  \"secrets\": \"not included: see docs/runbook-restore.md\"\n}\n");
}

// Rows name repositories by the rule the node creates and serves them by:
// a name it could never have made is refused before it reaches a path or git.
TEST(ParseManifestRepos, AcceptsOnlyNamesTheNodeCreates) {
  // The message quotes the name with NUL and newline escaped, while the bytes of a non-ASCII
  // letter pass through as they are. The NUL case gives its length, 6, because a plain C string
  // would end after the x.
  const std::pair<std::string, std::string> refused[] = {
      {"../x.git", "manifest names `../x.git`, which is not a repository path"},
      {"a/../../x.git", "manifest names `a/../../x.git`, which is not a repository path"},
      {"/abs.git", "manifest names `/abs.git`, which is not a repository path"},
      {"a//b.git", "manifest names `a//b.git`, which is not a repository path"},
      {"abc", "manifest names `abc`, which is not a repository path"},
      {"a/x.git/", "manifest names `a/x.git/`, which is not a repository path"},
      {"./x.git", "manifest names `./x.git`, which is not a repository path"},
      {".git", "manifest names `.git`, which is not a repository path"},
      {".orvel/inner.git", "manifest names `.orvel/inner.git`, which is not a repository path"},
      {"-o/--upload-pack=x.git", "manifest names `-o/--upload-pack=x.git`, which is not a repository path"},
      {"a.git/b.git", "manifest names `a.git/b.git`, which is not a repository path"},
      {std::string("x\0.git", 6), "manifest names `x\\0.git`, which is not a repository path"},
      {"x\n.git", "manifest names `x\\n.git`, which is not a repository path"},
      {"caf\xc3\xa9.git", "manifest names `caf\xc3\xa9.git`, which is not a repository path"},
  };
  for (const auto& [name, text] : refused) {
    // The brace depth matters: this builds a list holding one row object. With one pair fewer,
    // repos would itself become an object.
    Result<ManifestRows, std::string> r = parse_manifest_repos(Json{{"repos", {{{"name", name}}}}});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), text);
  }
  // A leading dash on a directory is accepted, so -o is not what gets -o/--upload-pack=x.git
  // refused above.
  for (const char* name : {"x.git", "a/b/c.git", "-o/x.git", "A_b-1/c.d.git"}) {
    Result<ManifestRows, std::string> r = parse_manifest_repos(Json{{"repos", {{{"name", name}}}}});
    ASSERT_TRUE(r.ok()) << name;
    // A row with no bundle field reads as having no bundle.
    EXPECT_EQ(*r, (ManifestRows{{name, false}}));
  }
}

// There are two kinds of refusal: the manifest has no list under repos, or a row in that list has
// no string as its name. The first covers a manifest that is not an object at all.
TEST(ParseManifestRepos, ShapesAndBundleFlags) {
  const std::pair<Json, std::string> refused[] = {
      {Json::array(), "manifest names no repository list"},
      {Json{{"repos", "x"}}, "manifest names no repository list"},
      {Json{{"format_version", 1}}, "manifest names no repository list"},
      {Json{{"repos", {1}}}, "a manifest row names no repository"},
      {Json{{"repos", {{{"name", 5}}}}}, "a manifest row names no repository"},
      {Json{{"repos", {{{"bundle", "repos/a.git.bundle"}}}}}, "a manifest row names no repository"},
  };
  for (const auto& [manifest, text] : refused) {
    Result<ManifestRows, std::string> r = parse_manifest_repos(manifest);
    ASSERT_FALSE(r.ok()) << manifest.dump();
    EXPECT_EQ(r.error(), text);
  }
  // Any non-null bundle value means a bundle; the later of two rows counts.
  Result<ManifestRows, std::string> rows = parse_manifest_repos(Json::parse(R"({"repos":[
      {"name":"b.git","bundle":7}, {"name":"a.git","bundle":null}, {"name":"c.git"},
      {"name":"d.git","bundle":"x"}, {"name":"d.git","bundle":null}, {"name":"a.git","bundle":false}]})"));
  ASSERT_TRUE(rows.ok()) << rows.error();
  // For a.git the later row holds false, which is not null and so counts as a bundle. For d.git
  // the later null overrides the earlier "x" and leaves it without one.
  EXPECT_EQ(*rows, (ManifestRows{{"a.git", true}, {"b.git", true}, {"c.git", false}, {"d.git", false}}));
  // An empty list is a valid manifest without repositories, in contrast to a missing list, which
  // is refused.
  EXPECT_EQ(*parse_manifest_repos(Json{{"repos", Json::array()}}), ManifestRows{});
}

// A row's head becomes an argument of git at the import: only a full ref
// name git keeps unchanged passes, whether or not any ref of that name exists.
TEST(ParseManifestHeads, RecordsRefNamesAndRefusesAnythingElse) {
  // A head that is not a string is shown as JSON, so the array keeps its brackets and quotes. A
  // string is shown in backquotes, followed by the particular ref name rule it breaks.
  const std::pair<Json, std::string> refused[] = {
      {Json(7), "a.git: the manifest's head is 7, which is not a ref name; export the node again"},
      {Json(true), "a.git: the manifest's head is true, which is not a ref name; export the node again"},
      {Json::array({"refs/heads/main"}),
       "a.git: the manifest's head is [\"refs/heads/main\"], which is not a ref name; export the node again"},
      {Json("main"),
       "a.git: the manifest's head `main` is not a ref name (a full ref name begins with `refs/`); export the node "
       "again"},
      {Json("refs/heads/a..b"),
       "a.git: the manifest's head `refs/heads/a..b` is not a ref name (a ref name holds no `..`); export the node "
       "again"},
      {Json("refs/heads/x.lock"),
       "a.git: the manifest's head `refs/heads/x.lock` is not a ref name (no component of a ref name ends with "
       "`.lock`); export the node again"},
  };
  for (const auto& [head, text] : refused) {
    Result<ManifestHeads, std::string> r = parse_manifest_heads(Json{{"repos", {{{"name", "a.git"}, {"head", head}}}}});
    ASSERT_FALSE(r.ok()) << head.dump();
    EXPECT_EQ(r.error(), text);
  }
  Result<ManifestHeads, std::string> heads = parse_manifest_heads(Json::parse(R"({"repos":[
      {"name":"a.git","head":"refs/heads/main"}, {"name":"b.git"}, {"name":"c.git","head":null},
      {"name":"d.git","head":"refs/heads/old"}, {"name":"d.git","head":"refs/heads/unborn"},
      {"name":"e.git","head":"refs/heads/x"}, {"name":"e.git","head":null}]})"));
  ASSERT_TRUE(heads.ok()) << heads.error();
  // Five repositories give two entries. A missing or null head adds none, the later row wins for
  // d.git, and for e.git the later null removes the head recorded by the earlier row.
  EXPECT_EQ(*heads, (ManifestHeads{{"a.git", "refs/heads/main"}, {"d.git", "refs/heads/unborn"}}));
}

TEST(BundleHeads, ListingLinesAndUnlistedRefs) {
  // The listing mixes lines to keep with lines to skip: HEAD, a name outside refs/ and a line
  // without a space leave no entry.
  const RefMap heads = bundle_heads_of_listing(
      "aaaa HEAD\n"
      "bbbb refs/heads/main\r\n"
      "no-space-here\n"
      "cccc refs/tags/v1\n"
      "dddd other/ref\n"
      "eeee refs/heads/main\n"
      "ffff refs/heads/last\r");
  // The second refs/heads/main replaces the first, so eeee remains. A carriage return is dropped
  // only as part of a CRLF ending; the last line has no newline, so its \r stays in the name.
  EXPECT_EQ(heads, (RefMap{{"refs/heads/main", "eeee"}, {"refs/tags/v1", "cccc"}, {"refs/heads/last\r", "ffff"}}));
  // The count runs one way, from the bundle's heads to the given refs: the tag and the last branch
  // are not listed there, which makes 2. refs/heads/gone adds nothing, and differing ids under the
  // same name do not matter.
  EXPECT_EQ(count_unlisted_refs(heads, {{"refs/heads/main", "x"}, {"refs/heads/gone", "y"}}), 2u);
  EXPECT_EQ(count_unlisted_refs(heads, {}), 3u);

  // git lists a header that names a ref twice, then refuses to clone it.
  EXPECT_EQ(repeated_bundle_head("aaaa HEAD\nbbbb refs/heads/main\naaaa HEAD\n"), std::nullopt);
  // One of the two lines for refs/heads/b ends in CRLF, so the repeat is found only if the names
  // are compared without the line ending.
  EXPECT_EQ(repeated_bundle_head("bbbb refs/heads/a\ncccc refs/heads/b\r\ndddd refs/heads/b\n"), "refs/heads/b");
}

// The match is on bytes and case-sensitive: the whole name auth, or an ending of .key or .pem. The
// dot is required, so key alone is not secret while .key is, and a name that is not valid UTF-8
// still matches by its ending.
TEST(SecretFileNames, ExactAuthOrKeyAndPemEndings) {
  const std::pair<std::string, bool> cases[] = {
      {"auth", true},      {"node.key", true}, {"tls.pem", true},    {".key", true},  {".pem", true},
      {"\xff.key", true},  {"auth.txt", false}, {"keys", false},      {"key", false},  {"pem", false},
      {"Auth", false},     {"x.KEY", false},    {"x.key.bak", false}, {"", false},     {"author", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(is_secret_file_name(name), secret) << name;
}

}  // namespace
}  // namespace orvel
