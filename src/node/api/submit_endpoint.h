// POST /api/submit and POST /api/submit-batch: signed ops to the sequencer.
//
// One op:
//   landed      200 {"hash":"1e-...","seq":7}                    (+ after-step keys)
//   resubmitted 200 {"already_applied":true,"hash":"1e-...","seq":7}
//               while the first entry is still in the window of recent entries
//   refused     400 the refusal object (code, error, next, expected, actual)
//   not JSON    400 malformed_request "request body is not valid JSON: {parser's message}"
//   bad shape   400 unclassified, carrying the envelope decoder's message
//   log failed  503 with Retry-After when the log's writer could not take it
//               (writer_failure_reply.h: "the op log cannot be written: no
//               space left on device" for a full disk)
// After a landed op: reviewer assignment for a review request that names no
// reviewers (`reviewers` or `assignment_error`), then review retention
// (`archived_reviews`, `retention_errors`, each only when non-empty), then
// the newcomer audit's record (`newcomer_attempt_id` or `newcomer_audit_error`).
//
// A batch, {"ops":[envelope, ...]}, answers 200 {"accepted":N,"rejected":M,
// "results":[...]} with one result per element in order: the landed object,
// or {"error": the decoder's message or the sequencer's refusal text as it
// came}. Review retention runs once when anything landed. No `ops` array:
// 400 {"error":"need ops array"}; more ops than the batch limit: 413
// {"actual_ops":N,"error":"batch has too many operations","limit_ops":L},
// before any element is decoded. A resubmission inside a batch is an
// ordinary refusal (duplicate_submission). A batch of which nothing landed
// because the log's writer failed is answered like a single op, 503 with
// Retry-After; when some ops landed it stays 200, the failed elements
// carrying the writer's text (the disk-full text for a full disk).
//
// No lock is held while a request waits for the sequencer; "entries lock" is
// taken only on the resubmission path (and the newcomer audit's lock inside it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "node/api/submission.h"
#include "node/platform/api_reply.h"
#include "node/platform/node_ops.h"
#include "node/platform/platform_state.h"
#include "node/platform/recent_entries_window.h"
#include "oplog/passkey.h"
#include "sequencer/sequencer_request.h"
#include "view/validate_op.h"

namespace orvel {

inline constexpr std::string_view kJsonBodyHint = "send a JSON object; GET /llms.txt lists the fields each endpoint wants";

// 400 malformed_request "request body is not valid JSON: {message}" with the hint given.
ApiReply not_json_reply(std::string_view parser_message, std::string_view hint = kJsonBodyHint);

// `unseen_reviews`: review ids the sender may not see, answered as ids of no
// review (SequencerRequest's field of that name); none for every review seen.
// `relying_party` is the node's own origin as this request reached it: the
// one a passkey assertion in the body must have been made for (none: a
// passkey signs nothing).
ApiReply handle_submit(PlatformState& platform, std::string_view body,
                       std::shared_ptr<const ReviewIdSet> unseen_reviews = nullptr,
                       std::shared_ptr<const RelyingParty> relying_party = nullptr);
ApiReply handle_submit_batch(PlatformState& platform, std::string_view body,
                             std::shared_ptr<const ReviewIdSet> unseen_reviews = nullptr,
                             std::shared_ptr<const RelyingParty> relying_party = nullptr);

// The entry that landed these signed bytes, while the window holds it. The
// caller holds "entries lock".
std::optional<LandedOp> find_landed_entry(const RecentEntriesWindow& window, std::string_view channel,
                                          std::string_view payload);

// {"seq","hash"} of a landed op, with `reviewers` or `assignment_error` when
// the submission asks for reviewer assignment.
nlohmann::json assign_after_submit(const PlatformState& platform, const LandedOp& landed,
                                   const Submission& submission);

// Runs review retention once and adds its non-empty outcomes to the answer.
void run_review_retention(PlatformState& platform, nlohmann::json& answer);

// The current time in Unix milliseconds (0 before 1970), once per element.
std::vector<uint64_t> stamp_batch_starts(const std::vector<Result<Submission, std::string>>& elements);

// One request per element that decoded, in order: a copy of its channel and
// its witness's key id and scheme, and its payload and the witness's bytes
// moved out (the after-steps read only the channel and the key id).
std::vector<SequencerRequest> collect_batch_requests(std::vector<Result<Submission, std::string>>& elements,
                                                     const std::shared_ptr<const RelyingParty>& relying_party);

}  // namespace orvel
