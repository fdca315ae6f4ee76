/*
 * Drives a merge queue until nothing is pending or something outside the proposals stops it. Each
 * pass of run_queue_round pops entries from the front, chains their merges, runs the jobs, submits
 * the verdicts as checks, and then lands, rejects or requeues. Progress lives in the MergeQueue,
 * which land_ready_entries also works on, while the result gathers what happened to the entries. A
 * popped entry must end up landed, rejected or back in `pending` in its old order, and every exit
 * from the loop keeps to that.
 */
#include <algorithm>

#include "queue/landing.h"
#include "queue/merge_queue.h"
#include "store/mem_store.h"
#include "store/tree_entry.h"
#include "view/op_encode.h"

namespace orvel {

// The round calls `hook` without a null check, so a replacement for this default must not be null.
MergeQueue::MergeQueue(std::string state_, std::unique_ptr<Speculator> speculator_)
    : state(std::move(state_)),
      speculator(std::move(speculator_)),
      hook(std::make_shared<NullHook>()),
      lander(std::make_unique<WorkspaceLander>()) {}

std::string queue_memo_key(const std::string& base, const std::string& state, const std::string& subject) {
  // The store serves only to derive the content names and is dropped on return; the key therefore
  // depends on nothing but the three texts and their roles.
  MemStore store;
  auto put = [&store](const std::string& text) {
    Result<ContentHash, StoreError> r = store_put(store, text, kQueueChunkParams);
    if (!r) fatal("MemStore writes cannot fail");
    return std::move(*r);
  };
  ContentHash b = put(base);
  ContentHash l = put(state);
  ContentHash r = put(subject);
  return digest_text(blake3_content_hash(encode_tree_entry(TreeEntry{TreeEntry::Conflict{std::move(b), l, r}})));
}

namespace {

// Puts the entries of `members` back at the front of `pending`, in their order.
template <class It>
void requeue_front(std::deque<QueueEntry>& pending, It first, It last) {
  // Walks backwards because each push goes to the very front: for A, B, C it pushes C, B, A, and
  // `pending` then starts A, B, C. The speculative states are dropped, so the entries are merged
  // anew later.
  while (last != first) {
    --last;
    pending.push_front(last->entry);
  }
}

CheckStatus check_status_of(const JobOutcome& outcome) {
  struct Visitor {
    CheckStatus operator()(const JobOutcome::Passed&) const { return CheckStatus::Passed; }
    CheckStatus operator()(const JobOutcome::Failed&) const { return CheckStatus::Failed; }
    CheckStatus operator()(const JobOutcome::Error&) const { return CheckStatus::Errored; }
    CheckStatus operator()(const JobOutcome::TimedOut&) const { return CheckStatus::Errored; }
  };
  return std::visit(Visitor{}, outcome.value);
}

void submit_check(const QueueRecorder& recorder, QueueSubmitter& sequencer, ContentHash subject, CheckStatus status,
                  std::string evidence, std::vector<std::string>& unreported) {
  ViewOp op;
  op.kind = op::RecordCheck{std::move(subject), recorder.check, status, std::move(evidence), recorder.reporter,
                            recorder.target_ref};
  std::string payload;
  std::optional<Witness> author;
  if (recorder.signer) {
    SignedQueueOp signed_op = (*recorder.signer)(recorder.reporter, op);
    payload = std::move(signed_op.payload);
    author = std::move(signed_op.author);
  } else {
    payload = encode_view_op(op);
  }
  // The op is submitted on the same channel it was signed for. A refusal is only collected, so a
  // check that cannot be recorded does not stop the round.
  Result<QueueLanding, std::string> r = sequencer.submit(recorder.reporter, std::move(payload), std::move(author));
  if (!r) unreported.push_back(std::move(r.error()));
}

void record_checks(const QueueRecorder& recorder, QueueSubmitter& sequencer, const std::vector<DifferentialJob>& jobs,
                   const std::vector<JobOutcome>& outcomes, std::vector<std::string>& unreported) {
  // outcomes[k] must answer jobs[k], so the caller evens out the lengths first. These checks sit
  // on the speculative state, unlike those for unmergeable entries, which sit on the proposal's
  // subject.
  for (size_t k = 0; k < jobs.size(); ++k)
    submit_check(recorder, sequencer, jobs[k].revision, check_status_of(outcomes[k]), job_outcome_text(outcomes[k]),
                 unreported);
}

// An entry the backend could not merge: its subject and why.
struct UnmergeableCheck {
  ContentHash subject;
  std::string reason;
};

// The check that tells the proposer why its entry was not merged.
void record_unmergeable(const std::optional<QueueRecorder>& recorder, QueueSubmitter& sequencer,
                        std::vector<UnmergeableCheck>& checks, std::vector<std::string>& unreported) {
  if (recorder)
    for (UnmergeableCheck& c : checks)
      submit_check(*recorder, sequencer, std::move(c.subject), CheckStatus::Failed,
                   std::string(kUnmergeableEvidencePrefix) + c.reason, unreported);
  checks.clear();
}

}  // namespace

QueueRoundResult run_queue_round(MergeQueue& q, JobExecutor& executor, QueueSubmitter& sequencer) {
  QueueRoundResult result;
  // A size outside 1..max_train (max_train at least 1) would stop the round
  // from taking anything; it is brought back into range.
  q.max_train = std::max<uint32_t>(q.max_train, 1);
  // std::clamp is undefined when the upper bound is below the lower, so max_train has to be raised
  // first.
  q.train_size = std::clamp<uint32_t>(q.train_size, 1, q.max_train);

  while (!q.pending.empty()) {
    // Formation.
    const size_t take = std::min<size_t>(q.pending.size(), q.train_size);
    std::string current = q.state;
    std::vector<TrainMember> train;
    std::optional<std::string> stall;
    std::vector<UnmergeableCheck> unmergeable;
    for (size_t k = 0; k < take; ++k) {
      // `take` was fixed before the loop, so a rejected entry uses up a place: with take 4 and one
      // conflict the train has 3 members.
      QueueEntry e = std::move(q.pending.front());
      q.pending.pop_front();
      // (Nothing can match an empty set: the fingerprint is not needed then.)
      if (!q.landed.empty() && q.landed.count(q.speculator->diff_fingerprint(e)) != 0) {
        result.rejected.emplace_back(e.ordinal, RejectReason{RejectReason::AlreadyLanded{}});
        continue;
      }
      std::optional<std::string> merged;
      SpeculationOutcome outcome;
      // The key uses `current`, not q.state: the same entry behind different train members is a
      // different merge. On a hit `outcome` stays at its default and is not looked at.
      if (auto it = q.memo.find(queue_memo_key(e.base, current, e.subject)); it != q.memo.end()) {
        merged = it->second;
      } else {
        outcome = q.speculator->speculate(e.base, current, e.subject);
        if (auto* m = std::get_if<SpeculationOutcome::Merged>(&outcome.value)) merged = std::move(m->state);
      }
      if (merged) {
        // A merge that changed nothing may be of a subject the target already
        // holds: that entry is landed, and gets neither a job nor an op.
        if (*merged == current && q.speculator->already_contains(q.state, e.subject)) {
          result.rejected.emplace_back(e.ordinal, RejectReason{RejectReason::AlreadyLanded{}});
          continue;
        }
        // Copied before the next line moves the text out of `merged`.
        current = *merged;
        train.push_back(TrainMember{std::move(e), std::move(*merged)});
      } else if (std::holds_alternative<SpeculationOutcome::Conflict>(outcome.value)) {
        result.rejected.emplace_back(e.ordinal, RejectReason{RejectReason::Conflict{}});
      } else if (auto* n = std::get_if<SpeculationOutcome::Unmergeable>(&outcome.value)) {
        // The entry's own rejection, with a check on its subject; the next
        // entry speculates on the same state.
        if (std::optional<ContentHash> subject = q.speculator->subject_id(e.subject))
          unmergeable.push_back(UnmergeableCheck{std::move(*subject), n->reason});
        // The reason is moved only now, after the check above took its copy. Without a subject id
        // the entry is still rejected, just without a check.
        result.rejected.emplace_back(e.ordinal, RejectReason{RejectReason::Unmergeable{std::move(n->reason)}});
      } else if (auto* u = std::get_if<SpeculationOutcome::Unsafe>(&outcome.value)) {
        result.rejected.emplace_back(
            e.ordinal, RejectReason{RejectReason::SafetyViolation{std::move(u->strategy), std::move(u->violation)}});
      } else {
        const auto& f = std::get<SpeculationOutcome::Failed>(outcome.value);
        stall = "speculator `" + q.speculator->name() + "`: " + f.message;
        // Goes back before the train does, so that the members popped earlier end up in front of
        // it.
        q.pending.push_front(std::move(e));
        break;
      }
    }
    // Submitted even when the round is about to stall: these entries are already rejected and will
    // not come round again.
    record_unmergeable(q.recorder, sequencer, unmergeable, result.unreported_checks);
    if (stall) {
      requeue_front(q.pending, train.begin(), train.end());
      result.stalled = std::move(stall);
      break;
    }

    // Jobs: one per member, in one call (also for an empty train).
    std::vector<DifferentialJob> jobs;
    jobs.reserve(train.size());
    for (const TrainMember& m : train)
      jobs.push_back(DifferentialJob{q.speculator->state_id(m.state), q.job_settings.command, std::nullopt,
                                     q.job_settings.timeout.value_or(kDefaultJobTimeout), q.job_settings.env});
    std::vector<JobOutcome> outcomes = executor.run_jobs(jobs);
    // A missing answer becomes an error, which neither passes nor rejects the entry: with 3 jobs
    // and 2 passes, two members land and the round stalls on the third.
    outcomes.resize(jobs.size(), JobOutcome::error("local", "the executor answered short"));

    if (q.recorder) record_checks(*q.recorder, sequencer, jobs, outcomes, result.unreported_checks);

    // Verdict.
    size_t i = 0;
    while (i < outcomes.size() && outcomes[i].is_passed()) ++i;
    // With outcomes pass, pass, fail, pass, i is 2 and members 0 and 1 are ready; the pass of
    // member 3 does not count, as its state contains member 2.
    std::deque<TrainMember> ready(train.begin(), train.begin() + static_cast<std::ptrdiff_t>(i));
    Status<std::string> landed = land_ready_entries(q, sequencer, ready, result.merged,
                                                    i == train.size() ? "train landed clean" : "green prefix landed");
    if (!landed) {
      // The tail goes back first and `ready` second, which puts `ready` in front. Member i returns
      // as well, even if its job failed, and is tested again.
      requeue_front(q.pending, train.begin() + static_cast<std::ptrdiff_t>(i), train.end());
      requeue_front(q.pending, ready.begin(), ready.end());
      result.stalled = std::move(landed.error());
      break;
    }
    if (i == train.size()) continue;

    const JobOutcome& bad = outcomes[i];
    // An error or a timeout is no verdict on the change, so the entry stays pending and the round
    // stops.
    if (!std::holds_alternative<JobOutcome::Failed>(bad.value)) {
      result.stalled = job_outcome_text(bad);
      requeue_front(q.pending, train.begin() + static_cast<std::ptrdiff_t>(i), train.end());
      break;
    }

    // The states before member i passed, so the failure is put down to what member i added.
    const uint64_t failed = train[i].entry.ordinal;
    result.rejected.emplace_back(failed, RejectReason{RejectReason::CiFailure{}});
    std::vector<TrainMember> rest(std::make_move_iterator(train.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                                  std::make_move_iterator(train.end()));
    std::set<uint64_t> ejected{failed};
    auto joins = [&ejected](const QueueEntry& e) {
      if (ejected.count(e.ordinal) != 0) return false;
      return std::any_of(e.depends.begin(), e.depends.end(), [&](uint64_t d) { return ejected.count(d) != 0; });
    };
    // Repeats until a pass adds nothing, since a dependent may stand before the entry it depends
    // on. If 5 failed and `rest` holds 7 (depends on 6), then 6 (depends on 5), the first pass
    // adds 6 and the second adds 7.
    for (bool grew = true; grew;) {
      grew = false;
      for (const TrainMember& m : rest)
        if (joins(m.entry)) grew = ejected.insert(m.entry.ordinal).second || grew;
      for (const QueueEntry& e : q.pending)
        if (joins(e)) grew = ejected.insert(e.ordinal).second || grew;
    }
    if (ejected.size() > 1) {
      const RejectReason why{RejectReason::DependencyEjection{failed}};
      // Backwards for push_front to keep the order, so these rejections are listed last member
      // first. Each names the entry that failed, not the direct dependency.
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        if (ejected.count(it->entry.ordinal) != 0) result.rejected.emplace_back(it->entry.ordinal, why);
        else q.pending.push_front(std::move(it->entry));
      }
      std::deque<QueueEntry> kept;
      for (QueueEntry& e : q.pending) {
        if (ejected.count(e.ordinal) != 0) result.rejected.emplace_back(e.ordinal, why);
        else kept.push_back(std::move(e));
      }
      q.pending = std::move(kept);
    } else {
      // Repeated failures take 20 to 10, 5, 2 and 1; at 1 the size stays and no event is recorded.
      uint32_t halved = std::min(std::max<uint32_t>(q.train_size / 2, 1), q.max_train);
      if (halved != q.train_size) {
        WindowResize event{q.train_size, halved, "combined build failed"};
        q.train_size = halved;
        q.hook->record(std::move(event));
      }
      requeue_front(q.pending, rest.begin(), rest.end());
    }
  }
  result.tip = q.state;
  return result;
}

}  // namespace orvel
