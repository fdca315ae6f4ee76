// --export, --verify-export and --import as an operator runs them: the built
// orvel-node on a root of real git repositories and a log of signed ops.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "portable_fixture.h"

namespace orvel {
namespace {

using testing::NodeRun;
using testing::SampleNode;
using testing::ScratchDir;
using testing::git;
using testing::make_bare_repo;
using testing::read_file;
using testing::refs_of;
using testing::run_node_binary;
using testing::tree_of;
using testing::without_progress;
using testing::write_file;

namespace fs = std::filesystem;

// Every file below a directory with its bytes, to show that a check changed nothing.
std::map<std::string, std::string> contents_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& rel : tree_of(dir))
    if (fs::is_regular_file(dir + "/" + rel)) out[rel] = read_file(dir + "/" + rel);
  return out;
}

class PortableCli : public ::testing::Test {
 protected:
  ScratchDir scratch;
  SampleNode node = testing::shared_sample_node().copy_into(scratch.path());
  std::string exp = scratch.file("export");

  std::string summary() const {
    return "4 records through " + node.log.head_text() + ", 2 bundles, 3 refs matched, 1 ahead of the log";
  }
  void export_once() {
    NodeRun r = run_node_binary({"--export", node.root, exp});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(PortableCli, ExportVerifyAndImportRebuildTheNode) {
  NodeRun exported = run_node_binary({"--export", node.root, exp});
  EXPECT_EQ(exported.status, 0);
  EXPECT_EQ(exported.out, "");
  EXPECT_EQ(without_progress(exported.err), "exported " + node.root + " to " + exp + ": " + summary() + "\n");

  // The layout: no key, lock or journal; bundles only for repositories with refs.
  EXPECT_EQ(tree_of(exp), (std::vector<std::string>{"manifest.json", "node.fingerprint", "ops.jsonl", "refs.snapshot",
                                                     "repos", "repos/acme", "repos/acme/site.git.bundle", "repos/infra",
                                                     "repos/infra/core", "repos/infra/core/tools.git.bundle"}));
  EXPECT_EQ(scratch.names(), (std::vector<std::string>{"export", "root"}));  // no staging left beside it
  EXPECT_EQ(read_file(exp + "/ops.jsonl"), node.log.bytes());
  EXPECT_EQ(read_file(exp + "/node.fingerprint"), read_file(node.root + "/.orvel/node.fingerprint"));
  EXPECT_EQ(read_file(exp + "/refs.snapshot"), read_file(node.root + "/.orvel/refs.snapshot"));
  EXPECT_EQ(read_file(exp + "/manifest.json"),
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"head\": \"" + node.log.head_text() + "\",\n"
            "  \"log_format_version\": 1,\n"
            "  \"policy_files\": \"not included: named by flags and stored outside the root\",\n"
            "  \"records\": 4,\n"
            "  \"repos\": [\n"
            "    {\n"
            "      \"bundle\": \"repos/acme/site.git.bundle\",\n"
            "      \"head\": \"refs/heads/main\",\n"
            "      \"name\": \"acme/site.git\",\n"
            "      \"refs\": 2\n"
            "    },\n"
            "    {\n"
            "      \"bundle\": null,\n"
            "      \"head\": \"refs/heads/trunk\",\n"
            "      \"name\": \"empty.git\",\n"
            "      \"refs\": 0\n"
            "    },\n"
            "    {\n"
            "      \"bundle\": \"repos/infra/core/tools.git.bundle\",\n"
            "      \"head\": \"refs/heads/main\",\n"
            "      \"name\": \"infra/core/tools.git\",\n"
            "      \"refs\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"secrets\": \"not included: see docs/runbook-restore.md\"\n"
            "}\n");

  NodeRun verified = run_node_binary({"--verify-export", exp});
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(without_progress(verified.err), "verified " + exp + ": " + summary() + "\n");

  const std::string fresh = scratch.file("fresh");
  NodeRun imported = run_node_binary({"--import", exp, fresh});
  EXPECT_EQ(imported.status, 0);
  EXPECT_EQ(imported.out, "");
  EXPECT_EQ(without_progress(imported.err), "imported " + exp + " into " + fresh + ": " + summary() +
                              "\nthe secrets a boot needs are not in an export: see docs/runbook-restore.md\n");

  // The imported root holds the same log and head, and the refs the log
  // names (the tag git held beside the log stays behind); no key and no remote.
  EXPECT_EQ(read_file(fresh + "/.orvel/ops.jsonl"), node.log.bytes());
  NodeRun original_log = run_node_binary({"--verify-log", node.root + "/.orvel/ops.jsonl"});
  NodeRun imported_log = run_node_binary({"--verify-log", fresh + "/.orvel/ops.jsonl"});
  EXPECT_EQ(imported_log.status, 0);
  EXPECT_EQ(imported_log.out + imported_log.err, original_log.out + original_log.err);
  EXPECT_NE((imported_log.out + imported_log.err).find(node.log.head_text()), std::string::npos);
  EXPECT_EQ(read_file(fresh + "/.orvel/node.fingerprint"), read_file(node.root + "/.orvel/node.fingerprint"));
  EXPECT_EQ(read_file(fresh + "/.orvel/refs.snapshot"), read_file(node.root + "/.orvel/refs.snapshot"));
  EXPECT_FALSE(fs::exists(fresh + "/.orvel/node.key"));
  EXPECT_EQ(refs_of(fresh + "/acme/site.git"), node.c2 + " refs/heads/main\n" + node.t1 + " refs/heads/topic");
  for (std::string name : {"acme/site.git", "infra/core/tools.git", "empty.git"}) {
    SCOPED_TRACE(name);
    if (name != "acme/site.git") {
      EXPECT_EQ(refs_of(fresh + "/" + name), refs_of(node.root + "/" + name));
    }
    EXPECT_EQ(git({"rev-parse", "--is-bare-repository"}, fresh + "/" + name), "true");
    EXPECT_EQ(git({"remote"}, fresh + "/" + name), "");
    // HEAD names the branch it named, an unborn one (empty.git's trunk) included.
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}, fresh + "/" + name), git({"symbolic-ref", "HEAD"}, node.root + "/" + name));
  }
  EXPECT_EQ(refs_of(fresh + "/empty.git"), "");

  // The imported root exports to the same log and refs.
  NodeRun again = run_node_binary({"--export", fresh, scratch.file("again")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(scratch.file("again") + "/manifest.json"), read_file(exp + "/manifest.json"));
}

