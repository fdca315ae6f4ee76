// One node per repository root: a node adopts every repository under its
// root and rewrites its configuration and hook, so a second node on a root
// that another serves, with or without an op log, is refused before it
// touches anything; once the first is gone its lock is stale and taken over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "support/op_log_fixture.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using Args = std::vector<std::string>;
using testing::read_file;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;

struct FileState {
  std::string bytes;
  int64_t mtime_ns = -1;
  bool operator==(const FileState&) const = default;
};

FileState file_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileState{read_file(path), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

TEST(OneNodePerRoot, ASecondNodeOnARootAnotherServesIsRefusedAndRewritesNothing) {
  ScratchDir files;
  write_file(files.file("keys"), "");
  write_file(files.file("keys2"), "");
  const Args git_only = {};
  const Args platform = {"--keys-file", files.file("keys")};
  // The second platform node names a keys file of its own: what it would
  // rewrite is the first node's.
  const Args platform2 = {"--keys-file", files.file("keys2")};
  struct Case {
    std::string name;
    Args first;
    Args second;
  };
  const Case cases[] = {
      {"git-only, then platform", git_only, platform2},
      {"platform, then git-only", platform, git_only},
      {"git-only, then git-only", git_only, git_only},
      {"platform, then platform", platform, platform2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir cwd;
    const std::string root = cwd.file("repos");
    Args first = {root, "0", "--create", "demo/hello.git"};
    first.insert(first.end(), c.first.begin(), c.first.end());
    std::optional<ServingNode> running(std::in_place, first, cwd.path());
    ASSERT_NE(running->port(), 0) << running->err();

    const std::string hook = root + "/demo/hello.git/hooks/pre-receive";
    const std::string config = root + "/demo/hello.git/config";
    const FileState hook_before = file_state(hook);
    const FileState config_before = file_state(config);
    ASSERT_FALSE(hook_before.bytes.empty());
    // A rewrite within the same clock tick would keep the time: let one pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    Args second = {root, "0"};
    second.insert(second.end(), c.second.begin(), c.second.end());
    second.insert(second.end(), {"--ssh-handoff", cwd.file("handoff")});
    {
      // Started the way the first was, so that a second node that does serve is seen and stopped.
      ServingNode refused(second, cwd.path());
      EXPECT_EQ(refused.port(), 0);
      EXPECT_EQ(refused.wait_exit(std::chrono::seconds(30)), std::optional<int>(1));
      const std::string err = refused.err();
      EXPECT_TRUE(err.ends_with("orvel-node: " + root +
                                "/.orvel is in use by another running orvel-node; two writers on one op log would "
                                "fork the chain\n"))
          << err;
    }
    const std::string data_dir = root + "/.orvel";
    EXPECT_EQ(file_state(hook), hook_before);
    EXPECT_EQ(file_state(config), config_before);
    EXPECT_FALSE(std::filesystem::exists(cwd.file("handoff")));
    EXPECT_EQ(read_file(data_dir + "/wdlock"), std::to_string(running->pid()));
    // The first node serves on, undisturbed.
    EXPECT_EQ(testing::http_request(running->port(), "GET", "/healthz").status, 200);

    // Killed, the first node leaves its lock behind; the next start takes it over.
    running.reset();
    ServingNode next(second, cwd.path());
    EXPECT_NE(next.port(), 0) << next.err();
    EXPECT_EQ(read_file(data_dir + "/wdlock"), std::to_string(next.pid()));
  }
}

}  // namespace
}  // namespace orvel
