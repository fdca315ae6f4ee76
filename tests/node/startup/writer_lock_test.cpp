// The single-writer lock against real processes: a fresh lock, a lock held by
// a live second process, a stale one left by a process that is gone, and
// lock files whose text is no process id.
#include "node/startup/writer_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>

#include "support/fault_file_system.h"
#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using testing::FaultFileSystem;
using testing::FsOp;
using testing::ScratchDir;
using testing::file_exists;
using testing::read_file;
using testing::write_file;

std::string in_use_text(const std::string& dir) {
  return dir + " is in use by another running orvel-node; two writers on one op log would fork the chain";
}

std::string my_pid() { return std::to_string(::getpid()); }

// The id of a process that has exited and been reaped.
pid_t gone_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A second process, alive until this object ends. With `lock_dir` it takes the
// writer lock on that directory first and holds it until it is told to end.
class SecondProcess {
 public:
  explicit SecondProcess(const std::string& lock_dir = {}) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      char outcome = 'y';
      WriterLock lock;
      if (!lock_dir.empty()) {
        Result<WriterLock, WriterLockFailure> taken = acquire_writer_lock(lock_dir);
        if (taken) lock = std::move(*taken);
        else outcome = 'n';
      }
      (void)!::write(ready[1], &outcome, 1);
      char c;
      (void)!::read(hold[0], &c, 1);  // returns when the parent closes its end
      release_writer_lock(lock);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char outcome = 0;
    if (::read(ready[0], &outcome, 1) != 1) outcome = 0;
    ::close(ready[0]);
    took_lock_ = outcome == 'y';
  }
  ~SecondProcess() { end(); }

  pid_t pid() const { return pid_; }
  bool took_lock() const { return took_lock_; }
  void end() {
    if (hold_ < 0) return;
    ::close(hold_);
    hold_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool took_lock_ = false;
};

// Sets the file's modification time `seconds` from now (negative: in the past).
void set_mtime(const std::string& path, int64_t seconds) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class WriterLockTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  const std::string dir = scratch.path() + "/root/.orvel";
  const std::string lock_path = dir + "/wdlock";

  std::string try_lock() {
    Result<WriterLock, WriterLockFailure> r = acquire_writer_lock(dir);
    if (!r) return writer_lock_error(dir, r.error());
    WriterLock held = std::move(*r);
    return "taken, holding " + read_file(lock_path);
  }
};

TEST_F(WriterLockTest, FreshLockHoldsThePidUntilReleased) {
  Result<WriterLock, WriterLockFailure> lock = acquire_writer_lock(dir);  // creates the data directory
  ASSERT_TRUE(lock.ok()) << writer_lock_error(dir, lock.error());
  EXPECT_EQ(lock->path(), lock_path);
  EXPECT_EQ(read_file(lock_path), my_pid());  // digits only, no newline

  // This process is alive, so a second taker in it is refused too.
  Result<WriterLock, WriterLockFailure> again = acquire_writer_lock(dir);
  ASSERT_FALSE(again.ok());
  EXPECT_FALSE(again.error().error.has_value());
  EXPECT_EQ(writer_lock_error(dir, again.error()), in_use_text(dir));

  release_writer_lock(*lock);
  EXPECT_FALSE(file_exists(lock_path));
  EXPECT_FALSE(lock->path().has_value());
  release_writer_lock(*lock);  // a second release does nothing

  {
    Result<WriterLock, WriterLockFailure> scoped = acquire_writer_lock(dir);
    ASSERT_TRUE(scoped.ok());
  }
  EXPECT_FALSE(file_exists(lock_path));  // released when the lock ends
}

TEST_F(WriterLockTest, ASecondProcessHoldingTheLockRefusesTheStart) {
  SecondProcess holder(dir);
  ASSERT_TRUE(holder.took_lock());
  EXPECT_EQ(read_file(lock_path), std::to_string(holder.pid()));
  EXPECT_EQ(try_lock(), in_use_text(dir));
  EXPECT_EQ(read_file(lock_path), std::to_string(holder.pid()));  // never touched

  holder.end();  // releases and exits
  EXPECT_FALSE(file_exists(lock_path));
  EXPECT_EQ(try_lock(), "taken, holding " + my_pid());
}

