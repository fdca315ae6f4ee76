/*
 * Keeps a second node off a data directory by means of a lock file that holds the owner's process
 * id. acquire_writer_lock loops: it tries an exclusive create, and when the file exists it judges
 * the holder, then either reports it in use or removes the stale file and tries again. The
 * returned WriterLock owns the path; its destructor, a move assignment over it or
 * release_writer_lock gives it up. Release reads the file again and deletes it only while it still
 * holds this process's id.
 */
#include "node/startup/writer_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "common/file_text.h"
#include "common/utf8.h"
#include "node/startup/unsigned_decimal.h"

namespace orvel {

namespace {

// Applies only to a lock file whose text is not a process id, such as one still empty because its
// creator has not written yet.
constexpr int64_t kNonIdStaleSeconds = 30;

struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// Size and modification time serve as a cheap fingerprint, compared before a stale file is
// removed.
struct LockFileState {
  uint64_t size = 0;
  std::optional<FileTime> modified;
};

Result<LockFileState, IoError> look_at(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Err(IoError::from_errno(errno));
  return LockFileState{static_cast<uint64_t>(st.st_size), FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
}

// Strictly more than 30 seconds between the modification and now.
bool older_than_stale_age(const FileTime& modified) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Modified at 100.9 s and now 131.0 s gives 31 s - 0.9 s = 30.1 s, which is stale; exactly 30 s
  // is not.
  int64_t ns_since = (static_cast<int64_t>(now.tv_sec) - modified.seconds) * 1000000000LL +
                     (static_cast<int64_t>(now.tv_nsec) - modified.nanoseconds);
  return ns_since > kNonIdStaleSeconds * 1000000000LL;
}

enum class Holder { InUse, Stale };

// A text that parses as a 32-bit id is decided by the process alone, however old the file is.
// Other text, including a number above UINT32_MAX, is decided by age. Doubt counts as in use,
// since wrongly calling a lock stale would let two writers in.
Holder judge(const std::string& path, std::string_view trimmed) {
  if (std::optional<uint64_t> pid = parse_unsigned_decimal(trimmed, UINT32_MAX))
    return process_known_gone(static_cast<uint32_t>(*pid)) ? Holder::Stale : Holder::InUse;
  Result<LockFileState, IoError> again = look_at(path);
  if (!again || !again->modified) return Holder::InUse;
  return older_than_stale_age(*again->modified) ? Holder::Stale : Holder::InUse;
}

std::string join(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Creates the lock file holding `pid`; nothing when it exists already.
Result<bool, IoError> try_create(FileSystem& fs, const std::string& path, const std::string& pid) {
  // O_EXCL makes the check and the creation one atomic step, so of several racing starters only
  // one gets the file.
  Result<FileHandle, IoError> file = fs.open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!file) {
    if (file.error().kind == IoError::Kind::AlreadyExists) return false;
    return Err(std::move(file.error()));
  }
  Status<IoError> written = write_all(fs, file->fd(), pid);
  if (written) written = fs.fsync(file->fd());
  // Once the id is on disk a failing close changes nothing.
  if (!written) {
    // A half-written lock is taken away again, so that it does not hold up later starts until it
    // ages out.
    file->reset();
    (void)fs.unlink(path);
    return Err(std::move(written.error()));
  }
  return true;
}

}  // namespace

// Releases the lock held so far before taking over the other one. A moved-from optional still
// holds a value, so the source's path is reset explicitly; otherwise its destructor would try a
// release too.
WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
  if (this != &other) {
    release_writer_lock(*this);
    fs_ = other.fs_;
    path_ = std::move(other.path_);
    other.path_.reset();
  }
  return *this;
}

WriterLock::~WriterLock() { release_writer_lock(*this); }

// Only ENOENT from a mounted /proc proves absence; another error, such as EACCES, leaves the
// process counted as alive.
bool proc_lookup_error_means_gone(int error, bool proc_mounted) { return proc_mounted && error == ENOENT; }

bool process_known_gone(uint32_t pid) {
  struct stat st;
  bool proc_mounted = ::stat("/proc/self", &st) == 0;
  if (proc_mounted) {
    std::string dir = "/proc/" + std::to_string(pid);
    if (::stat(dir.c_str(), &st) == 0) return false;
    return proc_lookup_error_means_gone(errno, true);
  }
  // Without /proc: ask the kernel directly. 0 and ids beyond pid_t would name
  // process groups to kill(), so they are never asked about.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  // Signal 0 delivers nothing and only checks the target. EPERM means the process exists under
  // another user, so ESRCH alone counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

Result<WriterLock, WriterLockFailure> acquire_writer_lock(const std::string& data_dir, FileSystem& fs) {
  auto fail = [](IoError e) { return Err(WriterLockFailure{std::move(e)}); };
  if (Status<IoError> made = create_dirs(fs, data_dir, 0777); !made) return fail(std::move(made.error()));
  const std::string pid = std::to_string(::getpid());
  const std::string path = join(data_dir, "wdlock");
  while (true) {
    Result<bool, IoError> created = try_create(fs, path, pid);
    if (!created) return fail(std::move(created.error()));
    if (*created) return WriterLock(fs, path);

    Result<LockFileState, IoError> first = look_at(path);
    if (!first) {
      // The holder released the file between the failed create and this look, so the create is
      // tried again. The later NotFound branches do the same.
      if (first.error().kind == IoError::Kind::NotFound) continue;
      return fail(std::move(first.error()));
    }
    Result<std::string, IoError> text = read_file_text(path, fs);
    if (!text) {
      if (text.error().kind == IoError::Kind::NotFound) continue;
      return fail(std::move(text.error()));
    }
    // A failure without an IoError is how writer_lock_error tells "in use" from an I/O problem.
    if (judge(path, trim_unicode_white_space(*text)) == Holder::InUse) return Err(WriterLockFailure{});

    // Stale: remove it only if it is still the file judged above.
    Result<LockFileState, IoError> second = look_at(path);
    if (!second) {
      if (second.error().kind == IoError::Kind::NotFound) continue;
      return fail(std::move(second.error()));
    }
    Result<std::string, IoError> text_again = read_file_text(path, fs);
    if (!text_again) {
      if (text_again.error().kind == IoError::Kind::NotFound) continue;
      return fail(std::move(text_again.error()));
    }
    // A difference means another starter replaced or filled the file meanwhile, so the verdict no
    // longer applies and judging starts over.
    if (second->size != first->size || *text_again != *text || second->modified != first->modified) continue;
    // A stale lock that cannot be removed would be found stale again at once:
    // report it rather than spin. A racing starter's removal is fine.
    if (Status<IoError> removed = fs.unlink(path); !removed && removed.error().kind != IoError::Kind::NotFound)
      return fail(std::move(removed.error()));
  }
}

std::string writer_lock_error(const std::string& data_dir, const WriterLockFailure& failure) {
  if (failure.error) return "locking " + data_dir + ": " + failure.error->text();
  return data_dir + " is in use by another running orvel-node; two writers on one op log would fork the chain";
}

// The path is taken out first, so a second call, or the destructor after an explicit release, does
// nothing. If the file cannot be read it is left where it is.
void release_writer_lock(WriterLock& lock) {
  if (!lock.path_) return;
  std::string path = std::move(*lock.path_);
  lock.path_.reset();
  Result<std::string, IoError> text = read_file_text(path, *lock.fs_);
  if (!text) return;
  if (trim_unicode_white_space(*text) == std::to_string(::getpid())) (void)lock.fs_->unlink(path);
}

}  // namespace orvel
