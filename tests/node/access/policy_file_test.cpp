// An operator's policy file: a read that looks like a moment of a rewrite in
// place is set aside only until the file has been still for a second; any
// other read, by rename and through a re-pointed link as well, is taken at
// once.
#include "node/access/policy_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using testing::ScratchDir;

// Truncates and writes the file in place, keeping its inode.
void rewrite_in_place(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void append_in_place(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void replace_by_rename(const std::string& path, const std::string& text) {
  testing::write_file(path + ".new", text);
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

// Both clocks run from the real ones, moved on by `ahead`: the file's change
// time, stamped by the kernel, is then as far behind as the test says.
// `wall_ahead` goes back to 0 for a file changed after the clock was moved.
struct MovableClock {
  std::chrono::nanoseconds ahead{0};
  std::chrono::nanoseconds wall_ahead{0};
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  PolicyClock clock() {
    PolicyClock c;
    c.wall = [this] {
      std::timespec t{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
      const auto total = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec) + wall_ahead;
      t.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(total).count();
      t.tv_nsec = (total - std::chrono::seconds(t.tv_sec)).count();
      return t;
    };
    c.monotonic = [this] { return base + ahead; };
    return c;
  }
};

class PolicyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("protected");
    testing::write_file(path, whole);
    file.emplace("protected-refs", path, clock.clock());
    ASSERT_EQ(read(), whole);
    said.clear();
  }
  // The text in force after a read, and whether that read took it.
  std::string read(bool* taken = nullptr) {
    Result<PolicyFile::Reading, IoError> got = file->read([&](const std::string& line) { said.push_back(line); });
    EXPECT_TRUE(got) << got.error().text();
    if (!got) return "(error)";
    if (taken) *taken = got->taken_now;
    return *got->text;
  }
  void wait(std::chrono::milliseconds ms) {
    clock.ahead += ms;
    clock.wall_ahead += ms;
  }

  const std::string whole = "team/app.git:refs/heads/main\nteam/app.git:refs/heads/release/*\n";
  ScratchDir dir;
  std::string path;
  MovableClock clock;
  std::optional<PolicyFile> file;
  std::vector<std::string> said;
};

TEST_F(PolicyFileTest, AReadThatLooksCutIsSetAsideUntilTheFileHasBeenStillForASecond) {
  struct Edit {
    const char* what;
    std::function<void(const std::string&)> apply;
    std::string result;
    const char* seen;  // how the kept line names the read
  };
  const Edit edits[] = {
      {"printf without a final line break",
       [](const std::string& p) { rewrite_in_place(p, "team/app.git:refs/heads/main\nteam/app.git:refs/heads/rel"); },
       "team/app.git:refs/heads/main\nteam/app.git:refs/heads/rel", "no longer ends in a line break"},
      {">> of a line without one",
       [](const std::string& p) { append_in_place(p, "team/app.git:refs/heads/rel"); },
       whole + "team/app.git:refs/heads/rel", "no longer ends in a line break"},
      {"emptied in place", [](const std::string& p) { rewrite_in_place(p, ""); }, "", "reads empty"},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    replace_by_rename(path, whole);
    ASSERT_EQ(read(), whole);
    said.clear();
    clock.wall_ahead = std::chrono::nanoseconds(0);
    edit.apply(path);
    // The moment of a rewrite: the text in force stands, said once.
    EXPECT_EQ(read(), whole);
    wait(std::chrono::milliseconds(400));
    EXPECT_EQ(read(), whole);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "protected-refs: " + path + " " + edit.seen +
                           ", as a rewrite under way does; keeping the previous text until the file has been still "
                           "for 1 s");
    // Still for a second: the file's text stands, whatever its last byte.
    wait(std::chrono::milliseconds(700));
    bool taken = false;
    EXPECT_EQ(read(&taken), edit.result);
    EXPECT_TRUE(taken);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1], "protected-refs: " + path + " has been still for 1 s; taking it as it stands");
    EXPECT_EQ(read(&taken), edit.result);
    EXPECT_FALSE(taken);
  }
}

