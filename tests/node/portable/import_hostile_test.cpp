// Exports that passed through other hands, as the built orvel-node meets them
// in --verify-export and --import: files that are not what they claim to be,
// entries git would read in place of a bundle, refs the log never names, and
// imports killed part way.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/portable/export_files.h"
#include "node/portable/import_export.h"
#include "node/portable/import_staging.h"
#include "node/repos/repo_scan.h"
#include "portable_fixture.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using testing::GitWork;
using testing::NodeRun;
using testing::SampleNode;
using testing::ScratchDir;
using testing::ServingNode;
using testing::git;
using testing::make_bare_repo;
using testing::read_file;
using testing::refs_of;
using testing::run_node_binary;
using testing::without_progress;
using testing::write_file;

namespace fs = std::filesystem;

// The refs a served repository advertises, as "oid ref" lines.
Result<std::string, std::string> served_refs(uint16_t port, const std::string& repo) {
  return run_export_git({"ls-remote", "--refs", "http://127.0.0.1:" + std::to_string(port) + "/" + repo}, ".");
}

void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

void make_sparse(const std::string& path, uint64_t size) {
  fs::remove(path);
  write_file(path, "");
  fs::resize_file(path, size);
}

void edit_manifest(const std::string& dir, const std::function<void(nlohmann::json&)>& edit) {
  nlohmann::json m = nlohmann::json::parse(read_file(dir + "/manifest.json"));
  edit(m);
  write_file(dir + "/manifest.json", m.dump(2) + "\n");
}

// The names in the directory that an import in progress or a killed one left ("." first).
std::vector<std::string> hidden_names(const ScratchDir& dir) {
  std::vector<std::string> out;
  for (const std::string& n : dir.names())
    if (n.starts_with(".")) out.push_back(n);
  return out;
}

dev_t device_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_dev;
}

class ImportHostile : public ::testing::Test {
 protected:
  ScratchDir scratch;
  SampleNode node = testing::shared_sample_node().copy_into(scratch.path());
  std::string exp = scratch.file("export");

