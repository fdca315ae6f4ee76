// Fakes of the merge queue's collaborators for round and landing tests.
//
// States are texts: the queue starts at "T" and merging subject "s3" onto
// state X gives "X|s3". A state's id is the BLAKE3 hash of its text, and the
// fake speculator remembers every state it made so the fake executor can find
// the member a job belongs to.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "queue/landing.h"
#include "queue/merge_queue.h"
#include "view/op_encode.h"

namespace orvel::testing {

struct FakeWorld {
  std::set<std::string> conflicts;         // subjects that conflict
  std::set<std::string> backend_failures;  // subjects on which the backend fails
  std::map<std::string, std::string> unmergeable;  // subject -> why the backend cannot merge it
  std::map<std::string, std::string> change_of;  // subject -> fingerprint (default: the subject)
  std::map<std::string, JobOutcome> outcome_of;  // subject -> job outcome (default: passed)
  std::map<ContentHash, std::string> state_of_id;
  int speculations = 0;
  std::vector<std::pair<std::string, std::string>> speculated;  // (state, subject)
  std::vector<size_t> job_calls;
  std::vector<std::vector<DifferentialJob>> jobs_seen;
};

// The subject whose merge made a state: the text after its last '|'.
inline std::string last_subject(const std::string& state) {
  size_t bar = state.rfind('|');
  return bar == std::string::npos ? std::string() : state.substr(bar + 1);
}

class FakeSpeculator final : public Speculator {
 public:
  explicit FakeSpeculator(FakeWorld& w) : w_(w) {}
  std::string name() const override { return "fake"; }
  SpeculationOutcome speculate(const std::string&, const std::string& state, const std::string& subject) override {
    ++w_.speculations;
    w_.speculated.emplace_back(state, subject);
    if (w_.backend_failures.count(subject)) return {SpeculationOutcome::Failed{"boom on " + subject}};
    if (w_.conflicts.count(subject)) return {SpeculationOutcome::Conflict{}};
    if (auto it = w_.unmergeable.find(subject); it != w_.unmergeable.end())
      return {SpeculationOutcome::Unmergeable{it->second}};
    if (already_contains(state, subject)) return {SpeculationOutcome::Merged{state}};  // nothing to merge
    return {SpeculationOutcome::Merged{state + "|" + subject}};
  }
  std::string diff_fingerprint(const QueueEntry& e) override {
    auto it = w_.change_of.find(e.subject);
    return it == w_.change_of.end() ? "change:" + e.subject : it->second;
  }
  ContentHash state_id(const std::string& state) override {
    ContentHash id = blake3_content_hash(state);
    w_.state_of_id[id] = state;
    return id;
  }
  std::optional<ContentHash> subject_id(const std::string& subject) override {
    return blake3_content_hash("subject:" + subject);
  }
  bool already_contains(const std::string& tip, const std::string& subject) override {
    std::string t = tip + "|";
    return t.find("|" + subject + "|") != std::string::npos;
  }

 private:
  FakeWorld& w_;
};

class FakeExecutor final : public JobExecutor {
 public:
  explicit FakeExecutor(FakeWorld& w) : w_(w) {}
  std::vector<JobOutcome> run_jobs(const std::vector<DifferentialJob>& jobs) override {
    w_.job_calls.push_back(jobs.size());
    w_.jobs_seen.push_back(jobs);
    std::vector<JobOutcome> out;
    for (const DifferentialJob& j : jobs) {
      auto it = w_.outcome_of.find(last_subject(w_.state_of_id.at(j.revision)));
      out.push_back(it == w_.outcome_of.end() ? JobOutcome::passed() : it->second);
    }
    return out;
  }

 private:
  FakeWorld& w_;
};

struct Submission {
  std::string channel;
  std::string payload;
  std::optional<Witness> author;
};

// Accepts every op except those the refusal rule names.
class FakeSubmitter final : public QueueSubmitter {
 public:
  std::vector<Submission> submitted;
  std::function<std::optional<std::string>(const Submission&)> refuse = [](const Submission&) {
    return std::optional<std::string>();
  };

  Result<QueueLanding, std::string> submit(const std::string& channel, std::string payload,
                                           std::optional<Witness> author) override {
    submitted.push_back(Submission{channel, std::move(payload), std::move(author)});
    if (std::optional<std::string> no = refuse(submitted.back())) return Err(*no);
    return QueueLanding{submitted.size() - 1, blake3_content_hash(submitted.back().payload)};
  }
};

class RecordingHook final : public QueueHook {
 public:
  std::vector<WindowResize> events;
  void record(WindowResize e) override { events.push_back(std::move(e)); }
  bool enabled() const override { return true; }
};

inline std::vector<std::string> event_texts(const std::vector<WindowResize>& events) {
  std::vector<std::string> out;
  for (const WindowResize& e : events)
    out.push_back(std::to_string(e.from) + ">" + std::to_string(e.to) + ":" + e.cause);
  return out;
}

inline QueueEntry entry(uint64_t ordinal, std::vector<uint64_t> depends = {}) {
  return QueueEntry{"p" + std::to_string(ordinal), "b", "s" + std::to_string(ordinal), std::move(depends), ordinal};
}

}  // namespace orvel::testing