TEST_F(PortableCli, RelativePathsAndPathsThatLookLikeOptionsWork) {
  NodeRun exported = run_node_binary({"--export", "root", "-exp"}, scratch.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(without_progress(exported.err), "exported root to -exp: " + summary() + "\n");
  NodeRun verified = run_node_binary({"--verify-export", "-exp"}, scratch.path());
  EXPECT_EQ(without_progress(verified.err), "verified -exp: " + summary() + "\n");
  NodeRun imported = run_node_binary({"--import", "-exp", "-fresh"}, scratch.path());
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(refs_of(scratch.file("-fresh/acme/site.git")), node.c2 + " refs/heads/main\n" + node.t1 + " refs/heads/topic");
  EXPECT_EQ(refs_of(scratch.file("-fresh/infra/core/tools.git")), refs_of(node.tools));
}

// Each kind of damage is reported by verify-export and refuses the import
// before anything is written; the export directory is left as it was.
TEST_F(PortableCli, DamagedExportsAreReportedAndRefused) {
  export_once();
  const std::string log_line0 = node.log.bytes().substr(0, node.log.bytes().find('\n'));
  std::string changed_line0 = log_line0;
  changed_line0.replace(changed_line0.find("ops/agent"), 9, "ops/agenx");
  const std::string changed_hash = digest_text(entry_hash(*decode_op_entry(changed_line0)));
  const std::string original_hash = digest_text(entry_hash(node.log.entries()[0]));

  // Bundles of the same repository in other states.
  const std::string other = scratch.file("other.git");
  make_bare_repo(other);
  git({"push", "--quiet", "--", other, node.c1 + ":refs/heads/main", node.t1 + ":refs/heads/topic"}, node.work_dir);
  git({"bundle", "create", "--", scratch.file("moved.bundle"), "--all"}, other);
  git({"update-ref", "-d", "refs/heads/topic"}, other);
  git({"update-ref", "refs/heads/main", node.c2}, other);
  git({"bundle", "create", "--", scratch.file("short.bundle"), "--all"}, other);

  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> damage;
    std::string message;  // {dir} stands for the damaged directory
  };
  const Case cases[] = {
      {"a changed log byte",
       [&](const std::string& d) {
         std::string bytes = read_file(d + "/ops.jsonl");
         bytes.replace(0, log_line0.size(), changed_line0);
         write_file(d + "/ops.jsonl", bytes);
       },
       "{dir}/ops.jsonl: op log refused at record 1: record 1 names parent " + original_hash +
           " but the record before it hashes to " + changed_hash},
      {"a cut log",
       [&](const std::string& d) {
         const std::string& bytes = node.log.bytes();
         write_file(d + "/ops.jsonl", bytes.substr(0, bytes.size() - 10));
       },
       "{dir}/ops.jsonl: op log has an unterminated " +
           std::to_string(node.log.bytes().size() - 10 - node.log.bytes().rfind('\n', node.log.bytes().size() - 2) - 1) +
           "-byte tail; an export needs a complete record boundary"},
      {"a missing bundle", [&](const std::string& d) { fs::remove(d + "/repos/infra/core/tools.git.bundle"); },
       "infra/core/tools.git: the manifest names a bundle that is not here"},
      {"a bundle with other heads",
       [&](const std::string& d) {
         fs::copy_file(scratch.file("moved.bundle"), d + "/repos/acme/site.git.bundle",
                       fs::copy_options::overwrite_existing);
       },
       "acme/site.git: the log has refs/heads/main at " + node.c2 + ", the bundle has it at " + node.c1},
      {"a bundle lacking a logged ref",
       [&](const std::string& d) {
         fs::copy_file(scratch.file("short.bundle"), d + "/repos/acme/site.git.bundle",
                       fs::copy_options::overwrite_existing);
       },
       "acme/site.git: the log names refs/heads/topic at " + node.t1 + ", the bundle does not carry it"},
      {"refs of a repository the manifest does not list",
       [&](const std::string& d) {
         nlohmann::json m = nlohmann::json::parse(read_file(d + "/manifest.json"));
         m["repos"].erase(0);
         write_file(d + "/manifest.json", m.dump(2) + "\n");
       },
       "the log names 2 refs for acme/site.git, which the manifest does not list"},
      {"a record count that disagrees",
       [&](const std::string& d) {
         nlohmann::json m = nlohmann::json::parse(read_file(d + "/manifest.json"));
         m["records"] = 5;
         write_file(d + "/manifest.json", m.dump(2) + "\n");
       },
       "manifest claims 5 records, the log verifies 4"},
      {"a secret file inside", [&](const std::string& d) { write_file(d + "/repos/acme/tls.pem", "key"); },
       "{dir}/repos/acme/tls.pem is a secret and an export must not carry one"},
      {"a head that leaves the refs",
       [&](const std::string& d) {
         nlohmann::json m = nlohmann::json::parse(read_file(d + "/manifest.json"));
         m["repos"][0]["head"] = "../../../etc/passwd";
         write_file(d + "/manifest.json", m.dump(2) + "\n");
       },
       "acme/site.git: the manifest's head `../../../etc/passwd` is not a ref name (a ref name holds no `..`); "
       "export the node again"},
      {"a head that is no text",
       [&](const std::string& d) {
         nlohmann::json m = nlohmann::json::parse(read_file(d + "/manifest.json"));
         m["repos"][2]["head"] = {{"ref", "refs/heads/main"}};
         write_file(d + "/manifest.json", m.dump(2) + "\n");
       },
       "infra/core/tools.git: the manifest's head is {\"ref\":\"refs/heads/main\"}, which is not a ref name; export "
       "the node again"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = scratch.file("damaged-" + std::to_string(++n));
    fs::copy(exp, dir, fs::copy_options::recursive);
    c.damage(dir);
    std::string message = c.message;
    if (size_t at = message.find("{dir}"); at != std::string::npos) message.replace(at, 5, dir);
    const auto before = contents_of(dir);

    NodeRun verified = run_node_binary({"--verify-export", dir});
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(without_progress(verified.err), "orvel-node: " + message + "\n");

    const std::string fresh = scratch.file("fresh-" + std::to_string(n));
    NodeRun imported = run_node_binary({"--import", dir, fresh});
    EXPECT_EQ(imported.status, 1);
    EXPECT_EQ(without_progress(imported.err), "orvel-node: " + message + "\n");
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(contents_of(dir), before);
  }
}

// An export of an earlier build records no head: it verifies and imports as
// it did then, each HEAD where git's clone or init put it.
TEST_F(PortableCli, AnExportWithoutHeadRecordsImportsAsBefore) {
  export_once();
  nlohmann::json m = nlohmann::json::parse(read_file(exp + "/manifest.json"));
  for (nlohmann::json& row : m["repos"]) row.erase("head");
  write_file(exp + "/manifest.json", m.dump(2) + "\n");

  NodeRun verified = run_node_binary({"--verify-export", exp});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(without_progress(verified.err), "verified " + exp + ": " + summary() + "\n");
  const std::string fresh = scratch.file("fresh");
  NodeRun imported = run_node_binary({"--import", exp, fresh});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(refs_of(fresh + "/acme/site.git"), node.c2 + " refs/heads/main\n" + node.t1 + " refs/heads/topic");
  EXPECT_EQ(refs_of(fresh + "/infra/core/tools.git"), refs_of(node.tools));
  // The repository without refs is git's own `init --bare`, HEAD and all.
  const std::string plain = scratch.file("plain.git");
  make_bare_repo(plain);
  EXPECT_EQ(git({"symbolic-ref", "HEAD"}, fresh + "/empty.git"), git({"symbolic-ref", "HEAD"}, plain));
}

TEST_F(PortableCli, ImportNeverReplacesAnExistingNode) {
  export_once();
  // A root that already holds a log, even with every repository new.
  const std::string with_log = scratch.file("with-log");
  fs::create_directories(with_log + "/.orvel");
  write_file(with_log + "/.orvel/ops.jsonl", "");
  NodeRun r = run_node_binary({"--import", exp, with_log});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err), "orvel-node: " + with_log +
                       "/.orvel already holds a log: import into a fresh root, or move the existing log aside "
                       "first, because nothing here overwrites one\n");
  EXPECT_EQ(tree_of(with_log), (std::vector<std::string>{".orvel", ".orvel/ops.jsonl"}));

  // One existing repository refuses the whole import before anything is written.
  const std::string with_repo = scratch.file("with-repo");
  make_bare_repo(with_repo + "/infra/core/tools.git");
  const auto before = tree_of(with_repo);
  r = run_node_binary({"--import", exp, with_repo});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err), "orvel-node: " + with_repo + "/infra/core/tools.git already exists: import into a fresh root\n");
  EXPECT_EQ(tree_of(with_repo), before);

  // A root whose .orvel holds other files but no log is accepted; its fingerprint
  // and snapshot are the export's afterwards, and other repositories stay.
  const std::string prepared = scratch.file("prepared");
  fs::create_directories(prepared + "/.orvel");
  write_file(prepared + "/.orvel/node.fingerprint", "old\n");
  write_file(prepared + "/.orvel/node.key", "key");
  make_bare_repo(prepared + "/unrelated.git");
  r = run_node_binary({"--import", exp, prepared});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(prepared + "/.orvel/node.fingerprint"), read_file(exp + "/node.fingerprint"));
  EXPECT_EQ(read_file(prepared + "/.orvel/node.key"), "key");
  EXPECT_TRUE(fs::exists(prepared + "/unrelated.git/HEAD"));
}

TEST_F(PortableCli, ExportRefusalsLeaveNothingBehind) {
  // No log: a node started without --keys-file.
  const std::string bare_root = scratch.file("git-only");
  make_bare_repo(bare_root + "/a.git");
  NodeRun r = run_node_binary({"--export", bare_root, exp});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err), "orvel-node: " + bare_root +
                       " holds no op log at .orvel/ops.jsonl; a node started without --keys-file runs no sequencer "
                       "and writes none\n");
  EXPECT_FALSE(fs::exists(exp));

  // An existing directory, even an empty one.
  fs::create_directory(exp);
  r = run_node_binary({"--export", node.root, exp});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err), "orvel-node: " + exp + " already exists; an export writes a new directory rather than into one\n");
  EXPECT_TRUE(fs::is_empty(exp));
  fs::remove(exp);

  // A live log ending in a fragment: refused with its size, the log untouched.
  const std::string live = node.root + "/.orvel/ops.jsonl";
  write_file(live, node.log.bytes() + "{\"format_version\":1,");
  r = run_node_binary({"--export", node.root, scratch.file("deep/er/export")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err), "orvel-node: " + live +
                       ": op log has an unterminated 20-byte tail; an export needs a complete record boundary\n");
  EXPECT_EQ(read_file(live), node.log.bytes() + "{\"format_version\":1,");
  EXPECT_FALSE(fs::exists(scratch.file("deep")));

  // The final check fails (the log names a ref git does not have there): the
  // directory that was written is removed, its parents too.
  write_file(live, node.log.bytes());
  git({"update-ref", "refs/heads/main", node.c1}, node.site);
  r = run_node_binary({"--export", node.root, scratch.file("deep/er/export")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err), "orvel-node: acme/site.git: the log has refs/heads/main at " + node.c2 +
                       ", the bundle has it at " + node.c1 + "\n");
  EXPECT_EQ(scratch.names(), (std::vector<std::string>{"git-only", "root"}));
}

// The names beside the exports that start with a dot.
std::vector<std::string> names_beside_exports(const ScratchDir& scratch) {
  std::vector<std::string> out;
  for (const std::string& name : scratch.names())
    if (name.starts_with(".")) out.push_back(name);
  return out;
}

// An export killed at each of its steps, run as pid 1 of a pid namespace as a
// container's entrypoint is (so the killed run and its rerun have one pid),
// leaves nothing that stops the same command: the rerun, as pid 1 again,
// clears what the killed run left, and writes a whole export at the path. The
// cut export itself is refused by --verify-export.
TEST_F(PortableCli, AKilledExportIsRunAgainToAWholeExportWhateverItsPid) {
  struct Step {
    const char* name;
    bool holds_path;  // the killed run left its empty placeholder at the path
  };
  const Step steps[] = {{"export-lock-made", false},       {"export-hold-made", false},
                        {"export-placeholder-made", true}, {"export-staging-made", true},
                        {"export-begun", true},            {"export-bundled", true},
                        {"export-verified", true}};
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string dest = scratch.file("export-" + std::to_string(++n));
    std::optional<NodeRun> killed =
        testing::run_node_as_pid_one({"--export", node.root, dest}, ".", {std::string("ORVEL_CRASH_POINT=") + step.name});
    if (!killed) GTEST_SKIP() << "this machine cannot start a pid namespace";
    EXPECT_NE(killed->status, 0) << killed->err;
    EXPECT_FALSE(killed->err.starts_with("exported")) << killed->err;
    const std::vector<std::string> left = names_beside_exports(scratch);
    ASSERT_FALSE(left.empty());
    for (const std::string& name : left) EXPECT_TRUE(name.starts_with(".export-" + std::to_string(n) + ".export-")) << name;
    if (!step.holds_path) {
      EXPECT_FALSE(fs::exists(dest));
    } else {
      EXPECT_TRUE(fs::is_empty(dest));
      NodeRun cut = run_node_binary({"--verify-export", dest});
      EXPECT_EQ(cut.status, 1);
      EXPECT_TRUE(without_progress(cut.err).starts_with("orvel-node: " + dest + ": no manifest.json (")) << cut.err;
    }

    std::optional<NodeRun> rerun = testing::run_node_as_pid_one({"--export", node.root, dest});
    ASSERT_TRUE(rerun);
    ASSERT_EQ(rerun->status, 0) << rerun->err;
    EXPECT_EQ(without_progress(rerun->err), "exported " + node.root + " to " + dest + ": " + summary() + "\n");
    NodeRun verified = run_node_binary({"--verify-export", dest});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(without_progress(verified.err), "verified " + dest + ": " + summary() + "\n");
    EXPECT_EQ(names_beside_exports(scratch), std::vector<std::string>{});
  }
}

