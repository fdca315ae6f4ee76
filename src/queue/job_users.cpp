/*
 * Parses the operator's uid range, lends its identities under one lock, and kills by uid what a
 * job left running. A lease takes an identity given back earlier or else the next one never lent;
 * its destructor returns it and wakes one waiter. The lease keeps a bare pointer to its pool, so
 * the pool must outlive it. Killing knows nothing of the pool: it has to happen while the lease is
 * still held, or it would hit the next job lent that uid.
 */
#include "queue/job_users.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvel {

namespace {

constexpr uint64_t kUidMax = 4294967294u;  // (uid_t)-1 means "unchanged"

// Ten digits are enough for 4294967294 and cannot overflow 64 bits. Stopping short of the end
// refuses trailing text, so "1-2-3" fails on its second half, "2-3".
std::optional<uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<JobUidRange, std::string> parse_job_uid_range(std::string_view text) {
  const std::string refusal =
      "--queue-job-uids needs FIRST-LAST: two uids from 1 to 4294967294, the first not above the last, at most " +
      std::to_string(kJobUidRangeMax) + " of them";
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return Err(refusal);
  std::optional<uint64_t> first = decimal(text.substr(0, dash));
  std::optional<uint64_t> last = decimal(text.substr(dash + 1));
  // The order test stands before the subtraction, which would wrap if the first were above the
  // last. For 200000-200007 the count is 7 + 1 = 8.
  if (!first || !last || *first < 1 || *last > kUidMax || *first > *last || *last - *first + 1 > kJobUidRangeMax)
    return Err(refusal);
  return JobUidRange{static_cast<uid_t>(*first), static_cast<uid_t>(*last)};
}

JobUsers::JobUsers(JobUidRange range, bool dedicated)
    : range_(range), dedicated_(dedicated), size_(static_cast<size_t>(range.last - range.first) + 1) {}

std::shared_ptr<JobUsers> JobUsers::dedicated(JobUidRange range) {
  return std::shared_ptr<JobUsers>(new JobUsers(range, true));
}

std::shared_ptr<JobUsers> JobUsers::shared(JobIdentity identity) {
  std::shared_ptr<JobUsers> users(new JobUsers(JobUidRange{identity.uid, identity.uid}, false));
  // Set before the pool is handed to anyone, so no lock is needed.
  users->shared_gid_ = identity.gid;
  return users;
}

// A lease that was moved from has a null pool and returns nothing, so each identity comes back
// once.
JobUsers::Lease::~Lease() {
  if (users_) users_->give_back(identity_);
}

JobUsers::Lease JobUsers::acquire() {
  std::unique_lock<std::mutex> hold(mutex_);
  freed_.wait(hold, [this] { return !returned_.empty() || next_ < size_; });
  JobIdentity identity;
  // Returned identities go first, the latest on top: jobs run strictly one after another keep
  // using range_.first, and next_ advances only when nothing has been given back.
  if (!returned_.empty()) {
    identity = returned_.back();
    returned_.pop_back();
  } else {
    const uid_t uid = static_cast<uid_t>(range_.first + next_++);
    identity = JobIdentity{uid, dedicated_ ? static_cast<gid_t>(uid) : shared_gid_};
  }
  return Lease(this, identity);
}

void JobUsers::give_back(const JobIdentity& identity) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    returned_.push_back(identity);
  }
  // Notified after the lock is dropped, so the woken waiter does not run straight into it.
  freed_.notify_one();
}

namespace {

// Whether a process other than a zombie has `uid` as its real or saved uid:
// one that a process of that uid may still signal.
bool live_process_of(uid_t uid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names in /proc are processes; "self" and the like are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends before its status is opened yields no lines and so counts as gone.
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool zombie = false;
    bool of_uid = false;
    while (std::getline(status, line)) {
      if (line.starts_with("State:")) {
        // The State line comes before Uid in this file, so the zombie answer is settled when the
        // loop breaks below.
        zombie = line.find('Z') != std::string::npos || line.find('X') != std::string::npos;
      } else if (line.starts_with("Uid:")) {
        std::istringstream ids(line.substr(4));
        uint64_t real = 0, effective = 0, saved = 0;
        ids >> real >> effective >> saved;
        of_uid = real == uid || saved == uid;
        break;
      }
    }
    if (of_uid && !zombie) return true;
  }
  return false;
}

}  // namespace

Status<IoError> kill_processes_of(const JobIdentity& identity) {
  // kill(-1) spares only its caller, the forked child; under the node's own uid it would reach the
  // node.
  if (identity.uid == 0 || identity.uid == ::geteuid())
    return Err(IoError::custom(IoError::Kind::InvalidInput, "the node's own processes are never killed by uid"));
  // A process may fork while it is being killed: again until none of the uid
  // is left (zombies aside: they hold nothing and their parents reap them),
  // for at most about two seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const pid_t child = ::fork();
    if (child < 0) return Err(IoError::from_errno(errno));
    // Groups and gid change before the uid, because giving up uid 0 takes away the right to change
    // them.
    if (child == 0) {
      // Only async-signal-safe calls: the node has other threads. The raw
      // calls give this one process the identity, as a job has it; kill(-1)
      // then reaches exactly the processes of that uid, this one aside.
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
          ::syscall(SYS_setresgid, identity.gid, identity.gid, identity.gid) != 0 ||
          ::syscall(SYS_setresuid, identity.uid, identity.uid, identity.uid) != 0)
        ::_exit(2);
      // ESRCH means there was nothing left to kill, which is success here.
      if (::kill(-1, SIGKILL) != 0 && errno != ESRCH) ::_exit(3);
      ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return Err(IoError::from_errno(errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return Err(IoError::custom(IoError::Kind::Other, "processes of uid " + std::to_string(identity.uid) +
                                                           " could not be signalled"));
    }
    // Sending SIGKILL does not mean the process is gone yet, so /proc is read after each round.
    // The deadline is tested only afterwards, so at least one full round is made.
    if (!live_process_of(identity.uid)) return Ok{};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Err(IoError::custom(IoError::Kind::Other, "processes of uid " + std::to_string(identity.uid) +
                                                           " were still running after two seconds of SIGKILL"));
    }
    const struct timespec pause {0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace orvel
