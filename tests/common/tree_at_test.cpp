#include "common/tree_at.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvel {
namespace {

namespace fs = std::filesystem;

class TreeAt : public ::testing::Test {
 protected:
  TreeAt() {
    std::string tmpl = (fs::temp_directory_path() / "orvel-treeat-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~TreeAt() override {
    ::close(fd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // "top" holding a chain of `levels` directories of 200 bytes each (deeper
  // than PATH_MAX from the root), a file at the bottom, and halfway a link
  // to the directory "outside", which holds "keep.txt".
  void make_deep_tree(int levels) {
    ASSERT_EQ(::mkdirat(fd_, "outside", 0755), 0);
    int keep = ::openat(fd_, "outside/keep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(keep, 0);
    ::close(keep);
    ASSERT_EQ(::mkdirat(fd_, "top", 0755), 0);
    int here = ::openat(fd_, "top", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels; ++i) {
      const std::string name = std::string(199, 'd') + static_cast<char>('a' + i % 26);
      ASSERT_EQ(::mkdirat(here, name.c_str(), 0755), 0);
      if (i == levels / 2) {
        ASSERT_EQ(::symlinkat((dir_ + "/outside").c_str(), here, "link"), 0);
      }
      int next = ::openat(here, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(here);
      here = next;
    }
    int file = ::openat(here, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(here);
  }

  std::string dir_;
  int fd_ = -1;
};

// A tree far deeper than PATH_MAX is walked whole, every entry before the
// directory holding it, the link visited as itself and not followed.
TEST_F(TreeAt, ADeepTreeIsWalkedEntriesBeforeTheirDirectoryWithoutFollowingLinks) {
  const int levels = 30;  // 30 x 201 bytes: past PATH_MAX
  make_deep_tree(levels);
  ASSERT_GT(levels * 201, PATH_MAX);
  std::vector<std::string> order;
  std::vector<mode_t> kinds;
  Status<IoError> walked = walk_tree_at(fd_, "top", [&](int, const char* name, const struct stat& st) {
    order.push_back(name);
    kinds.push_back(st.st_mode & S_IFMT);
    return 0;
  });
  ASSERT_TRUE(walked) << walked.error().text();
  ASSERT_EQ(order.size(), static_cast<size_t>(levels) + 3);  // the levels, the file, the link, top
  // No directory is visited before the file at the bottom, and top last.
  const size_t bottom = std::find(order.begin(), order.end(), "bottom.txt") - order.begin();
  ASSERT_LT(bottom, order.size());
  EXPECT_EQ(std::count(kinds.begin(), kinds.begin() + static_cast<std::ptrdiff_t>(bottom), S_IFDIR), 0);
  EXPECT_EQ(order.back(), "top");
  EXPECT_EQ(std::count(order.begin(), order.end(), "keep.txt"), 0) << "the link was followed";
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), S_IFLNK), 1);
}

// The visitor's error ends the walk and is the walk's error.
TEST_F(TreeAt, TheVisitorsErrorEndsTheWalk) {
  make_deep_tree(3);
  int visits = 0;
  Status<IoError> walked = walk_tree_at(fd_, "top", [&](int, const char*, const struct stat&) {
    ++visits;
    return EPERM;
  });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().os_code, EPERM);
  EXPECT_EQ(visits, 1);
}

// Removal takes the whole deep tree and nothing a link in it points to; a
// missing entry is no error.
TEST_F(TreeAt, RemovalTakesADeepTreeButNotWhatALinkPointsTo) {
  make_deep_tree(30);
  ASSERT_TRUE(remove_tree_at(fd_, "top"));
  struct stat st;
  EXPECT_NE(::fstatat(fd_, "top", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(::fstatat(fd_, "outside/keep.txt", &st, 0), 0);
  EXPECT_TRUE(remove_tree_at(fd_, "top"));
}

}  // namespace
}  // namespace orvel
