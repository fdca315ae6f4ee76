/*
 * Exercises atomic file replacement on real scratch directories: content goes to a temporary
 * sibling, which is synced and renamed over the target, and then the directory is synced. Where a
 * step must fail, a FaultFileSystem is armed before the call and passed as the last argument, so
 * the nth call of one operation misbehaves; it also records opened paths and call counts. Failures
 * before the rename must leave the old target and no temporary file, while a failure after it
 * leaves the new content in place. The umask and the current directory belong to the whole
 * process, so tests that change them put them back.
 */
#include "oplog/durable_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

#include "support/fault_file_system.h"
#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using testing::FaultFileSystem;
using testing::FsOp;
using testing::ScratchDir;
using testing::file_mode;
using testing::read_file;
using testing::write_file;

// Restores the process umask when the test ends.
class UmaskScope {
 public:
  // umask() installs the new mask and returns the previous one, so a single call both sets and
  // saves. The mask is process-wide, so nested scopes have to end in reverse order.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// The bytes all differ, so a lost, repeated or swapped one shows up when the file is compared.
constexpr std::array<uint8_t, 32> kSecret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The length is passed explicitly because the array has no terminating zero.
std::string secret_bytes() { return std::string(reinterpret_cast<const char*>(kSecret.data()), kSecret.size()); }

TEST(DurableReplace, CreatesMissingParentsAndLeavesOnlyTheTarget) {
  ScratchDir dir;
  const std::string target = dir.file("a/b/c/node.fingerprint");
  ASSERT_TRUE(durable_replace(target, "1e-abc\n").ok());
  EXPECT_EQ(read_file(target), "1e-abc\n");
  // The second text is one byte shorter than the first (6 against 7), so writing over the old file
  // in place would leave a stray line feed.
  ASSERT_TRUE(durable_replace(target, "second").ok());
  EXPECT_EQ(read_file(target), "second");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("a/b/c"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"node.fingerprint"});
}

TEST(DurableReplace, TemporaryFileIsAHiddenSiblingNamedAfterPidAndClock) {
  ScratchDir dir;
  FaultFileSystem fs;
  ASSERT_TRUE(durable_replace(dir.file("node.key"), "x", fs).ok());
  const std::string prefix = dir.file(".node.key.tmp-" + std::to_string(::getpid()) + "-");
  ASSERT_FALSE(fs.opened_paths().empty());
  const std::string& tmp = fs.opened_paths().front();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(tmp.rfind(prefix, 0), 0u) << tmp;
  std::string nanos = tmp.substr(prefix.size());
  EXPECT_FALSE(nanos.empty());
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << nanos;
}

TEST(DurableReplace, FileNameThatIsNotUtf8GetsReplacementCharacterInTemporaryName) {
  ScratchDir dir;
  FaultFileSystem fs;
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // e of "ey" would become part of it. The byte 0xff never occurs in valid UTF-8.
  ASSERT_TRUE(durable_replace(dir.file("k\xff" "ey"), "x", fs).ok());
  // EF BF BD is U+FFFD in UTF-8. Only the temporary name is altered; the target keeps its raw
  // byte, as the next check shows.
  EXPECT_NE(fs.opened_paths().front().find("/.k\xef\xbf\xbd" "ey.tmp-"), std::string::npos);
  EXPECT_EQ(read_file(dir.file("k\xff" "ey")), "x");
}

TEST(DurableReplace, ModesFollowTheUmaskExceptForTheSecret) {
  struct Case {
    mode_t umask;
    mode_t plain;
  };
  // Plain files get 0666 with the mask bits cleared: 0666 & ~022 = 0644 and 0666 & ~077 = 0600.
  // Mask 0 shows that the secret's 0600 does not come from the umask.
  for (Case c : {Case{0, 0666}, Case{077, 0600}, Case{022, 0644}}) {
    // The trace prints the mask in decimal, so 077 appears as 63 and 022 as 18.
    SCOPED_TRACE(c.umask);
    UmaskScope scope(c.umask);
    ScratchDir dir;
    ASSERT_TRUE(durable_replace(dir.file("plain"), "p").ok());
    ASSERT_TRUE(durable_replace_secret(dir.file("node.key"), kSecret).ok());
    EXPECT_EQ(file_mode(dir.file("plain")), c.plain);
    EXPECT_EQ(file_mode(dir.file("node.key")), 0600u);
    EXPECT_EQ(read_file(dir.file("node.key")), secret_bytes());
    // Replacing a target that already has a wider mode still leaves 0600.
    ::chmod(dir.file("node.key").c_str(), 0644);
    ASSERT_TRUE(durable_replace_secret(dir.file("node.key"), kSecret).ok());
    EXPECT_EQ(file_mode(dir.file("node.key")), 0600u);
  }
}

TEST(DurableReplace, PathsWithoutParentOrFileNameAreRefused) {
  ScratchDir dir;
  struct Case {
    std::string target;
    std::string text;
  };
  // The last case has a parent, "made", but ends in "..", which does not name a file.
  for (const Case& c : {Case{"", "atomic write path has no parent"}, Case{"/", "atomic write path has no parent"},
                        Case{dir.file("made/.."), "atomic write path has no file name"}}) {
    SCOPED_TRACE(c.target);
    Status<IoError> s = durable_replace(c.target, "x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, IoError::Kind::InvalidInput);
    EXPECT_EQ(s.error().text(), c.text);
    Status<IoError> secret = durable_replace_secret(c.target, kSecret);
    ASSERT_FALSE(secret.ok());
    EXPECT_EQ(secret.error().text(), c.text);
  }
  // The parent directories exist by the time the file name is refused.
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("made")));
}

