// JobUsers: the identities CI jobs run as, each lent to one job at a time.
//
// A job runs as a user no other running job has, so one job cannot signal,
// trace or read the processes of another, nor enter its checkout or HOME
// (both mode 0700, owned by the job's user). A user is lent for the whole
// life of a job: its checkout and HOME handed over, the job run, every
// process left under the user killed (a dedicated pool only), and what the
// job left removed with the user's own rights; only then is it lent again.
//
// A dedicated pool is a range of uids the operator gives the queue alone
// (--queue-job-uids FIRST-LAST): each job runs as uid N and gid N, with no
// supplementary group; the uids need no account. Without one, a root node
// lends `nobody` alone, so its jobs run one at a time; nobody's other
// processes on the machine are not the queue's and are never killed.
//
//   parse_job_uid_range("200000-200007") -> {200000, 200007}: 8 jobs at once
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "queue/child_process.h"

namespace orvel {

struct JobUidRange {
  uid_t first = 0;
  uid_t last = 0;
  bool operator==(const JobUidRange&) const = default;
};

// The most uids one range may hold.
inline constexpr uint64_t kJobUidRangeMax = 65536;

// "FIRST-LAST", decimal, 1 <= FIRST <= LAST <= 4294967294, at most
// kJobUidRangeMax uids; the error is the start-up refusal:
// "--queue-job-uids needs FIRST-LAST: two uids from 1 to 4294967294, the
// first not above the last, at most 65536 of them".
Result<JobUidRange, std::string> parse_job_uid_range(std::string_view text);

class JobUsers {
 public:
  // Each uid of the range, with the gid of the same number.
  static std::shared_ptr<JobUsers> dedicated(JobUidRange range);
  // One identity the queue does not own alone (nobody).
  static std::shared_ptr<JobUsers> shared(JobIdentity identity);

  JobUsers(const JobUsers&) = delete;
  JobUsers& operator=(const JobUsers&) = delete;

  // Whether the identities are the queue's alone, so that every process
  // running under one when its job has ended is a leftover of that job.
  bool is_dedicated() const { return dedicated_; }
  size_t size() const { return size_; }

  // One identity, lent until the lease is dropped.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : users_(other.users_), identity_(other.identity_) { other.users_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    const JobIdentity& identity() const { return identity_; }

   private:
    friend class JobUsers;
    Lease(JobUsers* users, JobIdentity identity) : users_(users), identity_(identity) {}
    JobUsers* users_;
    JobIdentity identity_;
  };

  // Blocks until an identity is free and lends it.
  Lease acquire();

 private:
  JobUsers(JobUidRange range, bool dedicated);
  void give_back(const JobIdentity& identity);

  const JobUidRange range_;
  const bool dedicated_;
  const size_t size_;
  std::mutex mutex_;  // "job users lock": guards next_ and returned_
  std::condition_variable freed_;
  uint64_t next_ = 0;                  // identities never lent yet start here
  std::vector<JobIdentity> returned_;  // identities lent and given back
  gid_t shared_gid_ = 0;               // the gid of a shared identity
};

// Kills, with SIGKILL and until none is left, every process running under
// `identity`'s uid, from a child that has taken that identity (so it reaches
// nothing else). Refuses uid 0 and the node's own uid.
Status<IoError> kill_processes_of(const JobIdentity& identity);

}  // namespace orvel