TEST_F(PolicyFileTest, ARewriteFinishedWithinTheSecondIsTakenWholeAndTheCutNever) {
  rewrite_in_place(path, "");
  EXPECT_EQ(read(), whole);
  wait(std::chrono::milliseconds(600));
  EXPECT_EQ(read(), whole);
  // The second write, within the second: a whole new text, taken at once.
  append_in_place(path, "team/app.git:refs/heads/main\n");
  bool taken = false;
  EXPECT_EQ(read(&taken), "team/app.git:refs/heads/main\n");
  EXPECT_TRUE(taken);
  wait(std::chrono::milliseconds(2000));
  EXPECT_EQ(read(), "team/app.git:refs/heads/main\n");
}

// A truncation can show its new size with its old times, so a file emptied a
// moment ago may look still for long: only what the reader saw itself counts.
TEST_F(PolicyFileTest, AChangeTimeLongPastIsNoProofThatACutFileWasStill) {
  rewrite_in_place(path, "team/app.git:refs/heads/rel");
  // The change time says a second and a half; this reader has not seen it.
  wait(std::chrono::milliseconds(1500));
  bool taken = false;
  EXPECT_EQ(read(&taken), whole);
  EXPECT_FALSE(taken);
  ASSERT_EQ(said.size(), 1u);
  wait(std::chrono::milliseconds(1000));
  EXPECT_EQ(read(&taken), "team/app.git:refs/heads/rel");
  EXPECT_TRUE(taken);
}

TEST_F(PolicyFileTest, EditsByRenameAndByALinkAreTakenAtOnce) {
  bool taken = false;
  replace_by_rename(path, "# nothing protected\n");
  EXPECT_EQ(read(&taken), "# nothing protected\n");
  EXPECT_TRUE(taken);
  replace_by_rename(path, "team/app.git:refs/heads/x\n");
  EXPECT_EQ(read(&taken), "team/app.git:refs/heads/x\n");
  EXPECT_TRUE(taken);
  // Renamed over and then cut in place before any read: as cut as in place.
  replace_by_rename(path, whole);
  rewrite_in_place(path, "team/app.git:refs/heads/ma");
  EXPECT_EQ(read(&taken), "team/app.git:refs/heads/x\n");
  EXPECT_FALSE(taken);
  said.clear();

  // The policy named through a link: re-pointing it is a new file.
  const std::string link = dir.file("policy");
  testing::write_file(dir.file("v1"), whole);
  testing::write_file(dir.file("v2"), "team/app.git:refs/heads/only\n");
  std::filesystem::create_symlink("v1", link);
  PolicyFile linked("acl", link, clock.clock());
  auto read_link = [&] {
    Result<PolicyFile::Reading, IoError> got = linked.read([&](const std::string& line) { said.push_back(line); });
    return got ? *got->text : "(error)";
  };
  EXPECT_EQ(read_link(), whole);
  std::filesystem::create_symlink("v2", dir.file("policy.new"));
  std::filesystem::rename(dir.file("policy.new"), link);
  EXPECT_EQ(read_link(), "team/app.git:refs/heads/only\n");
  EXPECT_TRUE(said.empty());
}

TEST_F(PolicyFileTest, AFileThatDoesNotReadIsAnErrorAndTheTextInForceStays) {
  std::filesystem::remove(path);
  Result<PolicyFile::Reading, IoError> missing = file->read([](const std::string&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::NotFound);
  replace_by_rename(path, "caf\xe9\n");
  Result<PolicyFile::Reading, IoError> bad = file->read([](const std::string&) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "stream did not contain valid UTF-8");
  // Put back as it was: the same text, nothing new taken.
  replace_by_rename(path, whole);
  bool taken = true;
  EXPECT_EQ(read(&taken), whole);
  EXPECT_FALSE(taken);
}

}  // namespace
}  // namespace orvel