  void SetUp() override {
    NodeRun r = run_node_binary({"--export", node.root, exp});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The refs the log names for the sample's repositories, as refs_of lists them.
  std::string logged_site_refs() const { return node.c2 + " refs/heads/main\n" + node.t1 + " refs/heads/topic"; }
  std::string logged_tools_refs() const { return node.x1 + " refs/heads/main"; }

  std::string summary(uint64_t bundles, uint64_t ahead) const {
    return "4 records through " + node.log.head_text() + ", " + std::to_string(bundles) + " bundles, 3 refs matched" +
           (ahead ? ", " + std::to_string(ahead) + " ahead of the log" : "");
  }

  // A root the import made holds the sample's log, files and exactly the log's refs.
  void expect_imported(const std::string& root) {
    EXPECT_EQ(read_file(root + "/.orvel/ops.jsonl"), node.log.bytes());
    EXPECT_EQ(read_file(root + "/.orvel/node.fingerprint"), read_file(exp + "/node.fingerprint"));
    EXPECT_EQ(refs_of(root + "/acme/site.git"), logged_site_refs());
    EXPECT_EQ(refs_of(root + "/infra/core/tools.git"), logged_tools_refs());
    EXPECT_EQ(refs_of(root + "/empty.git"), "");
  }
};

// Every kind of entry that is not the plain file the layout names, at every
// file an export holds, and entries git would take for the bundle: both
// commands refuse them promptly, and the import makes nothing.
TEST_F(ImportHostile, EntriesThatAreNotWhatTheLayoutNamesAreRefused) {
  // A repository of unrelated history that git would clone in place of the bundle.
  const std::string other = scratch.file("other.git");
  make_bare_repo(other);
  GitWork stranger(scratch.file("stranger"));
  stranger.push(other, {stranger.commit("unrelated") + ":refs/heads/main"});

  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> damage;
    std::string message;  // {dir} stands for the damaged directory; without a final newline a prefix
  };
  std::vector<Case> cases = {
      {"a repository beside the bundle",
       [&](const std::string& d) {
         fs::copy(other, d + "/repos/acme/site.git.bundle.git", fs::copy_options::recursive);
       },
       "{dir}/repos/acme/site.git.bundle.git/"},
      {"a gitdir file beside the bundle",
       [&](const std::string& d) { write_file(d + "/repos/acme/site.git.bundle.git", "gitdir: " + other + "\n"); },
       "{dir}/repos/acme/site.git.bundle.git is not part of this export: repos/ holds only the bundles its manifest "
       "names; export the node again\n"},
      {"a directory of repos/ as a symbolic link",
       [&](const std::string& d) {
         fs::rename(d + "/repos/acme", d + "/acme-elsewhere");
         fs::create_directory_symlink(d + "/acme-elsewhere", d + "/repos/acme");
       },
       "{dir}/repos/acme is a symbolic link, not a directory: an export holds only plain files and directories; "
       "export the node again\n"},
      {"a bundle header naming a ref twice",
       [&](const std::string& d) {
         const std::string path = d + "/repos/acme/site.git.bundle";
         std::string bytes = read_file(path);
         const size_t first = bytes.find('\n') + 1;
         const std::string line = bytes.substr(first, bytes.find('\n', first) + 1 - first);
         bytes.insert(first, line);
         write_file(path, bytes);
       },
       "acme/site.git: the bundle lists refs/heads/main twice, which git cannot restore\n"},
      {"a name --create refuses",
       [&](const std::string& d) {
         edit_manifest(d, [](nlohmann::json& m) { m["repos"].push_back({{"bundle", nullptr}, {"name", ".orvel/inner.git"}}); });
       },
       "manifest names `.orvel/inner.git`, which is not a repository path\n"},
      {"a name git could read as an option",
       [&](const std::string& d) {
         edit_manifest(d, [](nlohmann::json& m) {
           m["repos"].push_back({{"bundle", nullptr}, {"name", "-o/--upload-pack=x.git"}});
         });
       },
       "manifest names `-o/--upload-pack=x.git`, which is not a repository path\n"},
  };
  const std::string tail = ", not a regular file: an export holds only plain files and directories; export the node again\n";
  for (const std::string file :
       {"manifest.json", "ops.jsonl", "node.fingerprint", "refs.snapshot", "repos/acme/site.git.bundle"}) {
    cases.push_back({file + " as a FIFO",
                     [file](const std::string& d) {
                       fs::remove(d + "/" + file);
                       make_fifo(d + "/" + file);
                     },
                     "{dir}/" + file + " is a FIFO" + tail});
    cases.push_back({file + " as a link to /dev/zero",
                     [file](const std::string& d) {
                       fs::remove(d + "/" + file);
                       fs::create_symlink("/dev/zero", d + "/" + file);
                     },
                     "{dir}/" + file + " is a symbolic link" + tail});
  }
  for (const auto& [file, bound] : {std::pair<std::string, uint64_t>{"manifest.json", kManifestMaxBytes},
                                    {"node.fingerprint", kFingerprintMaxBytes},
                                    {"refs.snapshot", kRefSnapshotMaxBytes}}) {
    cases.push_back({file + " one byte over its bound",
                     [file, bound](const std::string& d) { make_sparse(d + "/" + file, bound + 1); },
                     "{dir}/" + file + " is " + std::to_string(bound + 1) + " bytes, more than the " +
                         std::to_string(bound) + " bytes an export allows for it; export the node again\n"});
  }

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = scratch.file("damaged-" + std::to_string(++n));
    fs::copy(exp, dir, fs::copy_options::recursive);
    c.damage(dir);
    std::string message = c.message;
    if (size_t at = message.find("{dir}"); at != std::string::npos) message.replace(at, 5, dir);

