/*
 * Checks the text of the ssh handoff file and the way it reaches the disk. The rendering test
 * compares whole strings; the writing tests go through write_ssh_handoff, which takes a FileSystem
 * so that a test can watch or break single calls. WatchingFileSystem passes each call to the real
 * file system and records what happens at a rename, while FaultFileSystem makes a chosen call
 * fail. Together they hold the writer to one rule: the path shows either the old content or a
 * complete new file with mode 0600.
 */
#include "node/startup/ssh_handoff.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "node/http/internal_token.h"
#include "support/fault_file_system.h"
#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using testing::FaultFileSystem;
using testing::FsOp;
using testing::ScratchDir;
using testing::read_file;
using testing::write_file;

const std::string kHeader =
    "# orvel ssh handoff, rewritten on every start. Not a file to share: the secret line authenticates the sequencer "
    "callback.\n";

// Gives the permission bits without the file type. A file that cannot be examined yields 0, which
// then fails a comparison with 0600.
mode_t mode_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Watches every rename: the mode the renamed file has just before it takes
// the handoff path, and whether the handoff path itself was ever opened.
class WatchingFileSystem final : public FileSystem {
 public:
  explicit WatchingFileSystem(std::string target) : target_(std::move(target)) {}
  std::vector<mode_t> modes_at_rename;
  bool target_opened = false;

  Result<int, IoError> open(const std::string& path, int flags, mode_t mode) override {
    // Compares the path as text, so only an open under exactly the name given to the constructor
    // is noticed. The flag is set before the call, so a failed open counts too.
    if (path == target_) target_opened = true;
    return real().open(path, flags, mode);
  }
  Status<IoError> rename(const std::string& from, const std::string& to) override {
    // Must come before the real rename: afterwards nothing is left under the old name and mode_of
    // would give 0.
    modes_at_rename.push_back(mode_of(from));
    return real().rename(from, to);
  }
  Status<IoError> close(int fd) override { return real().close(fd); }
  Result<size_t, IoError> write(int fd, const void* d, size_t n) override { return real().write(fd, d, n); }
  Result<size_t, IoError> read(int fd, void* d, size_t n) override { return real().read(fd, d, n); }
  Result<size_t, IoError> pread(int fd, void* d, size_t n, uint64_t o) override { return real().pread(fd, d, n, o); }
  Status<IoError> fsync(int fd) override { return real().fsync(fd); }
  Status<IoError> fdatasync(int fd) override { return real().fdatasync(fd); }
  Status<IoError> fchmod(int fd, mode_t mode) override { return real().fchmod(fd, mode); }
  Status<IoError> ftruncate(int fd, uint64_t n) override { return real().ftruncate(fd, n); }
  Status<IoError> unlink(const std::string& path) override { return real().unlink(path); }
  Status<IoError> mkdir(const std::string& path, mode_t mode) override { return real().mkdir(path, mode); }
  bool is_directory(const std::string& path) override { return real().is_directory(path); }

 private:
  static FileSystem& real() { return real_file_system(); }
  std::string target_;
};

TEST(SshHandoff, LinesInTheirOrder) {
  const std::string token = make_internal_token();
  // The two optional paths are absent, so their lines are left out entirely instead of being
  // written empty.
  SshHandoff plain{"http", 8417, token, std::nullopt, std::nullopt};
  EXPECT_EQ(render_ssh_handoff(plain), kHeader + "api http://127.0.0.1:8417\nsecret " + token + "\n");

  SshHandoff full{"https", 0, token, "/etc/orvel/acl", "rel/accounts.json"};
  EXPECT_EQ(render_ssh_handoff(full), kHeader + "api https://127.0.0.1:0\nsecret " + token +
                                          "\nacl /etc/orvel/acl\naccounts rel/accounts.json\n");

  SshHandoff accounts_only{"http", 65535, token, std::nullopt, "a"};
  EXPECT_EQ(render_ssh_handoff(accounts_only),
            kHeader + "api http://127.0.0.1:65535\nsecret " + token + "\naccounts a\n");
}

TEST(SshHandoff, WrittenWithMode0600IntoAMissingDirectory) {
  ScratchDir dir;
  const std::string path = dir.path() + "/run/orvel/handoff";
  // With a umask of 0 nothing is masked away, so a file created with too wide a mode would show.
  // The umask belongs to the whole process and is restored before the first ASSERT, whose early
  // return would otherwise leave it changed for later tests.
  const mode_t old_umask = ::umask(0);  // the mode does not depend on the umask
  SshHandoff h{"http", 8417, make_internal_token(), "acl", std::nullopt};
  Status<IoError> written = write_ssh_handoff(path, h);
  ::umask(old_umask);
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(read_file(path), render_ssh_handoff(h));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path() + "/run/orvel")->path().filename(), "handoff");
}

TEST(SshHandoff, ReplacesAnOpenFileWithoutEverExposingTheSecret) {
  ScratchDir dir;
  const std::string path = dir.file("handoff");
  write_file(path, "old content\n");
  // Starts from a world-readable file, so a writer that kept the old mode would fail the check for
  // 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  WatchingFileSystem fs(path);
  SshHandoff h{"https", 9443, make_internal_token(), std::nullopt, std::nullopt};
  ASSERT_TRUE(write_ssh_handoff(path, h, fs).ok());
  EXPECT_EQ(read_file(path), render_ssh_handoff(h));
  EXPECT_EQ(mode_of(path), 0600u);
  // The secret was written only into a file that was already 0600, and the
  // world-readable file was never opened and rewritten in place.
  EXPECT_EQ(fs.modes_at_rename, std::vector<mode_t>{0600});
  EXPECT_FALSE(fs.target_opened);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"handoff"});
}

TEST(SshHandoff, FailureLeavesThePreviousFileAndNoTemporary) {
  ScratchDir dir;
  const std::string path = dir.file("handoff");
  write_file(path, "previous\n");
  // Each round breaks the first call of one operation with a fresh file system. The old content
  // has to survive each round, as the next one starts from it.
  for (FsOp op : {FsOp::Write, FsOp::Fsync, FsOp::Rename, FsOp::Fchmod}) {
    FaultFileSystem fs;
    fs.fail(op, 1, EIO);
    Status<IoError> r = write_ssh_handoff(path, SshHandoff{"http", 1, make_internal_token(), {}, {}}, fs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Input/output error (os error 5)");
    EXPECT_EQ(read_file(path), "previous\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"handoff"});
  }
  // A parent that cannot be made.
  write_file(dir.file("plain"), "");
  // The parent "plain" is a regular file, so making it as a directory fails with EEXIST, which is
  // error 17.
  Status<IoError> r = write_ssh_handoff(dir.file("plain/handoff"), SshHandoff{"http", 1, "t", {}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "File exists (os error 17)");
}

}  // namespace
}  // namespace orvel
