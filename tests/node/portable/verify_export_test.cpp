// verify_export on export directories written by hand: the manifest's checks
// and their order, the rows against the log, and the secret-file scan.
#include "node/portable/verify_export.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "portable_fixture.h"

namespace orvel {
namespace {

using Json = nlohmann::json;
using testing::ScratchDir;
using testing::SignedLog;
using testing::write_file;

namespace fs = std::filesystem;

// The op carries no ref key, so a log built only from it folds to no refs and agrees with a
// manifest that lists no repositories. Cases built on it can then fail only for what they change
// on purpose.
const char* const kNoRefOp = "{\"format_version\":1,\"kind\":{\"DeleteWorkspace\":{\"workspace\":\"w1\"}}}";

// A log of `n` ops that name no ref.
SignedLog log_without_refs(int n) {
  SignedLog log;
  // Each append is one entry, so `n` is also the record count the manifest must claim. Building
  // twice with the same `n` has to give the same head, because a case below compares the heads of
  // two separate two-op logs.
  for (int i = 0; i < n; ++i) log.append_payload(kNoRefOp);
  return log;
}

// Gives the manifest that agrees with `log`: its entry count, and its head or null when the log is
// empty. Tests break one member at a time from here, so an error can be traced to that member.
Json manifest_for(const SignedLog& log, Json repos = Json::array()) {
  return Json{{"format_version", 1},
              {"head", log.entries().empty() ? Json(nullptr) : Json(log.head_text())},
              {"records", log.entries().size()},
              {"repos", std::move(repos)}};
}

// Writes the log and the manifest but no bundles. A test whose row needs a bundle has to put it
// under `repos` itself.
void write_export(const std::string& dir, const SignedLog& log, const Json& manifest) {
  fs::create_directories(dir);
  write_file(dir + "/ops.jsonl", log.bytes());
  write_file(dir + "/manifest.json", manifest.dump(2) + "\n");
}

Result<ExportSummary, std::string> verify(const std::string& dir) { return verify_export(dir); }

TEST(VerifyExport, ManifestFormatComesFirst) {
  // Only an unsigned integer counts as a version. 2 is reported with its number, while "1", -1 and
  // 1.0 read as absent. 18446744073709551616 is 2^64, one more than 64 bits hold, so the JSON
  // library parses it as a float and it is absent too.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"format_version":2})", "export format_version is 2, this build reads 1"},
      {R"({"format_version":"1"})", "export format_version is absent, this build reads 1"},
      {R"({"records":0})", "export format_version is absent, this build reads 1"},
      {R"({"format_version":-1})", "export format_version is absent, this build reads 1"},
      {R"({"format_version":1.0})", "export format_version is absent, this build reads 1"},
      {R"({"format_version":18446744073709551616})", "export format_version is absent, this build reads 1"},
      {R"([1])", "export format_version is absent, this build reads 1"},
  };
  for (const auto& [manifest, text] : cases) {
    ScratchDir dir;  // a manifest alone: the version is reported before the missing log
    write_file(dir.file("manifest.json"), manifest);
    Result<ExportSummary, std::string> r = verify(dir.path());
    ASSERT_FALSE(r.ok()) << manifest;
    EXPECT_EQ(r.error(), text);
  }
}

// One directory is built up step by step: each step mends what the last error named, so the next
// check is reached. The order of the steps is therefore the order of the checks.
TEST(VerifyExport, MissingPiecesAreNamed) {
  ScratchDir dir;
  EXPECT_EQ(verify(dir.path()).error(), dir.path() + ": no manifest.json (No such file or directory (os error 2))");
  write_file(dir.file("manifest.json"), "{\"format_version\":1,");
  // Only the start is compared, since the rest is the JSON library's own wording.
  EXPECT_TRUE(verify(dir.path()).error().starts_with("manifest.json does not parse: [json.exception.parse_error"));
  // The brackets balance, so the text is valid JSON and its depth is the only ground for refusing
  // it. A parser that recursed once per level could run out of stack here instead of giving an
  // error.
  write_file(dir.file("manifest.json"), "{\"format_version\":1,\"records\":" + std::string(100000, '[') +
                                            std::string(100000, ']') + "}");
  EXPECT_EQ(verify(dir.path()).error(), "manifest.json does not parse: nested deeper than 64 levels");
  write_file(dir.file("manifest.json"), manifest_for(SignedLog()).dump());
  EXPECT_EQ(verify(dir.path()).error(), "export holds no ops.jsonl");
  // A directory under the log's name gets the same answer as no log at all.
  fs::create_directory(dir.file("ops.jsonl"));
  EXPECT_EQ(verify(dir.path()).error(), "export holds no ops.jsonl");
}

TEST(VerifyExport, RecordsAndHeadMustAgreeWithTheLog) {
  const SignedLog three = log_without_refs(3);
  const SignedLog empty;
  struct Case {
    const char* name;
    // A reference, so both logs are declared before the table and outlive it.
    const SignedLog& log;
    std::function<void(Json&)> edit;
    std::string error;  // empty: passes
  };
  // The record count must be an integer: 3.0 equals 3 yet is refused. Errors print the manifest's
  // value as JSON, which is why the string shows its quotes and an absent member shows as null.
  // For an empty log only a string head is a false claim; null, absent and the number 5 all pass.
  const Case cases[] = {
      {"as written", three, [](Json&) {}, ""},
      {"records as 3.0", three, [](Json& m) { m["records"] = 3.0; }, "manifest claims 3.0 records, the log verifies 3"},
      {"records as a string", three, [](Json& m) { m["records"] = "3"; },
       "manifest claims \"3\" records, the log verifies 3"},
      {"records absent", three, [](Json& m) { m.erase("records"); }, "manifest claims null records, the log verifies 3"},
      {"records too many", three, [](Json& m) { m["records"] = 4; }, "manifest claims 4 records, the log verifies 3"},
      {"head absent", three, [](Json& m) { m.erase("head"); },
       "manifest claims head null, the log ends at " + three.head_text()},
      {"head of another log", three, [&](Json& m) { m["head"] = log_without_refs(2).head_text(); },
       "manifest claims head \"" + log_without_refs(2).head_text() + "\", the log ends at " + three.head_text()},
      {"empty log, head null", empty, [](Json&) {}, ""},
      {"empty log, head absent", empty, [](Json& m) { m.erase("head"); }, ""},
      {"empty log, head a number", empty, [](Json& m) { m["head"] = 5; }, ""},
      {"empty log, head a string", empty, [](Json& m) { m["head"] = "1e-00"; },
       "manifest claims head \"1e-00\", the log ends at nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Json manifest = manifest_for(c.log);
    c.edit(manifest);
    write_export(dir.path(), c.log, manifest);
    Result<ExportSummary, std::string> r = verify(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // The last three counts are zero because these manifests list no repositories.
      EXPECT_EQ(*r, (ExportSummary{c.log.entries().empty() ? std::nullopt : std::optional(c.log.head_text()),
                                   c.log.entries().size(), 0, 0, 0}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(VerifyExport, RowsAgainstTheLogsRefs) {
  const std::string oid(40, 'a');
  SignedLog logged;
  // The key joins repository and ref with a colon. The second log leaves the repository out, and
  // that error appears only when the log is folded into refs.
  logged.set_ref("a.git:refs/heads/main", oid);
  SignedLog keyless;
  keyless.set_ref("refs/heads/main", oid);
  struct Case {
    const char* name;
    const SignedLog& log;
    Json repos;
    std::string error;
  };
  // The outer braces make an array holding one row object. A null bundle means none was made,
  // while any other value, even 7, claims one whose file must exist. The keyless log would fail by
  // itself, as the last case shows, so getting the `../a.git` error from it proves that rows are
  // checked first.
  const Case cases[] = {
      {"a logged repository without a row", logged, Json::array(),
       "the log names 1 refs for a.git, which the manifest does not list"},
      {"a row without a bundle", logged, Json{{{"name", "a.git"}, {"bundle", nullptr}}},
       "the log names 1 refs for a.git, which the export carries no bundle for"},
      {"a bundle that is not there", logged, Json{{{"name", "a.git"}, {"bundle", 7}}},
       "a.git: the manifest names a bundle that is not here"},
      {"rows are checked before the fold", keyless, Json{{{"name", "../a.git"}}},
       "manifest names `../a.git`, which is not a repository path"},
      {"a ref key without a repository", keyless, Json::array(),
       "view ref key `refs/heads/main` names no repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_export(dir.path(), c.log, manifest_for(c.log, c.repos));
    Result<ExportSummary, std::string> r = verify(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(VerifyExport, BundlesOfRepositoriesTheLogDoesNotNameCountAhead) {
  ScratchDir dir;
  const std::string repo = dir.file("src.git");
  testing::make_bare_repo(repo);
  testing::GitWork work(dir.file("work"));
  const std::string c = work.commit("c");
  work.push(repo, {c + ":refs/heads/main", c + ":refs/heads/dev"});
  const SignedLog log = log_without_refs(1);
  const std::string exp = dir.file("export");
  // The bundle value only says that there is one. The file is found from the row's name,
  // `repos/x.git.bundle`, so "anything" passes.
  write_export(exp, log, manifest_for(log, Json{{{"name", "x.git"}, {"bundle", "anything"}}}));
  fs::create_directories(exp + "/repos");
  testing::git({"bundle", "create", "--", exp + "/repos/x.git.bundle", "--all"}, repo);
  Result<ExportSummary, std::string> r = verify(exp);
  ASSERT_TRUE(r.ok()) << r.error();
  // The final 2 is the branches main and dev: the bundle holds both and the log names neither.
  // That is counted, not refused.
  EXPECT_EQ(*r, (ExportSummary{log.head_text(), 1, 1, 0, 2}));

  // A bundle that git cannot read fails with git's own message.
  write_file(exp + "/repos/x.git.bundle", "not a bundle");
  r = verify(exp);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("git bundle list-heads -- " + exp + "/repos/x.git.bundle in .: ")) << r.error();
}

TEST(VerifyExport, SecretsAnywhereBelowAreRefusedLinksIncluded) {
  const SignedLog log = log_without_refs(1);
  ScratchDir dir;
  write_export(dir.path(), log, manifest_for(log));
  fs::create_directories(dir.file("deep/x.key"));  // a directory of that name is no secret
  write_file(dir.file("deep/auth.txt"), "");
  write_file(dir.file("deep/keys"), "");
  // Passing here shows that the names so far are allowed, so the failure below can come only from
  // the link.
  ASSERT_TRUE(verify(dir.path()).ok());

  // The link's target does not exist, so the scan must judge the entry by its own name without
  // following it. It also lies inside `x.key`, which shows that a directory with a secret's name
  // is still searched.
  fs::create_symlink("/nonexistent", dir.file("deep/x.key/link.pem"));
  Result<ExportSummary, std::string> r = verify(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), dir.file("deep/x.key/link.pem") + " is a secret and an export must not carry one");
}

// `elsewhere` lies outside the listed directory and is reachable only through the link, so
// `inside` would appear if links were entered. Directories such as `a/b` are walked but not listed
// themselves.
TEST(ListExportFiles, ListsFilesAndLinksAndNeverEntersLinks) {
  ScratchDir dir;
  fs::create_directories(dir.file("a/b"));
  fs::create_directories(dir.file("elsewhere"));
  write_file(dir.file("elsewhere/inside"), "");
  write_file(dir.file("a/b/f"), "");
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("a/link"));
  Result<std::vector<std::string>, std::string> files = list_export_files(dir.file("a"));
  ASSERT_TRUE(files.ok());
  // Sorted because the order of a directory walk is not fixed.
  std::sort(files->begin(), files->end());
  EXPECT_EQ(*files, (std::vector<std::string>{dir.file("a/b/f"), dir.file("a/link")}));
  EXPECT_EQ(list_export_files(dir.file("none")).error(),
            "read \"" + dir.file("none") + "\": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvel
