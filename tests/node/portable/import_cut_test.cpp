// Imports cut off by a kill, followed by what the node then says: a start
// refuses the root while an import into it is unfinished, and the same
// --import run again ends with the export whole, whatever step the kill hit,
// whatever the pid, and with nothing of the operator's touched.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "portable_fixture.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using testing::NodeRun;
using testing::SampleNode;
using testing::ScratchDir;
using testing::ServingNode;
using testing::read_file;
using testing::refs_of;
using testing::run_node_binary;
using testing::without_progress;
using testing::write_file;

namespace fs = std::filesystem;

const char* const kRerun = "run the same --import again";

// The names under `dir` that an import in progress or a cut one leaves.
std::vector<std::string> import_leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.find("import-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// The git program the tests' stand-ins hand on to; empty when none is found.
std::string git_program() {
  for (const char* candidate : {"/usr/bin/git", "/usr/local/bin/git", "/bin/git"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return {};
}

class ImportCut : public ::testing::Test {
 protected:
  ScratchDir scratch;
  SampleNode node = testing::shared_sample_node().copy_into(scratch.path());
  std::string exp = scratch.file("export");

  void SetUp() override {
    NodeRun r = run_node_binary({"--export", node.root, exp});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The root holds the export whole: the log's bytes (which verify), the
  // export's files, exactly the log's refs, and no import's leftovers.
  void expect_whole(const std::string& root) {
    EXPECT_EQ(read_file(root + "/.orvel/ops.jsonl"), node.log.bytes());
    EXPECT_EQ(read_file(root + "/.orvel/node.fingerprint"), read_file(exp + "/node.fingerprint"));
    EXPECT_EQ(read_file(root + "/.orvel/refs.snapshot"), read_file(exp + "/refs.snapshot"));
    EXPECT_EQ(refs_of(root + "/acme/site.git"), node.c2 + " refs/heads/main\n" + node.t1 + " refs/heads/topic");
    EXPECT_EQ(refs_of(root + "/infra/core/tools.git"), node.x1 + " refs/heads/main");
    EXPECT_EQ(refs_of(root + "/empty.git"), "");
    NodeRun verified = run_node_binary({"--verify-log", root + "/.orvel/ops.jsonl"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(import_leftovers(root), std::vector<std::string>{});
    EXPECT_EQ(import_leftovers(root + "/.orvel"), std::vector<std::string>{});
    EXPECT_EQ(import_leftovers(fs::path(root).parent_path().string()), std::vector<std::string>{});
  }

  // What the operator does after a cut import: start the node; when it
  // refuses, it names the import and says to run it again, which then ends
  // whole. `rerun` runs the import again as the operator would.
  void start_and_follow(const std::string& root, const std::function<NodeRun()>& rerun) {
    {
      ServingNode started({root, "0"}, scratch.path());  // git-only: it adopts whatever is under the root
      if (started.port() != 0) return;                   // nothing unfinished: the import was whole
      EXPECT_EQ(started.wait_exit(std::chrono::seconds(60)), 1) << started.err();
      EXPECT_NE(started.err().find("an import into " + root + " was cut off"), std::string::npos) << started.err();
      EXPECT_NE(started.err().find(kRerun), std::string::npos) << started.err();
    }
    NodeRun again = rerun();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(without_progress(again.err).find("imported " + exp + " into " + root + ": 4 records through "), 0u)
        << again.err;
  }
};

// A new volume whose mount point holds an entry (ext4's lost+found, an
// operator's file) is built under its .orvel and placed entry by entry; an
// empty one is built inside itself. Killed before each removal, rename and
// link in turn, then started and run again as told: each ends whole, and the
// operator's entries are never touched.
TEST_F(ImportCut, AnImportOntoAVolumeKilledAtEachRemovalAndRenameEndsWholeByWhatTheNodeSays) {
  const std::string volume = scratch.file("volume");
  testing::TmpfsMount mount(volume);
  if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << mount.error() << ")";
  struct Case {
    std::string name;
    bool operator_entries;
  };
  for (const Case& c : {Case{"a mount point holding lost+found", true}, Case{"an empty mount point", false}}) {
    SCOPED_TRACE(c.name);
    bool ran_through = false;
    int steps = 0;
    for (int n = 1; !ran_through && n < 200; ++n) {
      SCOPED_TRACE("killed before removal, rename or link " + std::to_string(n));
      mount.clear();
      if (c.operator_entries) {
        fs::create_directory(volume + "/lost+found");
        write_file(volume + "/lost+found/#1234", "fsck's");
        write_file(volume + "/NOTES", "the operator's\n");
      }
      NodeRun killed =
          run_node_binary({"--import", exp, volume}, ".", {"ORVEL_CRASH_POINT=import-fs#" + std::to_string(n)});
      steps = n;
      if (killed.status == 0) {
        ran_through = true;  // fewer steps than n: the import ran to its end
      } else {
        ASSERT_EQ(killed.status, -1) << killed.err;
        start_and_follow(volume, [&] { return run_node_binary({"--import", exp, volume}); });
      }
      expect_whole(volume);
      if (c.operator_entries) {
        EXPECT_EQ(read_file(volume + "/lost+found/#1234"), "fsck's");
        EXPECT_EQ(read_file(volume + "/NOTES"), "the operator's\n");
      }
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(ran_through);
    EXPECT_GT(steps, 10) << "the import made fewer removals and renames than it must";
  }
}

// Killed while git clones a repository: the staging area holds a half-made
// import; a start refuses the root rather than serve it (and make a log that
// would stop the import), and the same import run again ends whole.
TEST_F(ImportCut, AnImportKilledWhileItClonesIsRefusedByAStartAndDoneByARerun) {
  const std::string real_git = git_program();
  if (real_git.empty()) GTEST_SKIP() << "no git found at a known path";
  // A git that kills the import once its first clone is written, while it still runs.
  const std::string bin = scratch.file("bin");
  fs::create_directories(bin);
  write_file(bin + "/git",
             "#!/bin/sh\n"
             "if [ \"$1\" = clone ]; then \"" + real_git + "\" \"$@\"; kill -KILL \"$PPID\"; exec sleep 30; fi\n"
             "exec \"" + real_git + "\" \"$@\"\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  const char* path = std::getenv("PATH");

  const std::string root = scratch.file("served-before");
  fs::create_directories(root);
  write_file(root + "/NOTES", "the operator's\n");
  NodeRun killed = run_node_binary({"--import", exp, root}, ".", {"PATH=" + bin + ":" + (path ? path : "")});
  ASSERT_EQ(killed.status, -1) << killed.err;
  EXPECT_FALSE(fs::exists(root + "/.orvel/ops.jsonl"));

  const std::vector<std::string> before = testing::tree_of(root);
  ServingNode started({root, "0"}, scratch.path());
  EXPECT_EQ(started.port(), 0);
  EXPECT_EQ(started.wait_exit(std::chrono::seconds(60)), 1) << started.err();
  EXPECT_NE(started.err().find("an import into " + root +
                               " was cut off before it moved anything into place; run the same --import again, "
                               "which removes what it left and then imports whole\n"),
            std::string::npos)
      << started.err();
  EXPECT_EQ(testing::tree_of(root), before);  // the refusal made nothing: no log, no key

  NodeRun again = run_node_binary({"--import", exp, root});
  ASSERT_EQ(again.status, 0) << again.err;
  expect_whole(root);
  EXPECT_EQ(read_file(root + "/NOTES"), "the operator's\n");
}

// While an import runs (held here in its first clone), a start on its root
// and a second import into it are refused, and neither disturbs it.
TEST_F(ImportCut, AStartAndAnotherImportAreRefusedWhileAnImportRuns) {
  const std::string real_git = git_program();
  if (real_git.empty()) GTEST_SKIP() << "no git found at a known path";
  const std::string bin = scratch.file("bin");
  const std::string cloning = scratch.file("cloning");
  const std::string go_on = scratch.file("go-on");
  fs::create_directories(bin);
  write_file(bin + "/git",
             "#!/bin/sh\n"
             "if [ \"$1\" = clone ]; then : > \"" + cloning + "\"; while [ ! -e \"" + go_on +
                 "\" ]; do sleep 0.05; done; fi\n"
             "exec \"" + real_git + "\" \"$@\"\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  const char* path = std::getenv("PATH");

  for (const bool with_content : {true, false}) {
    SCOPED_TRACE(with_content ? "a root with content" : "an empty root");
    const std::string root = scratch.file(with_content ? "busy-full" : "busy-empty");
    fs::create_directories(root);
    if (with_content) write_file(root + "/NOTES", "the operator's\n");
    fs::remove(cloning);
    fs::remove(go_on);
    NodeRun first;
    std::thread running(
        [&] { first = run_node_binary({"--import", exp, root}, ".", {"PATH=" + bin + ":" + (path ? path : "")}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(cloning) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(cloning));

    {
      ServingNode started({root, "0"}, scratch.path());
      EXPECT_EQ(started.port(), 0);
      EXPECT_EQ(started.wait_exit(std::chrono::seconds(60)), 1) << started.err();
      EXPECT_NE(started.err().find("an import into " + root + " is running; start the node once it has ended\n"),
                std::string::npos)
          << started.err();
    }
    NodeRun second = run_node_binary({"--import", exp, root});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find(": another import into " + root + " is running\n"), std::string::npos) << second.err;

    write_file(go_on, "");
    running.join();
    ASSERT_EQ(first.status, 0) << first.err;
    expect_whole(root);
  }
}

// A container's entrypoint is pid 1 every time: an import killed as pid 1,
// before and while it places its entries, is run again as pid 1 and ends
// whole; its staging area is never taken for a live one by its pid.
TEST_F(ImportCut, AnImportKilledAsPidOneIsRunAgainAsPidOne) {
  int n = 0;
  for (const char* step : {"import-built", "import-placing", "import-placed"}) {
    SCOPED_TRACE(step);
    const std::string root = scratch.file("entry-" + std::to_string(++n));
    fs::create_directories(root);
    std::optional<NodeRun> killed =
        testing::run_node_as_pid_one({"--import", exp, root}, ".", {std::string("ORVEL_CRASH_POINT=") + step});
    if (!killed) GTEST_SKIP() << "this machine cannot start a pid namespace";
    EXPECT_NE(killed->status, 0) << killed->err;
    start_and_follow(root, [&] {
      std::optional<NodeRun> again = testing::run_node_as_pid_one({"--import", exp, root});
      return again ? *again : NodeRun{};
    });
    expect_whole(root);
  }
}

// The same import run again with another export while a cut one waits to be
// carried on: refused, naming the log the cut import was placing, and nothing
// it placed is removed.
TEST_F(ImportCut, ARerunWithAnotherExportLeavesTheCutImportAlone) {
  const std::string root = scratch.file("prepared");
  fs::create_directories(root);
  write_file(root + "/NOTES", "the operator's\n");
  NodeRun killed = run_node_binary({"--import", exp, root}, ".", {"ORVEL_CRASH_POINT=import-placing"});
  ASSERT_EQ(killed.status, -1) << killed.err;
  ASSERT_TRUE(fs::exists(root + "/acme/site.git/HEAD"));

  // Another export: the same repositories, one record more in the log.
  testing::SignedLog longer = node.log;
  longer.set_ref("acme/site.git:refs/heads/topic", node.c2, node.t1);
  write_file(node.root + "/.orvel/ops.jsonl", longer.bytes());
  testing::git({"update-ref", "refs/heads/topic", node.c2}, node.site);
  const std::string other = scratch.file("other-export");
  NodeRun exported = run_node_binary({"--export", node.root, other});
  ASSERT_EQ(exported.status, 0) << exported.err;

  NodeRun refused = run_node_binary({"--import", other, root});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(without_progress(refused.err)
                .find("an import of another export into " + root +
                      " was cut off while it moved repositories into place; run --import again with that export, "
                      "whose log ends at " + node.log.head_text() + "\n"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(fs::exists(root + "/acme/site.git/HEAD"));

  NodeRun again = run_node_binary({"--import", exp, root});
  ASSERT_EQ(again.status, 0) << again.err;
  expect_whole(root);
  EXPECT_EQ(read_file(root + "/NOTES"), "the operator's\n");
}

}  // namespace
}  // namespace orvel