    const auto began = std::chrono::steady_clock::now();
    NodeRun verified = run_node_binary({"--verify-export", dir});
    EXPECT_EQ(verified.status, 1);
    EXPECT_TRUE(without_progress(verified.err).starts_with("orvel-node: " + message)) << verified.err;

    const std::string fresh = scratch.file("fresh-" + std::to_string(n));
    NodeRun imported = run_node_binary({"--import", dir, fresh});
    EXPECT_EQ(imported.status, 1);
    EXPECT_TRUE(without_progress(imported.err).starts_with("orvel-node: " + message)) << imported.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(hidden_names(scratch), std::vector<std::string>{});
  }
}

// The imported root holds the refs the log names and no others: a ref slipped
// into a bundle, a bundle for a repository the log holds empty, and refs git
// had beside the log are left out, and the import says so.
TEST_F(ImportHostile, RefsTheLogNeverNamesAreNotImported) {
  const std::string work_dir = scratch.file("intruder");
  GitWork intruder(work_dir);
  const std::string backdoor = intruder.commit("backdoor");
  const std::string planted = scratch.file("planted.git");
  make_bare_repo(planted);
  git({"push", "--quiet", "--", planted, node.c2 + ":refs/heads/main", node.t1 + ":refs/heads/topic",
       node.c1 + ":refs/tags/v1"},
      node.work_dir);
  intruder.push(planted, {backdoor + ":refs/heads/backdoor"});
  git({"bundle", "create", "--", exp + "/repos/acme/site.git.bundle", "--all"}, planted);
  git({"bundle", "create", "--", exp + "/repos/ghost.git.bundle", "refs/heads/backdoor"}, planted);
  edit_manifest(exp, [](nlohmann::json& m) {
    m["repos"].push_back({{"bundle", "repos/ghost.git.bundle"}, {"name", "ghost.git"}, {"refs", 0}});
  });

  NodeRun verified = run_node_binary({"--verify-export", exp});
  ASSERT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(without_progress(verified.err), "verified " + exp + ": " + summary(3, 3) + "\n");

  const std::string fresh = scratch.file("fresh");
  NodeRun imported = run_node_binary({"--import", exp, fresh});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.err.find("import: acme/site.git: left out 2 refs the log does not name (refs/heads/backdoor, "
                              "...)\n"),
            std::string::npos)
      << imported.err;
  EXPECT_NE(imported.err.find("import: ghost.git: left out 1 refs the log does not name (refs/heads/backdoor)\n"),
            std::string::npos)
      << imported.err;
  expect_imported(fresh);
  EXPECT_EQ(refs_of(fresh + "/ghost.git"), "");
  // Nothing the log does not name is reachable from a ref.
  EXPECT_EQ(git({"rev-list", "--all"}, fresh + "/acme/site.git").find(backdoor), std::string::npos);
}

