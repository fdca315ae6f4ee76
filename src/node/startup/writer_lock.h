// The single-writer lock: one node process per op log, and per repository
// root: a node without a keys file takes it too (creating the data directory
// for it), since adopting the repositories rewrites their hooks.
//
// Lock file `wdlock` in the data directory `<root>/.orvel`: the holder's
// process id as unsigned decimal digits, no sign, padding or newline,
//
//   4242
//
// created exclusively (mode 0666 before the umask) and flushed to disk before
// the lock counts as taken. A lock file is stale, and taken over, when
//   - its trimmed text is a process id (an optional "+" and digits, 32-bit)
//     whose process is known to be gone, or
//   - its text is no process id (an empty file included) and it was last
//     modified more than 30 seconds ago (a time in the future is not old).
// A lock whose holder cannot be told gone (the process table cannot be
// looked at) counts as held: two writers on one log would fork its chain.
// The takeover removes the stale file only when a second look finds the same
// size, text and modification time, so it never removes a lock that a racing
// starter created meanwhile; exclusive creation then picks one winner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/file_system.h"
#include "common/io_error.h"
#include "common/result.h"

namespace orvel {

// The held lock: the path of the lock file, or nothing. Releases itself when
// destroyed; a process that ends without returning (killed, or the exit on a
// lost log) leaves the file behind for the next start to find stale.
class WriterLock {
 public:
  WriterLock() = default;
  WriterLock(FileSystem& fs, std::string path) : fs_(&fs), path_(std::move(path)) {}
  WriterLock(WriterLock&& other) noexcept : fs_(other.fs_), path_(std::move(other.path_)) { other.path_.reset(); }
  WriterLock& operator=(WriterLock&& other) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock();

  const std::optional<std::string>& path() const { return path_; }

 private:
  friend void release_writer_lock(WriterLock& lock);
  FileSystem* fs_ = nullptr;
  std::optional<std::string> path_;
};

// Why the lock was not taken: a system error, or nothing when another live
// process holds it.
struct WriterLockFailure {
  std::optional<IoError> error;
};

// Creates the data directory with its missing parents (mode 0777 before the
// umask) and takes the lock, taking over a stale one.
Result<WriterLock, WriterLockFailure> acquire_writer_lock(const std::string& data_dir,
                                                          FileSystem& fs = real_file_system());

// "locking {data_dir}: {error}" for a system error; for a lock in use
// "{data_dir} is in use by another running orvel-node; two writers on one op
// log would fork the chain".
std::string writer_lock_error(const std::string& data_dir, const WriterLockFailure& failure);

// Removes the lock file when it still holds this process's id, then forgets
// the path; never fails. Nothing happens for a lock not held.
void release_writer_lock(WriterLock& lock);

// Whether the process `pid` is known not to exist: /proc/<pid> is missing
// while /proc itself is mounted, or, without /proc, the system says there is
// no such process. Every other outcome of looking counts as alive.
bool process_known_gone(uint32_t pid);

// The decision behind process_known_gone for one failed look at /proc/<pid>:
// only "not found" on a mounted /proc says the process is gone.
bool proc_lookup_error_means_gone(int error, bool proc_mounted);

}  // namespace orvel
