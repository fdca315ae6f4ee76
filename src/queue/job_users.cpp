#include "queue/job_users.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace orvel {

namespace {

constexpr uint64_t kUidMax = 4294967294u;  // (uid_t)-1 means "unchanged"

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
  users->shared_gid_ = identity.gid;
  return users;
}

JobUsers::Lease::~Lease() {
  if (users_) users_->give_back(identity_);
}

JobUsers::Lease JobUsers::acquire() {
  std::unique_lock<std::mutex> hold(mutex_);
  freed_.wait(hold, [this] { return !returned_.empty() || next_ < size_; });
  JobIdentity identity;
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
  freed_.notify_one();
}

Status<IoError> kill_processes_of(const JobIdentity& identity) {
  if (identity.uid == 0 || identity.uid == ::geteuid())
    return Err(IoError::custom(IoError::Kind::InvalidInput, "the node's own processes are never killed by uid"));
  const pid_t child = ::fork();
  if (child < 0) return Err(IoError::from_errno(errno));
  if (child == 0) {
    // Only async-signal-safe calls: the node has other threads. The raw
    // calls give this one process the identity, as a job has it; kill(-1)
    // then reaches exactly the processes of that uid, this one aside.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, identity.gid, identity.gid, identity.gid) != 0 ||
        ::syscall(SYS_setresuid, identity.uid, identity.uid, identity.uid) != 0)
      ::_exit(2);
    // A process may fork while it is being killed: again until none is
    // left; a zombie whose parent never reaps it still counts, so the
    // rounds are bounded (about two seconds).
    for (int round = 0; round < 2000; ++round) {
      if (::kill(-1, SIGKILL) != 0) ::_exit(errno == ESRCH ? 0 : 3);
      const struct timespec pause {0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
    ::_exit(4);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return Err(IoError::from_errno(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok{};
  return Err(IoError::custom(IoError::Kind::Other, "processes of uid " + std::to_string(identity.uid) +
                                                       " were still running after two seconds of SIGKILL"));
}

}  // namespace orvel
