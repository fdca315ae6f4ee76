/*
 * Sorts the reviews in the view by who requested them and how far they got, and turns the counts
 * into one JSON section. A single loop puts each review through a series of exits: no known
 * requester, no signing key, outside the cohort, archived, pending, and at last answered. The
 * order of those exits decides which counters a review can reach, and the totals rely on it.
 * Operations are summed separately from the tally, by cohort key. Counts that depend on the cohort
 * are written as null when there is none, so a missing input is never mistaken for a zero.
 */
#include "node/governance/new_actor_reviews.h"

#include "node/governance/evaluation_section.h"
#include "node/governance/review_adjudications.h"

namespace orvel {
namespace {

using Json = nlohmann::json;

Json count_or_null(bool present, uint64_t value) { return present ? Json(value) : Json(nullptr); }

}  // namespace

Json report_new_actor_reviews(const ConcentrationTally& tally, const MaterializedView& view,
                              const std::optional<std::set<std::string>>& cohort,
                              const std::optional<std::filesystem::path>& adjudications_path) {
  // The file is parsed inside this call, so a caller that holds a lock holds it across the read;
  // the overload below takes a file parsed beforehand.
  return report_new_actor_reviews(tally, view, cohort, parse_review_adjudications(adjudications_path));
}

Json report_new_actor_reviews(const ConcentrationTally& tally, const MaterializedView& view,
                              const std::optional<std::set<std::string>>& cohort,
                              const ReviewAdjudicationFile& adjudication_file) {
  // The loop and the output use this checked result, including its loaded state and its error, and
  // not the file as it was parsed.
  const ReviewAdjudications adjudications = check_review_adjudications(adjudication_file, view);
  uint64_t unknown_requester = 0, unsigned_author = 0, signed_reviews = 0;
  uint64_t requested = 0, re_review = 0, rounds = 0, landed = 0, rounds_unlanded = 0;
  uint64_t archived_classified = 0, evidence_lost = 0, pending = 0, request_changes = 0, approved = 0;
  uint64_t eligible = 0;
  // Indexed by the numeric value of ReviewClassification: 0 valid, 1 invalid, 2 slop, 3 unclear,
  // as the output reads them back. Reordering or extending that enum means changing this array,
  // the sum and the output together.
  uint64_t classified[4] = {0, 0, 0, 0};

  for (const auto& [id, review] : view.reviews) {
    auto requester = tally.review_requesters.find(id);
    // Unknown and unsigned requesters are set aside before the cohort test, so reviews = unknown +
    // unsigned + signed holds with or without a cohort.
    if (requester == tally.review_requesters.end()) {
      ++unknown_requester;
      continue;
    }
    if (!requester->second.key_id) {
      ++unsigned_author;
      continue;
    }
    ++signed_reviews;
    // Without a cohort each signed review stops here.
    if (!cohort || !cohort->count(*requester->second.key_id)) continue;
    ++requested;
    if (!review.slashes.empty()) ++re_review;
    uint64_t review_rounds = 0;
    if (auto it = tally.verdicts_per_review.find(id); it != tally.verdicts_per_review.end()) review_rounds = it->second;
    rounds += review_rounds;
    // An unlanded review with 3 rounds adds 3 to both round counters; a landed one adds them to
    // rounds alone.
    if (tally.landed_reviews.count(id)) ++landed;
    else rounds_unlanded += review_rounds;

    std::optional<ReviewClassification> classification;
    if (adjudications.loaded()) {
      if (auto it = adjudications.by_review.find(id); it != adjudications.by_review.end()) classification = it->second;
    }
    // An archived review is eligible only if it was classified, and its verdicts are not
    // consulted. An unclassified one leaves both sides of the coverage ratio untouched.
    if (review.archived) {
      if (classification) {
        ++archived_classified;
        ++eligible;
        ++classified[static_cast<int>(*classification)];
      } else {
        ++evidence_lost;
      }
      continue;
    }
    // Pending is decided before the verdicts are weighed: with reviewers a and b and only a
    // RequestChanges from a, the review is pending. A classification it may have is not counted
    // either, which keeps adjudicated within eligible.
    bool is_pending = review.reviewers.empty() || review.verdicts.empty();
    for (const std::string& reviewer : review.reviewers) is_pending = is_pending || !review.verdicts.count(reviewer);
    if (is_pending) {
      ++pending;
      continue;
    }
    bool changes = false;
    // Looks at every verdict on the review, also one from someone who is not a listed reviewer.
    for (const auto& [who, verdict] : review.verdicts) changes = changes || verdict.verdict == Verdict::RequestChanges;
    ++(changes ? request_changes : approved);
    // An answered live review is eligible even when unclassified, and so lowers the coverage.
    ++eligible;
    if (classification) ++classified[static_cast<int>(*classification)];
  }

  const bool c = cohort.has_value();
  uint64_t accepted_operations = 0;
  if (cohort) {
    for (const std::string& key : *cohort) {
      if (auto it = tally.ops_per_key.find(key); it != tally.ops_per_key.end()) accepted_operations += it->second;
    }
  }
  const uint64_t adjudicated = classified[0] + classified[1] + classified[2] + classified[3];

  // The hash is passed on only for adjudications that loaded; otherwise the section carries null
  // here and the error below.
  Json adjudication = input_descriptor(adjudications.configured, adjudications.loaded(),
                                       adjudications.loaded() ? adjudications.snapshot_hash : std::nullopt);
  adjudication["adjudicated"] = count_or_null(c, adjudicated);
  adjudication["classified"] =
      c ? Json{{"invalid", classified[1]}, {"slop", classified[2]}, {"unclear", classified[3]}, {"valid", classified[0]}}
        : Json(nullptr);
  // With 4 eligible reviews of which 3 are classified this is 7500; with none eligible it is 0.
  adjudication["coverage_basis_points"] = count_or_null(c, share_basis_points(adjudicated, eligible));
  adjudication["eligible"] = count_or_null(c, eligible);
  adjudication["error"] = adjudications.error ? Json(*adjudications.error) : Json(nullptr);
  adjudication["independent"] = false;

  Json section = Json::object();
  section["adjudication"] = std::move(adjudication);
  section["as_of_seq"] = tally.last_seq ? Json(*tally.last_seq) : Json(nullptr);
  section["cohort"] = {{"actor_keys", c ? Json(static_cast<uint64_t>(cohort->size())) : Json(nullptr)},
                       {"available", c},
                       {"definition", "post_activation_non_incumbent_actor_keys"},
                       {"source", "newcomer_harm audit"}};
  section["declared_tripwire"] = {
      {"blocked_on",
       "cohort exit, observation window and tripwire subject are unset, and census adjudication cannot survive a "
       "flood"},
      {"evaluable", false},
      {"max_invalid_or_slop_percent", 20},
      {"min_valid_percent", 5}};
  section["evaluation_complete"] = false;
  section["format_version"] = 2;
  // requested - landed cannot wrap, because the loop raises landed only for a review it has
  // already added to requested.
  section["load"] = c ? Json{{"accepted_operations", accepted_operations},
                             {"review_rounds", rounds},
                             {"review_rounds_on_unlanded", rounds_unlanded},
                             {"reviews_landed", landed},
                             {"reviews_never_landed", requested - landed},
                             {"reviews_requested", requested}}
                      : Json(nullptr);
  section["policy"] = {{"graduation", nullptr},
                       {"sampling", "census"},
                       {"status", "unset_pending_operator_decision"},
                       {"trailing_window", nullptr},
                       {"tripwire_subject", nullptr}};
  section["review_outcomes"] = c ? Json{{"approved", approved},
                                        {"archived_classified", archived_classified},
                                        {"archived_evidence_lost", evidence_lost},
                                        {"pending", pending},
                                        {"re_review_required", re_review},
                                        {"request_changes", request_changes}}
                                 : Json(nullptr);
  section["semantics"] = {
      {"unit",
       "a contribution offered by a cohort key; reviews are a sub-metric because the contributor opens their own "
       "review and can decline to"},
      {"accepted_operations",
       "every accepted signed operation authored by a cohort key, review participation included; counted because "
       "work that never reaches review is invisible to a review-shaped denominator"},
      {"load",
       "objective and adjudication-free, so it keeps measuring when a classifier's coverage collapses; a rate alone "
       "cannot see a flood"},
      {"approved", "live, every listed reviewer answered, and no verdict is RequestChanges \u2014 not a validity judgement"},
      {"request_changes",
       "live, every listed reviewer answered, and at least one standing verdict is RequestChanges \u2014 'needs work', "
       "overwritable, not slop"},
      {"pending", "live and unassigned or not yet answered by every listed reviewer; reported, never counted"},
      {"archived_evidence_lost",
       "archived with no standing classification; a lapse archives an unanswered review on a wall clock, so it is "
       "excluded from both numerator and denominator"},
      {"re_review_required", "overlaps the buckets above; counts cohort reviews carrying a retroactive approval slash"},
      {"attribution",
       "the RequestReview log entry's signing key; that author is not proven to have authored the commit under "
       "review"},
      {"independent",
       "a single-operator node classifies contributions its own reviewers approved; this is self-adjudication, not an "
       "independent judgement"},
      {"indeterminate",
       "structural: the cohort has no exit, the window and tripwire subject are unset, and census adjudication goes "
       "blind in the flood it should detect"}};
  // The unknown and unsigned counts need no cohort and are always numbers. signed_reviews is
  // raised before requested in the loop, so that difference cannot go below 0.
  section["totals"] = {{"attributed_to_cohort", count_or_null(c, requested)},
                       {"excluded_outside_cohort", count_or_null(c, signed_reviews - requested)},
                       {"excluded_unknown_requester", unknown_requester},
                       {"excluded_unsigned_author", unsigned_author},
                       {"reviews", static_cast<uint64_t>(view.reviews.size())}};
  section["tripwire_observed"] = nullptr;
  section["tripwire_status"] = "indeterminate";
  section["unit"] = "contribution_offered";
  return section;
}

}  // namespace orvel