// An export removes only what a marker proves an export's own and no running
// export holds: a user's directories of similar names, a marker that does not
// prove itself, and an operator's empty directory are left whole; the files
// of a running export stay until it has gone, and are then cleared.
TEST_F(PortableCli, AnExportRemovesOnlyWhatAKilledExportMarkedAsItsOwn) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::map<std::string, std::string> users = {
      {".export.export-4242/notes", "a user's file"},
      {".export.export-12a/notes", "a user's file"},
      {".export.export-" + token + "/notes", "beside a marker that does not prove itself"},
      {".other.export-14/notes", "a user's file"},
  };
  for (const auto& [rel, bytes] : users) {
    fs::create_directories(fs::path(scratch.file(rel)).parent_path());
    write_file(scratch.file(rel), bytes);
  }
  write_file(scratch.file(".export.export-13"), "a file, not a staging directory");
  write_file(scratch.file(".export.export-" + token + ".lock"), "not a marker\n");

  NodeRun r = run_node_binary({"--export", node.root, exp});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [rel, bytes] : users) EXPECT_EQ(read_file(scratch.file(rel)), bytes) << rel;
  EXPECT_EQ(read_file(scratch.file(".export.export-" + token + ".lock")), "not a marker\n");
  EXPECT_EQ(names_beside_exports(scratch).size(), 6u);

  // The operator's empty directory, with a look-alike of a staging directory beside it.
  const std::string d2 = scratch.file("d2");
  fs::create_directory(d2);
  fs::create_directory(scratch.file(".d2.export-7"));
  r = run_node_binary({"--export", node.root, d2});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err),
            "orvel-node: " + d2 + " already exists; an export writes a new directory rather than into one; " +
                scratch.file(".d2.export-7") +
                " may be what an export of an earlier build left when it was cut off: if so, remove it\n");
  EXPECT_TRUE(fs::is_empty(d2));
  EXPECT_TRUE(fs::is_directory(scratch.file(".d2.export-7")));

  // A running export's marker and staging directory: untouched while it holds
  // the lock, cleared by the next export to that path once it has gone.
  const std::string d3 = scratch.file("d3");
  const std::string marker = scratch.file(".d3.export-" + token + ".lock");
  const std::string staging = scratch.file(".d3.export-" + token);
  write_file(marker, "orvel-export " + token + "\n");
  fs::create_directory(staging);
  write_file(staging + "/ops.jsonl", "partial");
  int lock_fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  r = run_node_binary({"--export", node.root, d3});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(staging + "/ops.jsonl"), "partial");
  ::close(lock_fd);
  r = run_node_binary({"--export", node.root, d3});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err),
            "orvel-node: " + d3 + " already exists; an export writes a new directory rather than into one\n");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(run_node_binary({"--verify-export", d3}).status, 0);
}