TEST(DurableReplace, BareFileNameIsReplacedInTheCurrentDirectory) {
  ScratchDir dir;
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Status<IoError> s = durable_replace("contact", "ops@example.org\n");
  // The old directory is restored before the result is checked, because a failing ASSERT returns
  // at once and would leave later tests running in the scratch directory.
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_TRUE(s.ok()) << s.error().debug();
  EXPECT_EQ(read_file(dir.file("contact")), "ops@example.org\n");
}

TEST(DurableReplace, FailureBeforeTheRenameKeepsOldContentAndRemovesTemporaryFile) {
  struct Case {
    const char* name;
    FsOp op;
    // Selects a write that accepts zero bytes instead of failing with an errno; op is then not
    // used to arm the fault.
    bool write_nothing;
    IoError::Kind kind;
  };
  const Case cases[] = {
      {"write fails", FsOp::Write, false, IoError::Kind::StorageFull},
      {"write writes nothing", FsOp::Write, true, IoError::Kind::WriteZero},
      {"fsync fails", FsOp::Fsync, false, IoError::Kind::StorageFull},
      {"rename fails", FsOp::Rename, false, IoError::Kind::StorageFull},
  };
  for (const Case& c : cases) {
    for (bool secret : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (secret ? " (secret)" : ""));
      ScratchDir dir;
      const std::string target = dir.file("node.key");
      write_file(target, "old content");
      FaultFileSystem fs;
      if (c.write_nothing) fs.write_nothing(1);
      else fs.fail(c.op, 1, ENOSPC);
      Status<IoError> s = secret ? durable_replace_secret(target, kSecret, fs) : durable_replace(target, "new", fs);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind, c.kind);
      EXPECT_EQ(read_file(target), "old content");
      // Comparing the whole listing catches a leftover temporary file under whatever name it was
      // given.
      EXPECT_EQ(dir.names(), std::vector<std::string>{"node.key"});
    }
  }
}

TEST(DurableReplace, InterruptedWriteIsRetried) {
  ScratchDir dir;
  FaultFileSystem fs;
  fs.fail(FsOp::Write, 1, EINTR);
  // The first write call fails with EINTR and the second takes only "abc", so "defgh" must still
  // follow from the right offset.
  fs.write_partially(2, 3);
  ASSERT_TRUE(durable_replace(dir.file("f"), "abcdefgh", fs).ok());
  EXPECT_EQ(read_file(dir.file("f")), "abcdefgh");
}

TEST(DurableReplace, DirectorySyncFailureIsReportedAfterTheTargetWasReplaced) {
  ScratchDir dir;
  write_file(dir.file("f"), "old");
  FaultFileSystem fs;
  fs.fail(FsOp::Fsync, 2, EIO);  // the first fsync is the temporary file's
  Status<IoError> s = durable_replace(dir.file("f"), "new", fs);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_code, EIO);
  // The rename has already happened, so a caller must not read this error as "nothing changed".
  EXPECT_EQ(read_file(dir.file("f")), "new");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"f"});
}

TEST(CreateSecretFile, IsExactly0600AndRefusesAnExistingPath) {
  // With no mask bits set, the 0600 checked below must come from the call itself.
  UmaskScope scope(0);
  ScratchDir dir;
  Result<FileHandle, IoError> f = create_secret_file(dir.file("s"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(file_mode(dir.file("s")), 0600u);
  // Unlike durable_replace_secret, which accepts an existing target, this call never takes over a
  // path already in use.
  Result<FileHandle, IoError> again = create_secret_file(dir.file("s"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, IoError::Kind::AlreadyExists);
}

TEST(CreateSecretFile, ModeChangeFailureClosesAndLeavesTheCreatedFile) {
  ScratchDir dir;
  FaultFileSystem fs;
  fs.fail(FsOp::Fchmod, 1, EPERM);
  Result<FileHandle, IoError> f = create_secret_file(dir.file("s"), fs);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind, IoError::Kind::PermissionDenied);
  // The caller receives no handle on failure, so the descriptor has to be closed inside the call.
  // The file stays, and a second attempt at the same path would meet AlreadyExists.
  EXPECT_EQ(fs.calls(FsOp::Close), 1);
  EXPECT_TRUE(testing::file_exists(dir.file("s")));
}

TEST(DurableReplaceSecret, ModeChangeFailureRemovesTheTemporaryFile) {
  ScratchDir dir;
  FaultFileSystem fs;
  fs.fail(FsOp::Fchmod, 1, EPERM);
  ASSERT_FALSE(durable_replace_secret(dir.file("node.key"), kSecret, fs).ok());
  // An empty directory shows both that the temporary file was removed and that the target never
  // appeared.
  EXPECT_TRUE(dir.names().empty());
}

TEST(FsyncPath, SyncsFilesAndDirectoriesAndReportsMissingPaths) {
  ScratchDir dir;
  write_file(dir.file("f"), "x");
  // Syncing a directory is what makes a rename inside it durable, so directories must be accepted
  // as well as files.
  EXPECT_TRUE(fsync_path(dir.path()).ok());
  EXPECT_TRUE(fsync_path(dir.file("f")).ok());
  Status<IoError> missing = fsync_path(dir.file("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoError::Kind::NotFound);
}

}  // namespace
}  // namespace orvel
