// Pack upkeep against the real git: what each state of a repository asks
// for, a first push given its bitmap by a whole repack, a small push rolled
// up without rewriting the bitmapped pack, a push of a quarter of the
// repository or too many packs asking for a whole repack, unreachable
// objects kept, and the temporaries of a failed or killed run removed while
// git's live files and a push's quarantine stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "node/repos/commit_graph_keeper.h"
#include "node/repos/pack_upkeep.h"
#include "repos_fixture.h"
#include "support/text_fixture.h"

namespace orvel {
namespace pack_upkeep_test {

using testing::git_in;
using testing::git_ok;
namespace fs = std::filesystem;

std::set<std::string> pack_files(const std::string& repo, const std::string& ext) {
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(repo + "/objects/pack")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("pack-") && name.ends_with(ext)) found.insert(name);
  }
  return found;
}

// Commits `files` new files of `bytes` each in `work` and pushes main to `repo`.
void commit_and_push(const std::string& work, const std::string& repo, const std::string& tag, int files,
                     size_t bytes = 64) {
  for (int i = 0; i < files; ++i) {
    http::testing::write_file(fs::path(work) / (tag + std::to_string(i) + ".txt"),
                              std::string(bytes, static_cast<char>('a' + i % 26)) + tag + std::to_string(i));
  }
  git_ok(work, {"add", "-A"});
  git_ok(work, {"commit", "-q", "-m", tag});
  git_ok(work, {"push", "-q", "-f", repo, "HEAD:main"});
}

class PackUpkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path().string();
    repo_ = root_ + "/site.git";
    work_ = root_ + "/work";
    git_ok("", {"init", "-q", "--bare", repo_});
    git_ok("", {"init", "-q", work_});
  }
  // Settled, with a pack bitmap that counts every object a clone of main
  // takes, and whole.
  void expect_bitmap_sound() {
    EXPECT_EQ(repack_needed(repo_), RepackKind::None);
    EXPECT_FALSE(pack_files(repo_, ".bitmap").empty());
    const auto objects = [&](bool bitmap) {
      std::vector<std::string> args = {"rev-list", "--objects", "--no-object-names", "main"};
      if (bitmap) args.insert(args.begin() + 1, "--use-bitmap-index");
      return testing::sorted_lines(git_ok(repo_, args));
    };
    EXPECT_EQ(objects(true), objects(false));
    EXPECT_EQ(git_in(repo_, {"fsck", "--full", "--no-progress"}).status, 0);
  }

  testing::TempDir dir_;
  std::string root_, repo_, work_;
};

TEST_F(PackUpkeep, AFirstPushIsPackedWholeWithABitmapAndALaterOneLeavesTheLargePackAsItIs) {
  EXPECT_EQ(repack_needed(repo_), RepackKind::None) << "an empty repository has nothing to pack";
  ASSERT_TRUE(keep_objects_packed(repo_).ok());

  // 200 files in one push: git keeps them as a pack of their own, and no bitmap.
  commit_and_push(work_, repo_, "big", 200, 4096);
  ASSERT_EQ(pack_files(repo_, ".pack").size(), 1u);
  EXPECT_EQ(repack_needed(repo_), RepackKind::Whole);
  Status<std::string> packed = keep_objects_packed(repo_);
  ASSERT_TRUE(packed.ok()) << packed.error();
  expect_bitmap_sound();
  EXPECT_EQ(git_in(repo_, {"rev-list", "--test-bitmap", "main"}).status, 0);
  const std::set<std::string> large = pack_files(repo_, ".pack");

  // A small push stays loose; the upkeep rolls up only what is small.
  commit_and_push(work_, repo_, "small", 2);
  EXPECT_EQ(repack_needed(repo_), RepackKind::Geometric);
  packed = keep_objects_packed(repo_);
  ASSERT_TRUE(packed.ok()) << packed.error();
  expect_bitmap_sound();
  const std::set<std::string> after = pack_files(repo_, ".pack");
  for (const std::string& name : large) EXPECT_TRUE(after.contains(name)) << name << " was rewritten";
  EXPECT_EQ(after.size(), large.size() + 1);

  // A push bringing a quarter of what the bitmapped pack holds is packed whole.
  commit_and_push(work_, repo_, "mid", 150);
  EXPECT_EQ(repack_needed(repo_), RepackKind::Whole);
  ASSERT_TRUE(keep_objects_packed(repo_).ok());
  expect_bitmap_sound();
  EXPECT_EQ(pack_files(repo_, ".pack").size() - pack_files(repo_, ".mtimes").size(), 1u);
}

TEST_F(PackUpkeep, ObjectsNoRefReachesAreKeptThroughEveryKindOfRepack) {
  // A commit replaced by a force-push is reachable from no ref any more.
  const auto replace_head = [&] {
    const std::string dropped = git_ok(work_, {"rev-parse", "HEAD"});
    git_ok(work_, {"commit", "-q", "--amend", "-m", "replaced " + dropped});
    git_ok(work_, {"push", "-q", "-f", repo_, "HEAD:main"});
    return dropped;
  };
  commit_and_push(work_, repo_, "first", 120);
  const std::string dropped_whole = replace_head();
  ASSERT_EQ(repack_needed(repo_), RepackKind::Whole);
  ASSERT_TRUE(keep_objects_packed(repo_).ok());
  EXPECT_EQ(git_in(repo_, {"cat-file", "-e", dropped_whole}).status, 0) << "a whole repack dropped an object";
  EXPECT_FALSE(pack_files(repo_, ".mtimes").empty()) << "no cruft pack holds the unreachable objects";

  commit_and_push(work_, repo_, "second", 3);
  const std::string dropped_geometric = replace_head();
  ASSERT_EQ(repack_needed(repo_), RepackKind::Geometric);
  ASSERT_TRUE(keep_objects_packed(repo_).ok());
  EXPECT_EQ(git_in(repo_, {"cat-file", "-e", dropped_geometric}).status, 0) << "a geometric repack dropped an object";
  EXPECT_EQ(git_in(repo_, {"cat-file", "-e", dropped_whole}).status, 0);
  expect_bitmap_sound();
}

