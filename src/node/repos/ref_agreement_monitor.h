// RefAgreementMonitor: the ref agreement of git with the log
// (ref_agreement.h), computed once for all who ask at that time and kept
// from one computation to the next.
//
// Readiness and GET /api/ref-agreement ask through findings(). Callers that
// arrive while a computation runs share the next one (common/single_flight.h),
// so any number of callers cost one computation at a time, and every answer
// was computed wholly after its caller asked.
//
// A computation does not copy the view's refs: the first copies them once,
// repository by repository, and each later one copies again only the
// repositories whose refs the view changed since (ViewCell::Guard::
// repos_changed_since), holding "view lock" only for that. A repository
// that agreed last time, whose refs the view has not changed and whose ref
// files (git_ref_files.h: ref_files_state) are as they were, agrees still
// and runs no git; every other one is compared afresh (check_ref_agreement,
// whose listings are reused while git's ref files are unchanged). Every
// repository under the root is examined, and every one the view names.
//
// Each repository's files and gits are read within a bound
// (repo_time_bound.h): a repository that does not answer in time is one
// unreadable finding of its own ("the repo did not answer within 10 s ..."),
// its git is ended, and it is compared afresh at the next computation, so
// the finding clears once it answers again. A caller waits for a
// computation at most kRefAgreementWait, and not at all once its client
// has gone; either way it gets nothing.
//
// A difference on a ref whose landing was in flight at any moment of the
// computation (platform/landings_in_flight.h: the view has the new value
// and git is still to follow, or the other way round for the reads) is the
// landing's own and is left out; the next computation sees git as it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/single_flight.h"
#include "node/repos/ref_agreement.h"
#include "node/repos/repo_time_bound.h"
#include "oplog/content_hash.h"

namespace orvel {

class LandingsInFlight;
class ViewCell;
struct PlatformState;

// How long a caller waits for a computation another caller runs.
inline constexpr std::chrono::seconds kRefAgreementWait{30};

class RefAgreementMonitor {
 public:
  // `landings` may be null: no landing is then ever in flight. `bound` is
  // how long one repository is waited for.
  RefAgreementMonitor(std::shared_ptr<ViewCell> view, std::string root, std::shared_ptr<LandingsInFlight> landings,
                      std::chrono::milliseconds bound = kRepoAnswerBound);

  // Nothing when the wait passed kRefAgreementWait or `gone` said the
  // caller's client has left.
  std::shared_ptr<const std::vector<RefFinding>> findings(const std::function<bool()>& gone = {});

  // How many computations have begun (for tests and the benchmark).
  uint64_t computations() const { return flight_.started(); }

 private:
  std::vector<RefFinding> compute();

  struct Repo {
    std::map<std::string, ContentHash> refs;  // the view's refs of the repository, full keys
    bool view_changed = true;                 // since it was last compared
    std::optional<std::string> files;         // ref_files_state when it was last compared
    bool agreed = false;                      // no finding then
  };

  const std::shared_ptr<ViewCell> view_;
  const std::string root_;
  const std::shared_ptr<LandingsInFlight> landings_;
  const std::chrono::milliseconds bound_;
  SingleFlight<std::vector<RefFinding>> flight_;
  // Touched only by the computation the flight runs, one at a time; the
  // lock makes that plain. "ref agreement cache lock": guards the three below.
  std::mutex cache_mutex_;
  bool have_view_ = false;
  uint64_t seen_changes_ = 0;  // ViewCell ref_changes() at the last copy
  std::map<std::string, Repo> repos_;
};

// The findings through the platform's monitor, or, on a platform that has
// none, computed here and now (check_ref_agreement). Nothing as findings()
// gives nothing.
std::shared_ptr<const std::vector<RefFinding>> ref_agreement_findings(PlatformState& platform,
                                                                     const std::string& root,
                                                                     const std::function<bool()>& gone = {});

}  // namespace orvel