TEST_F(WriterLockTest, LiveAndGoneHoldersByTheirId) {
  SecondProcess live;  // any live process, orvel-node or not
  const std::string alive = std::to_string(live.pid());
  const std::string gone = std::to_string(gone_pid());
  const std::pair<std::string, bool> cases[] = {
      {alive, true},         {alive + "\n", true}, {"+" + alive, true}, {" " + alive + " \r\n", true},
      {gone, false},         {gone + "\n", false}, {"+" + gone, false},
  };
  for (const auto& [text, in_use] : cases) {
    SCOPED_TRACE(text);
    std::filesystem::create_directories(dir);
    write_file(lock_path, text);
    // The id decides, however fresh the file.
    EXPECT_EQ(try_lock(), in_use ? in_use_text(dir) : "taken, holding " + my_pid());
    if (in_use) {
      EXPECT_EQ(read_file(lock_path), text);
    }
    ::unlink(lock_path.c_str());
  }
}

TEST_F(WriterLockTest, TextThatIsNoIdIsStaleOnlyAfterThirtySeconds) {
  const struct {
    std::string text;
    int64_t age_offset;  // modification time relative to now
    bool in_use;
  } cases[] = {
      {"not a pid", 0, true},
      {"not a pid", -29, true},
      {"not a pid", -31, false},
      {"not a pid", 3600, true},  // a time in the future is not old
      {"", 0, true},
      {"", -31, false},
      {"4294967296", 0, true},  // beyond 32 bits: no id
      {"4294967296", -31, false},
      {"-5", -31, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.age_offset));
    std::filesystem::create_directories(dir);
    write_file(lock_path, c.text);
    set_mtime(lock_path, c.age_offset);
    EXPECT_EQ(try_lock(), c.in_use ? in_use_text(dir) : "taken, holding " + my_pid());
    ::unlink(lock_path.c_str());
  }
}

TEST_F(WriterLockTest, LockFileThatIsNotUtf8IsReportedAndKept) {
  std::filesystem::create_directories(dir);
  write_file(lock_path, "12\xff");
  set_mtime(lock_path, -3600);
  EXPECT_EQ(try_lock(), "locking " + dir + ": stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(lock_path), "12\xff");
}

TEST_F(WriterLockTest, ReleaseLeavesAnotherProcesssLockAlone) {
  Result<WriterLock, WriterLockFailure> lock = acquire_writer_lock(dir);
  ASSERT_TRUE(lock.ok());
  write_file(lock_path, "1");  // taken over meanwhile by someone else
  release_writer_lock(*lock);
  EXPECT_EQ(read_file(lock_path), "1");
}

TEST_F(WriterLockTest, FailedWriteOrFlushLeavesNoLockFile) {
  for (FsOp op : {FsOp::Write, FsOp::Fsync}) {
    FaultFileSystem fs;
    fs.fail(op, 1, EIO);
    Result<WriterLock, WriterLockFailure> r = acquire_writer_lock(dir, fs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(writer_lock_error(dir, r.error()), "locking " + dir + ": Input/output error (os error 5)");
    EXPECT_FALSE(file_exists(lock_path));
  }
}

TEST_F(WriterLockTest, StaleLockThatCannotBeRemovedIsReportedNotSpunOn) {
  std::filesystem::create_directories(dir);
  write_file(lock_path, std::to_string(gone_pid()));
  FaultFileSystem fs;
  for (int nth = 1; nth <= 5; ++nth) fs.fail(FsOp::Unlink, nth, EACCES);
  Result<WriterLock, WriterLockFailure> r = acquire_writer_lock(dir, fs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(writer_lock_error(dir, r.error()), "locking " + dir + ": Permission denied (os error 13)");
  EXPECT_EQ(fs.calls(FsOp::Unlink), 1);
}

TEST_F(WriterLockTest, DataDirectoryThatCannotBeMadeIsASystemError) {
  write_file(scratch.path() + "/root", "a file where the root should be");
  EXPECT_EQ(try_lock(), "locking " + dir + ": File exists (os error 17)");
}

TEST(ProcessLiveness, OnlyAProcessKnownToBeAbsentIsGone) {
  EXPECT_FALSE(process_known_gone(static_cast<uint32_t>(::getpid())));
  EXPECT_TRUE(process_known_gone(static_cast<uint32_t>(gone_pid())));
  // A failed look at /proc/<pid> says the process is gone only when the
  // answer is "no such entry" from a mounted /proc; any other error may hide
  // a live writer.
  const std::tuple<int, bool, bool> cases[] = {
      {ENOENT, true, true},  {ENOENT, false, false}, {EACCES, true, false},
      {EIO, true, false},    {ENOMEM, true, false},  {ELOOP, true, false},
  };
  for (const auto& [error, mounted, gone] : cases)
    EXPECT_EQ(proc_lookup_error_means_gone(error, mounted), gone) << error << " " << mounted;
}

}  // namespace
}  // namespace orvel