// A kill at each step of an import into a fresh root leaves no root and
// nothing a node would adopt; a start there is refused, and a retry then
// imports it whole.
TEST_F(ImportHostile, AKilledImportIntoAFreshRootLeavesNothingAndARetryWorks) {
  int n = 0;
  for (const char* step : {"import-verified", "import-restored", "import-built"}) {
    SCOPED_TRACE(step);
    const std::string fresh = scratch.file("fresh-" + std::to_string(++n));
    NodeRun killed = run_node_binary({"--import", exp, fresh}, ".", {std::string("ORVEL_CRASH_POINT=") + step});
    EXPECT_EQ(killed.status, -1) << killed.err;
    EXPECT_FALSE(fs::exists(fresh));
    {
      // A start on the new root's path is refused rather than make an empty
      // node there, which would stop the import run again.
      ServingNode refused({fresh, "0"}, scratch.path());
      EXPECT_EQ(refused.port(), 0);
      EXPECT_EQ(refused.wait_exit(std::chrono::seconds(30)), 1) << refused.err();
      EXPECT_NE(refused.err().find("an import into " + fresh + " was cut off before it moved anything into place"),
                std::string::npos)
          << refused.err();
      EXPECT_FALSE(fs::exists(fresh));
    }
    NodeRun retried = run_node_binary({"--import", exp, fresh});
    ASSERT_EQ(retried.status, 0) << retried.err;
    expect_imported(fresh);
    EXPECT_EQ(hidden_names(scratch), std::vector<std::string>{});  // the killed one's staging is gone
  }
  // Killed once the root is in place: the import is complete, and a retry says so.
  const std::string fresh = scratch.file("fresh-placed");
  NodeRun killed = run_node_binary({"--import", exp, fresh}, ".", {"ORVEL_CRASH_POINT=import-placed"});
  EXPECT_EQ(killed.status, -1);
  expect_imported(fresh);
  NodeRun retried = run_node_binary({"--import", exp, fresh});
  EXPECT_EQ(retried.status, 1);
  EXPECT_EQ(without_progress(retried.err), "orvel-node: " + fresh +
                                               "/.orvel already holds a log: import into a fresh root, or move the "
                                               "existing log aside first, because nothing here overwrites one\n");
}

// Two imports racing into one new root: one places it whole, the other is
// refused (at once, while the first runs, or at the end) and leaves nothing behind.
TEST_F(ImportHostile, TwoImportsIntoOneNewRootMakeOneRoot) {
  const std::string fresh = scratch.file("fresh");
  NodeRun runs[2];
  std::thread second([&] { runs[1] = run_node_binary({"--import", exp, fresh}); });
  runs[0] = run_node_binary({"--import", exp, fresh});
  second.join();
  const int winner = runs[0].status == 0 ? 0 : 1;
  EXPECT_EQ(runs[winner].status, 0) << runs[winner].err;
  EXPECT_EQ(runs[1 - winner].status, 1);
  // Refused where it met the winner's root: at the rename, or before it when the root was already there.
  const std::string refused = without_progress(runs[1 - winner].err);
  EXPECT_TRUE(refused == "orvel-node: " + fresh + " already exists: import into a fresh root\n" ||
              (refused.starts_with("orvel-node: ") && refused.ends_with(": another import into " + fresh + " is running\n")) ||
              refused == "orvel-node: " + fresh +
                             "/.orvel already holds a log: import into a fresh root, or move the existing log aside "
                             "first, because nothing here overwrites one\n")
      << refused;
  expect_imported(fresh);
  EXPECT_EQ(hidden_names(scratch), std::vector<std::string>{});
}