// Two exports to one path started together: one writes and verifies it, the
// other is refused naming what stands in its way, and neither leaves a file
// beside it.
TEST_F(PortableCli, OfTwoExportsToOnePathOneFinishesAndTheOtherIsRefused) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::string dest = scratch.file("together-" + std::to_string(round));
    NodeRun runs[2];
    std::thread second([&] { runs[1] = run_node_binary({"--export", node.root, dest}); });
    runs[0] = run_node_binary({"--export", node.root, dest});
    second.join();
    const int winner = runs[0].status == 0 ? 0 : 1;
    ASSERT_EQ(runs[winner].status, 0) << runs[winner].err;
    const NodeRun& loser = runs[1 - winner];
    EXPECT_EQ(loser.status, 1);
    const std::string err = without_progress(loser.err);
    const std::string exists =
        "orvel-node: " + dest + " already exists; an export writes a new directory rather than into one\n";
    const std::string running = "orvel-node: " + dest + " is being written by another export, which holds " +
                                scratch.file(".together-" + std::to_string(round) + ".export-");
    EXPECT_TRUE(err == exists || (err.starts_with(running) &&
                                  err.ends_with(".lock; wait for it to end, or end it and run this again\n")))
        << err;
    EXPECT_EQ(run_node_binary({"--verify-export", dest}).status, 0);
    EXPECT_EQ(names_beside_exports(scratch), std::vector<std::string>{});
  }
}