TEST_F(PackUpkeep, MorePacksThanTheProgressionKeepsAskForAWholeRepack) {
  // Enough objects that 33 small packs stay well below a quarter of them.
  commit_and_push(work_, repo_, "base", 600, 16);
  ASSERT_TRUE(keep_objects_packed(repo_).ok());
  // Every push, however small, as a pack of its own.
  git_ok(repo_, {"config", "receive.unpackLimit", "1"});
  for (size_t i = 0; i <= kWholeRepackAbovePacks; ++i) commit_and_push(work_, repo_, "p" + std::to_string(i), 1);
  ASSERT_GT(pack_files(repo_, ".pack").size(), kWholeRepackAbovePacks);
  EXPECT_EQ(repack_needed(repo_), RepackKind::Whole);
  ASSERT_TRUE(keep_objects_packed(repo_).ok());
  EXPECT_LE(pack_files(repo_, ".pack").size(), 2u);
  expect_bitmap_sound();
}

TEST_F(PackUpkeep, LeftoversOfTheUpkeepGoAndGitsOwnFilesStay) {
  commit_and_push(work_, repo_, "base", 120);
  ASSERT_TRUE(keep_objects_packed(repo_).ok());
  ASSERT_TRUE(write_commit_graph(repo_).ok());
  const std::string pack = *pack_files(repo_, ".idx").begin();
  const std::string hash = pack.substr(5, pack.size() - 9);  // "pack-<hash>.idx"
  fs::create_directories(repo_ + "/objects/info/commit-graphs");
  fs::create_directories(repo_ + "/objects/tmp_objdir-incoming-Ab12Cd/pack");
  struct Case {
    std::string path;
    bool removed_after_failure;  // appeared during a failed run
    bool removed_at_start;
  };
  const Case cases[] = {
      {"objects/pack/tmp_pack_Ab12Cd", true, true},
      {"objects/pack/tmp_idx_Ab12Cd", true, true},
      {"objects/pack/tmp_rev_Ab12Cd", true, true},
      {"objects/pack/tmp_bitmap_Ab12Cd", true, true},
      {"objects/pack/tmp_mtimes_Ab12Cd", true, true},
      {"objects/pack/.tmp-4242-pack-" + hash + ".pack", true, true},
      {"objects/info/packs_Ab12Cd", true, true},
      {"info/refs_Ab12Cd", true, true},
      {"objects/info/commit-graphs/tmp_graph_Ab12Cd", true, true},
      {"objects/info/commit-graphs/commit-graph-chain.lock", true, true},
      // A pack whose index was never put in place: garbage at start only.
      {"objects/pack/pack-0123456789abcdef0123456789abcdef01234567.pack", false, true},
      {"objects/pack/pack-0123456789abcdef0123456789abcdef01234567.rev", false, true},
      // A push's quarantine and git's live or foreign files are never touched.
      {"objects/tmp_objdir-incoming-Ab12Cd/pack/tmp_pack_Ef34Gh", false, false},
      {"objects/pack/pack-" + hash + ".keep", false, false},
      {"objects/info/commit-graph.lock", false, false},
      {"objects/info/packs", false, false},
      {"packed-refs.lock", false, false},
      {"objects/info/commit-graphs/notes.txt", false, false},
  };
  // One temporary was there before the run: a failed run leaves it.
  http::testing::write_file(fs::path(repo_) / "objects/pack/tmp_pack_Before", "x");
  const std::set<std::string> before = upkeep_temporaries(repo_);
  ASSERT_EQ(before, std::set<std::string>{"objects/pack/tmp_pack_Before"});
  for (const Case& c : cases) http::testing::write_file(fs::path(repo_) / c.path, "leftover");

  remove_upkeep_leftovers_since(repo_, before);
  EXPECT_TRUE(fs::exists(repo_ + "/objects/pack/tmp_pack_Before"));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(repo_ + "/" + c.path), !c.removed_after_failure) << c.path;

  for (const Case& c : cases) http::testing::write_file(fs::path(repo_) / c.path, "leftover");
  const std::vector<std::string> removed = remove_upkeep_leftovers(repo_);
  EXPECT_FALSE(fs::exists(repo_ + "/objects/pack/tmp_pack_Before"));
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(repo_ + "/" + c.path), !c.removed_at_start) << c.path;
    EXPECT_EQ(std::find(removed.begin(), removed.end(), c.path) != removed.end(), c.removed_at_start) << c.path;
  }
  // Every pack in use is there still.
  EXPECT_TRUE(fs::exists(repo_ + "/objects/pack/pack-" + hash + ".pack"));
  EXPECT_EQ(git_in(repo_, {"fsck", "--full", "--no-progress"}).status, 0);
}

}  // namespace pack_upkeep_test
}  // namespace orvel