// Into a root that already holds the operator's files: a kill before the log
// is in place leaves no log, and a node refuses the root whatever step the
// kill hit (it would otherwise make a log that stops the import); the retry
// then removes what the killed import left, or moves the rest of it into
// place, and the root ends whole.
TEST_F(ImportHostile, AKilledImportIntoAPreparedRootIsRefusedByAStartAndDoneByTheRetry) {
  struct Case {
    const char* step;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"import-verified", "was cut off before it moved anything into place; run the same --import again, which "
                          "removes what it left and then imports whole\n"},
      {"import-restored", "was cut off before it moved anything into place; run the same --import again, which "
                          "removes what it left and then imports whole\n"},
      {"import-built", "was cut off before it moved anything into place; run the same --import again, which "
                       "removes what it left and then imports whole\n"},
      {"import-placing", "was cut off while it moved repositories into place; run the same --import again, which "
                         "moves the rest into place\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string root = scratch.file("prepared-" + std::to_string(++n));
    fs::create_directories(root + "/.orvel");
    write_file(root + "/.orvel/node.key", "key");
    write_file(root + "/.orvel/node.fingerprint", "old\n");
    make_bare_repo(root + "/unrelated.git");

    NodeRun killed = run_node_binary({"--import", exp, root}, ".", {std::string("ORVEL_CRASH_POINT=") + c.step});
    EXPECT_EQ(killed.status, -1) << killed.err;
    EXPECT_FALSE(fs::exists(root + "/.orvel/ops.jsonl"));
    if (std::string_view(c.step) != "import-placing") {
      Result<RepoScan, std::string> adopted = scan_repos(root);
      ASSERT_TRUE(adopted.ok());
      EXPECT_EQ(adopted->repos, std::vector<std::string>{"unrelated.git"});
      EXPECT_EQ(read_file(root + "/.orvel/node.fingerprint"), "old\n");
    }

    const auto before = testing::tree_of(root);
    ServingNode refused({root, "0"}, scratch.path());  // git-only: it adopts whatever is under the root
    EXPECT_EQ(refused.port(), 0);
    EXPECT_EQ(refused.wait_exit(std::chrono::seconds(30)), 1) << refused.err();
    EXPECT_NE(refused.err().find("an import into " + root + " " + c.refusal), std::string::npos) << refused.err();
    EXPECT_EQ(testing::tree_of(root), before);  // the refusal made nothing

    NodeRun retried = run_node_binary({"--import", exp, root});
    ASSERT_EQ(retried.status, 0) << retried.err;
    expect_imported(root);
    EXPECT_EQ(read_file(root + "/.orvel/node.key"), "key");
    EXPECT_TRUE(fs::exists(root + "/unrelated.git/HEAD"));
    std::vector<std::string> orvel_names;
    for (const auto& e : fs::directory_iterator(root + "/.orvel")) orvel_names.push_back(e.path().filename());
    std::sort(orvel_names.begin(), orvel_names.end());
    EXPECT_EQ(orvel_names, (std::vector<std::string>{"node.fingerprint", "node.key", "ops.jsonl", "refs.snapshot"}));
  }
}

// What the operator does next: the node key back in place, a node started on
// the imported root serves the refs of the source's log, with nothing to
// reconcile.
TEST_F(ImportHostile, TheImportedRootServesTheLogsRefs) {
  const NodeKeyPair key = node_signing_key(std::string(32, '\x01'));
  write_file(node.root + "/.orvel/node.fingerprint", key.key_id() + "\n");
  const std::string pinned = scratch.file("pinned-export");
  NodeRun exported = run_node_binary({"--export", node.root, pinned});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string fresh = scratch.file("fresh");
  NodeRun imported = run_node_binary({"--import", pinned, fresh});
  ASSERT_EQ(imported.status, 0) << imported.err;

  write_file(fresh + "/.orvel/node.key", std::string(32, '\x01'));
  ::chmod((fresh + "/.orvel/node.key").c_str(), 0600);
  const NodeKeyPair author = node_signing_key(std::string(32, '\x07'));
  write_file(scratch.file("keys"), "ops/agent " + hex_lower(author.public_key()) + "\n");
  ServingNode served({fresh, "0", "--keys-file", scratch.file("keys")}, scratch.path());
  ASSERT_NE(served.port(), 0) << served.err();
  EXPECT_NE(served.err().find("adopted 3 repositories already on disk\n"), std::string::npos) << served.err();
  EXPECT_EQ(served.err().find("UNRECONCILED"), std::string::npos) << served.err();
  Result<std::string, std::string> site = served_refs(served.port(), "acme/site.git");
  ASSERT_TRUE(site.ok()) << site.error();
  EXPECT_EQ(*site, node.c2 + "\trefs/heads/main\n" + node.t1 + "\trefs/heads/topic\n");
  Result<std::string, std::string> tools = served_refs(served.port(), "infra/core/tools.git");
  ASSERT_TRUE(tools.ok()) << tools.error();
  EXPECT_EQ(*tools, node.x1 + "\trefs/heads/main\n");
}

