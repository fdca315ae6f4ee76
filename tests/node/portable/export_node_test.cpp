// export_node and import_export called in-process: edge cases of the root,
// failures injected into the file system, and progress lines.
#include "node/portable/export_node.h"

#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/portable/import_export.h"
#include "node/portable/verify_export.h"
#include "portable_fixture.h"
#include "support/fault_file_system.h"

namespace orvel {
namespace {

using testing::FaultFileSystem;
using testing::FsOp;
using testing::SampleNode;
using testing::ScratchDir;
using testing::SignedLog;
using testing::read_file;
using testing::tree_of;
using testing::write_file;

namespace fs = std::filesystem;

std::string make_root(const std::string& root, const SignedLog& log) {
  fs::create_directories(root + "/.orvel");
  write_file(root + "/.orvel/ops.jsonl", log.bytes());
  return root;
}

TEST(ExportNode, EmptyLogAndNoRepositories) {
  ScratchDir dir;
  const std::string root = make_root(dir.file("root"), SignedLog());
  Result<ExportSummary, std::string> r = export_node(root, dir.file("export"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (ExportSummary{std::nullopt, 0, 0, 0, 0}));
  EXPECT_EQ(format_export_summary(*r), "0 records through an empty log, 0 bundles, 0 refs matched");
  nlohmann::json manifest = nlohmann::json::parse(read_file(dir.file("export/manifest.json")));
  EXPECT_TRUE(manifest["head"].is_null());
  EXPECT_EQ(manifest["records"], 0);
  EXPECT_EQ(manifest["repos"], nlohmann::json::array());
  EXPECT_EQ(tree_of(dir.file("export")), (std::vector<std::string>{"manifest.json", "ops.jsonl", "repos"}));
}

// A row records the branch HEAD names as git resolves it: through symbolic
// refs (a `master` kept as an alias of `main` records main), nothing for a
// detached HEAD, and a chain longer than git follows refuses the export.
TEST(ExportNode, EachRowRecordsTheBranchHeadNames) {
  ScratchDir dir;
  const std::string root = make_root(dir.file("root"), SignedLog());
  testing::GitWork work(dir.file("work"));
  const std::string c1 = work.commit("one");
  const std::string plain = root + "/plain.git", alias = root + "/alias.git", detached = root + "/detached.git";
  for (const std::string& repo : {plain, alias, detached}) {
    testing::make_bare_repo(repo);
    work.push(repo, {c1 + ":refs/heads/main", c1 + ":refs/heads/master"});
  }
  testing::git({"symbolic-ref", "HEAD", "refs/heads/main"}, plain);
  testing::git({"symbolic-ref", "refs/heads/master", "refs/heads/main"}, alias);
  testing::git({"symbolic-ref", "HEAD", "refs/heads/master"}, alias);
  testing::git({"update-ref", "--no-deref", "HEAD", c1}, detached);
  Result<ExportSummary, std::string> r = export_node(root, dir.file("export"));
  ASSERT_TRUE(r.ok()) << r.error();
  const nlohmann::json manifest = nlohmann::json::parse(read_file(dir.file("export/manifest.json")));
  std::map<std::string, nlohmann::json> heads;
  for (const nlohmann::json& row : manifest["repos"]) heads[row["name"]] = row["head"];
  EXPECT_EQ(heads, (std::map<std::string, nlohmann::json>{
                       {"alias.git", "refs/heads/main"}, {"detached.git", nullptr}, {"plain.git", "refs/heads/main"}}));

  // Git reads five names from HEAD on: HEAD -> a -> b -> c -> d ends at the
  // branch d; one more symbolic ref is more than git resolves.
  auto chain = [&](const std::string& repo, const std::vector<std::string>& names) {
    testing::make_bare_repo(repo);
    work.push(repo, {c1 + ":refs/heads/" + names.back()});
    testing::git({"symbolic-ref", "HEAD", "refs/heads/" + names.front()}, repo);
    for (size_t i = 0; i + 1 < names.size(); ++i)
      testing::git({"symbolic-ref", "refs/heads/" + names[i], "refs/heads/" + names[i + 1]}, repo);
  };
  const std::string deep_root = make_root(dir.file("deep"), SignedLog());
  chain(deep_root + "/deep.git", {"a", "b", "c", "d"});
  Result<ExportSummary, std::string> deep = export_node(deep_root, dir.file("export-deep"));
  ASSERT_TRUE(deep.ok()) << deep.error();
  EXPECT_EQ(nlohmann::json::parse(read_file(dir.file("export-deep/manifest.json")))["repos"][0]["head"],
            "refs/heads/d");
  const std::string deeper_root = make_root(dir.file("deeper"), SignedLog());
  chain(deeper_root + "/deeper.git", {"a", "b", "c", "d", "e"});
  Result<ExportSummary, std::string> refused = export_node(deeper_root, dir.file("export-2"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "deeper.git: HEAD leads through 5 symbolic refs, more than git follows; point it at a branch "
            "(git symbolic-ref HEAD refs/heads/<branch>) and export again");
  EXPECT_FALSE(fs::exists(dir.file("export-2")));
}

TEST(ExportNode, RepositoriesWithoutRefsAndRefsWithoutRepositories) {
  ScratchDir dir;
  testing::make_bare_repo(dir.file("root/x/y/empty.git"));
  testing::git({"symbolic-ref", "HEAD", "refs/heads/main"}, dir.file("root/x/y/empty.git"));
  SignedLog quiet;
  quiet.append_payload("{\"format_version\":1,\"kind\":{\"DeleteWorkspace\":{\"workspace\":\"w\"}}}");
  make_root(dir.file("root"), quiet);
  Result<ExportSummary, std::string> r = export_node(dir.file("root"), dir.file("export"));
  ASSERT_TRUE(r.ok()) << r.error();
  // No bundle, but the bundle's parent directory was made before git was asked.
  EXPECT_EQ(tree_of(dir.file("export")),
            (std::vector<std::string>{"manifest.json", "ops.jsonl", "repos", "repos/x", "repos/x/y"}));
  EXPECT_EQ(nlohmann::json::parse(read_file(dir.file("export/manifest.json")))["repos"].dump(),
            R"([{"bundle":null,"head":"refs/heads/main","name":"x/y/empty.git","refs":0}])");

  struct Case {
    const char* name;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"a repository without refs that the log names", "x/y/empty.git:refs/heads/main",
       "the log names 1 refs for x/y/empty.git, which the export carries no bundle for"},
      {"a repository that is not on disk", "gone.git:refs/heads/main",
       "the log names 1 refs for gone.git, which the manifest does not list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedLog log;
    log.set_ref(c.key, std::string(40, 'a'));
    make_root(dir.file("root"), log);
    r = export_node(dir.file("root"), dir.file("out/export"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(dir.file("out")));  // the export and the parent it made are gone
  }
}

// A failure anywhere after the directory was begun leaves nothing at the
// export's path, no staging sibling and no parent the export made.
TEST(ExportNode, InjectedFailuresLeaveNothingBehind) {
  ScratchDir dir;
  const SampleNode node = testing::shared_sample_node().copy_into(dir.path());
  const std::string exp = dir.file("out/export");
  struct Case {
    const char* name;
    std::function<void(FaultFileSystem&)> arm;
    std::string error;
  };
  const Case cases[] = {
      {"the log copy's write", [](FaultFileSystem& f) { f.fail(FsOp::Write, 1, EIO); },
       "copy " + node.root + "/.orvel/ops.jsonl to " + exp + "/ops.jsonl: Input/output error (os error 5)"},
      {"the fingerprint's open", [](FaultFileSystem& f) { f.fail(FsOp::Open, 2, ENOSPC, "node.fingerprint"); },
       "copy " + node.root + "/.orvel/node.fingerprint to " + exp +
           "/node.fingerprint: No space left on device (os error 28)"},
      {"the manifest's creation", [](FaultFileSystem& f) { f.fail(FsOp::Open, 1, EIO, "manifest.json"); },
       "write manifest: Input/output error (os error 5)"},
      {"the rename into place", [](FaultFileSystem& f) { f.fail(FsOp::Rename, 1, EIO); },
       "create \"" + exp + "\": Input/output error (os error 5)"},
      {"the staging directory", [](FaultFileSystem& f) { f.fail(FsOp::Mkdir, 1, EACCES, ".export-"); },
       "create \"" + exp + "\": Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem faults;
    c.arm(faults);
    ExportOptions options;
    options.fs = &faults;
    Result<ExportSummary, std::string> r = export_node(node.root, exp, options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"root"}));
  }
  ASSERT_TRUE(export_node(node.root, exp).ok());  // and the same export then succeeds
}

// The directory is begun before the log is read, but its failure is reported
// after the log's own.
TEST(ExportNode, ALogFailureIsReportedBeforeADirectoryFailure) {
  ScratchDir dir;
  SignedLog log;
  log.append_payload("{\"format_version\":1,\"kind\":{\"DeleteWorkspace\":{\"workspace\":\"w\"}}}");
  make_root(dir.file("root"), log);
  write_file(dir.file("file"), "");
  Result<ExportSummary, std::string> r = export_node(dir.file("root"), dir.file("file/export"));
  EXPECT_EQ(r.error(), "create \"" + dir.file("file/export") + "\": File exists (os error 17)");
  write_file(dir.file("root/.orvel/ops.jsonl"), log.bytes() + "{");
  r = export_node(dir.file("root"), dir.file("file/export"));
  EXPECT_EQ(r.error(), dir.file("root/.orvel/ops.jsonl") +
                           ": op log has an unterminated 1-byte tail; an export needs a complete record boundary");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"file", "root"}));
}

TEST(ExportNode, ProgressLinesForRecordsAndRepositories) {
  ScratchDir dir;
  const SampleNode node = testing::shared_sample_node().copy_into(dir.path());
  std::ostringstream out;
  ProgressReporter progress(out, "export", {}, ProgressSettings{std::chrono::milliseconds(0), 2});
  ExportOptions options;
  options.progress = &progress;
  ASSERT_TRUE(export_node(node.root, dir.file("export"), options).ok());
  EXPECT_EQ(out.str(),
            "export: 2 log records scanned\n"
            "export: 4 log records scanned\n"
            "export: 4 log records scanned\n"
            "export: 1 of 3 repositories bundled\n"
            "export: 2 of 3 repositories bundled\n"
            "export: 3 of 3 repositories bundled\n");
}

// The export's own check takes the verdict of the first scan only for the
// very bytes that scan read.
TEST(VerifyExport, KnownLogVerdictIsTakenOnlyForIdenticalBytes) {
  ScratchDir dir;
  const SampleNode node = testing::shared_sample_node().copy_into(dir.path());
  ASSERT_TRUE(export_node(node.root, dir.file("export")).ok());
  VerifiedLog first;
  VerifyExportOptions options;
  options.verified_log = &first;
  ASSERT_TRUE(verify_export(dir.file("export"), options).ok());
  EXPECT_EQ(first.content.bytes, node.log.bytes().size());

  VerifiedLog altered = first;
  altered.refs["acme/site.git"]["refs/heads/main"] = node.c1;  // a verdict the bytes do not support
  VerifyExportOptions reuse;
  reuse.known_log = &altered;
  EXPECT_EQ(verify_export(dir.file("export"), reuse).error(),
            "acme/site.git: the log has refs/heads/main at " + node.c1 + ", the bundle has it at " + node.c2);
  altered.content.digest[0] ^= 1;  // other bytes: the log is scanned again
  EXPECT_TRUE(verify_export(dir.file("export"), reuse).ok());
}

TEST(ImportExport, AFailureHalfwayLeavesTheRootAsItWas) {
  ScratchDir dir;
  const SampleNode node = testing::shared_sample_node().copy_into(dir.path());
  const std::string exp = dir.file("export");
  ASSERT_TRUE(export_node(node.root, exp).ok());
  const std::string target = dir.file("target");
  fs::create_directories(target + "/.orvel");
  write_file(target + "/.orvel/node.fingerprint", "old\n");
  const auto before = tree_of(target);

  FaultFileSystem faults;
  // While the built repositories move into the root, after the first of them.
  faults.fail(FsOp::Mkdir, 1, ENOSPC, target + "/infra");
  ImportOptions options;
  options.fs = &faults;
  Result<ExportSummary, std::string> r = import_export(exp, target, options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "create \"" + target + "/infra/core\": No space left on device (os error 28)");
  EXPECT_EQ(tree_of(target), before);
  EXPECT_EQ(read_file(target + "/.orvel/node.fingerprint"), "old\n");

  // Into a root that did not exist: nothing at all remains.
  FaultFileSystem again;
  again.fail(FsOp::Open, 1, EIO, "tools.git/HEAD");  // the last sync before the root is renamed into place
  options.fs = &again;
  ASSERT_FALSE(import_export(exp, dir.file("fresh/root"), options).ok());
  EXPECT_FALSE(fs::exists(dir.file("fresh")));

  // A clean import into the same roots then succeeds.
  EXPECT_TRUE(import_export(exp, target).ok());
  EXPECT_EQ(read_file(target + "/.orvel/ops.jsonl"), node.log.bytes());
}

}  // namespace
}  // namespace orvel