// An export killed once its empty placeholder stood at the path; the operator
// then removes that directory and makes one of their own, which may get the
// same inode number back. The rerun leaves the operator's directory whole:
// only a directory whose birth time the marker recorded is the export's.
TEST_F(PortableCli, AnOperatorsDirectoryMadeAgainAtAKilledExportsPathIsLeftAlone) {
  struct Case {
    const char* label;
    bool keep_birth;  // the marker names the new directory's number with the old birth time
    bool marker_named;  // the refusal names the marker, which cannot prove the directory either way
  };
  const Case cases[] = {
      {"the same number, born earlier", true, false},
      {"the number alone, as the build before birth times recorded it", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dest = scratch.file("again-" + std::to_string(++n));
    NodeRun killed =
        run_node_binary({"--export", node.root, dest}, ".", {"ORVEL_CRASH_POINT=export-placeholder-made"});
    EXPECT_EQ(killed.status, -1) << killed.err;
    ASSERT_TRUE(fs::is_empty(dest));
    std::string marker;
    for (const std::string& name : scratch.names())
      if (name.starts_with(".again-" + std::to_string(n) + ".export-") && name.ends_with(".lock"))
        marker = scratch.file(name);
    ASSERT_FALSE(marker.empty());

    fs::remove(dest);
    fs::create_directory(dest);
    ::chmod(dest.c_str(), 0705);
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // The marker as it would read had the new directory got the old one's number.
    const std::string text = read_file(marker);
    const size_t line = text.find("placeholder ");
    ASSERT_NE(line, std::string::npos) << text;
    std::string birth = text.substr(text.rfind(' ') + 1);  // "<sec>.<nsec>\n"
    ASSERT_NE(birth.find('.'), std::string::npos) << text;
    write_file(marker, text.substr(0, line) + "placeholder " + std::to_string(st.st_dev) + " " +
                           std::to_string(st.st_ino) + (c.keep_birth ? " " + birth : "\n"));

    NodeRun rerun = run_node_binary({"--export", node.root, dest});
    EXPECT_EQ(rerun.status, 1);
    const std::string refused = without_progress(rerun.err);
    if (c.marker_named) {
      EXPECT_EQ(refused, "orvel-node: " + dest +
                             " already exists and may be the empty directory of an export that was cut off, which " +
                             marker + " records without proving it: if you did not make " + dest + ", remove it and " +
                             marker + ", then run this again\n");
    } else {
      EXPECT_EQ(refused,
                "orvel-node: " + dest + " already exists; an export writes a new directory rather than into one\n");
    }
    struct stat after {};
    ASSERT_EQ(::stat(dest.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, st.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0705u);
    EXPECT_EQ(fs::exists(marker), c.marker_named);
  }
}

// The marker beside the path is 46 bytes longer than the path's last part,
// and a name holds at most 255 bytes: a longer last part is refused naming
// that limit, before anything is made.
TEST_F(PortableCli, APathWhoseLastPartLeavesNoRoomForTheMarkerIsRefusedNamingTheLimit) {
  for (size_t length : {209u, 210u, 255u}) {
    SCOPED_TRACE(length);
    const std::string dest = scratch.file(std::string(length, 'e'));
    NodeRun r = run_node_binary({"--export", node.root, dest});
    if (length <= 209) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(run_node_binary({"--verify-export", dest}).status, 0);
      fs::remove_all(dest);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(without_progress(r.err), "orvel-node: " + dest + ": its last part is " + std::to_string(length) +
                                             " bytes, longer than the 209 an export's directory may have, since the "
                                             "marker an export keeps beside it adds 46 bytes to a name of at most "
                                             "255\n");
    }
    EXPECT_EQ(scratch.names(), std::vector<std::string>{"root"});
  }
}

}  // namespace
}  // namespace orvel