// A root that a running node holds is not written.
TEST_F(ImportHostile, ARootARunningNodeHoldsIsRefused) {
  const std::string root = scratch.file("served");
  fs::create_directories(root + "/.orvel");
  write_file(root + "/.orvel/wdlock", std::to_string(::getpid()));  // this test process: alive
  make_bare_repo(root + "/unrelated.git");
  const auto before = testing::tree_of(root);
  NodeRun r = run_node_binary({"--import", exp, root});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err), "orvel-node: " + root +
                                         "/.orvel is in use by another running orvel-node; two writers on one op log "
                                         "would fork the chain\n");
  EXPECT_EQ(testing::tree_of(root), before);
  EXPECT_EQ(read_file(root + "/.orvel/wdlock"), std::to_string(::getpid()));
}

// A new, empty volume is the natural place to restore onto: the root is built
// on the volume itself and its entries are moved into the mount point, which
// stays where it is with its own mode.
TEST_F(ImportHostile, AnEmptyMountPointIsImportedIntoOnItsOwnFileSystem) {
  const std::string volume = scratch.file("volume");
  testing::TmpfsMount mount(volume);
  if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << mount.error() << ")";
  NodeRun r = run_node_binary({"--import", exp, volume});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_imported(volume);
  EXPECT_NE(device_of(volume), device_of(scratch.path()));
  for (const char* inside : {"/.orvel/ops.jsonl", "/acme/site.git/HEAD", "/infra/core/tools.git/HEAD"})
    EXPECT_EQ(device_of(volume + inside), device_of(volume)) << inside;
  struct stat st {};
  ASSERT_EQ(::stat(volume.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(hidden_names(scratch), std::vector<std::string>{});
  for (const auto& e : fs::directory_iterator(volume))
    EXPECT_FALSE(e.path().filename().string().starts_with(".orvel-import-")) << e.path();
}

// A read-only volume, as the root itself or as the place of a new one.
TEST_F(ImportHostile, AReadOnlyMountPointIsRefusedAsReadOnly) {
  const std::string volume = scratch.file("volume");
  testing::TmpfsMount mount(volume, MS_RDONLY);
  if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << mount.error() << ")";
  for (const std::string& root : {volume, volume + "/new"}) {
    NodeRun r = run_node_binary({"--import", exp, root});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(without_progress(r.err), "orvel-node: " + root +
                                           " is on a read-only file system: import into a root the node can write\n");
  }
  EXPECT_TRUE(fs::is_empty(volume));
  EXPECT_EQ(hidden_names(scratch), std::vector<std::string>{});
}

// Into an empty directory, a kill at each step leaves no log in it (killed
// between the moves, a node refuses it); the retry removes what the killed
// import left, or moves the rest into place, in the same directory.
TEST_F(ImportHostile, AKilledImportIntoAnEmptyDirectoryIsDoneByTheRetry) {
  int n = 0;
  for (const char* step : {"import-verified", "import-built", "import-placing"}) {
    SCOPED_TRACE(step);
    const std::string root = scratch.file("empty-" + std::to_string(++n));
    fs::create_directories(root);
    NodeRun killed = run_node_binary({"--import", exp, root}, ".", {std::string("ORVEL_CRASH_POINT=") + step});
    EXPECT_EQ(killed.status, -1) << killed.err;
    EXPECT_FALSE(fs::exists(root + "/.orvel/ops.jsonl"));
    if (std::string_view(step) == "import-placing") {
      std::optional<std::string> cut = import_cut_off_in(root);
      ASSERT_TRUE(cut);
      EXPECT_NE(cut->find("an import into " + root + " was cut off while it moved repositories into place"),
                std::string::npos)
          << *cut;
    }
    NodeRun retried = run_node_binary({"--import", exp, root});
    ASSERT_EQ(retried.status, 0) << retried.err;
    expect_imported(root);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".orvel", "acme", "empty.git", "infra"})) << retried.err;
  }
  EXPECT_EQ(hidden_names(scratch), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvel
