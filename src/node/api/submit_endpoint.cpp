#include "node/api/submit_endpoint.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/json_writer.h"
#include "node/api/batch_body.h"
#include "node/platform/early_check.h"
#include "node/platform/refusal.h"
#include "node/repos/landing_follow.h"
#include "node/platform/writer_failure_reply.h"
#include "oplog/signatures.h"
#include "sequencer/sequencer_handle.h"
#include "view/op_decode.h"

namespace orvel {
namespace {

uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The body as one JSON value, or the parser's message.
Result<nlohmann::json, std::string> parse_body(std::string_view body) {
  try {
    return nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string(e.what()));
  }
}

void record_newcomer(const PlatformState& platform, const Submission& submission, uint64_t started_ms,
                     bool accepted, std::string_view code, nlohmann::json& answer) {
  if (!submission.author_sig) return;
  NewcomerAttempt attempt;
  attempt.key_id = submission.author_sig->key_id;
  attempt.accepted = accepted;
  attempt.refusal_code = std::string(code);
  attempt.started_ms = started_ms;
  platform.governance->record_newcomer_attempt(platform, attempt, answer);
}

// What the submit paths learn of a ref op before it is sequenced.
struct RefOpPrecheck {
  // The refusal text of a ref op that may not land here (its repository is
  // none this node serves, git holds a ref it cannot stand beside, or the
  // repository lacks its object: GitLandingFollower::target_faults): refused
  // before it is sequenced, so that the log never holds a ref git could not
  // hold. Nothing for every other submission (one whose payload does not
  // decode is the decider's to refuse).
  std::optional<std::string> refusal;
  // The refusal is the node's trouble (git's files of the repository could
  // not be read in time): answered 503 with Retry-After, not 400.
  bool unavailable = false;
  // The key ("repo:ref") of a SetRef, DeleteRef or Submit git follows once it
  // lands: held in PlatformState::landings until it has.
  std::string key;
};

// The prechecks of `payloads` (a batch's, or one), in order: the ops that
// may move a ref are decoded and checked together.
std::vector<RefOpPrecheck> precheck_ref_ops(const PlatformState& platform,
                                            const std::vector<const std::string*>& payloads) {
  std::vector<RefOpPrecheck> out(payloads.size());
  if (!platform.ref_target_faults) return out;
  std::vector<ViewOp> decoded;
  std::vector<size_t> index;  // of each decoded op in `payloads`
  decoded.reserve(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (!payloads[i] || !may_move_ref(*payloads[i])) continue;
    Result<ViewOp, ViewError> op = decode_view_op(*payloads[i]);
    if (!op) continue;
    decoded.push_back(std::move(*op));
    index.push_back(i);
  }
  if (decoded.empty()) return out;
  std::vector<const ViewOp*> ops;
  for (const ViewOp& op : decoded) ops.push_back(&op);
  std::vector<std::optional<RefTargetFault>> faults = platform.ref_target_faults(ops);
  for (size_t k = 0; k < decoded.size(); ++k) {
    RefOpPrecheck& check = out[index[k]];
    if (k < faults.size() && faults[k]) {
      check.unavailable = faults[k]->kind == RefTargetFault::Kind::Unavailable;
      check.refusal = refusal_body(make_refusal(check.unavailable ? RefusalCode::Unclassified : RefusalCode::MalformedOp,
                                                std::move(faults[k]->error), std::move(faults[k]->next)));
    } else if (platform.follow_landing_in_git) {
      if (const std::string* name = moved_ref_name(decoded[k].kind)) check.key = *name;
    }
  }
  return out;
}

// What a 503 of the pre-check asks the client to wait before it sends the
// op again.
constexpr uint64_t kRepoUnavailableRetryAfterSecs = 5;

// Texts inside an answer can carry bytes a client chose (a refusal quoting a
// payload); invalid UTF-8 is replaced rather than failing the answer.
ApiReply json_reply(uint16_t status, const nlohmann::json& body) {
  return ApiReply{status, json_text(body)};
}

}  // namespace

ApiReply not_json_reply(std::string_view parser_message, std::string_view hint) {
  return ApiReply{400, refusal_body(make_refusal(RefusalCode::MalformedRequest,
                                                 "request body is not valid JSON: " + std::string(parser_message),
                                                 std::string(hint)))};
}

std::optional<LandedOp> find_landed_entry(const RecentEntriesWindow& window, std::string_view channel,
                                          std::string_view payload) {
  std::optional<uint64_t> seq = window.seq_of_signed_digest(signed_digest(channel, payload));
  if (!seq) return std::nullopt;
  // The indexes outlive an entry's own bytes (the window's byte budget).
  if (std::optional<ContentHash> hash = window.hash_of_seq(*seq)) return LandedOp{*seq, std::move(*hash)};
  const OpEntry* entry = window.find_seq(*seq);
  if (!entry) return std::nullopt;
  return LandedOp{*seq, entry_hash(*entry)};
}

nlohmann::json assign_after_submit(const PlatformState& platform, const LandedOp& landed,
                                   const Submission& submission) {
  nlohmann::json answer = {{"seq", landed.seq}, {"hash", digest_text(landed.hash)}};
  if (submission.review_to_assign) {
    Result<std::vector<std::string>, std::string> assigned =
        platform.governance->assign_reviewers(platform, *submission.review_to_assign, submission.channel);
    if (assigned) {
      answer["reviewers"] = *assigned;
    } else {
      answer["assignment_error"] = assigned.error();
    }
  }
  return answer;
}

void run_review_retention(PlatformState& platform, nlohmann::json& answer) {
  RetentionOutcome outcome = platform.governance->archive_lapsed_reviews(platform);
  if (!outcome.archived.empty()) answer["archived_reviews"] = std::move(outcome.archived);
  if (!outcome.errors.empty()) answer["retention_errors"] = std::move(outcome.errors);
}

ApiReply handle_submit(PlatformState& platform, std::string_view body,
                       std::shared_ptr<const ReviewIdSet> unseen_reviews,
                       std::shared_ptr<const RelyingParty> relying_party) {
  Result<nlohmann::json, std::string> parsed = parse_body(body);
  if (!parsed) return not_json_reply(parsed.error());
  Result<Submission, std::string> decoded = decode_submission(*parsed);
  if (!decoded) return ApiReply{400, refusal_body(refusal_from_text(decoded.error()))};
  Submission& submission = *decoded;
  RefOpPrecheck ref_op = std::move(precheck_ref_ops(platform, {&submission.payload}).front());
  if (ref_op.refusal) {
    ApiReply refused{ref_op.unavailable ? uint16_t{503} : uint16_t{400}, std::move(*ref_op.refusal)};
    if (ref_op.unavailable) refused.retry_after_secs = kRepoUnavailableRetryAfterSecs;
    return refused;
  }
  // From before the sequencer may apply it to the view until git has
  // followed it (or the sequencer refused it).
  LandingsInFlight::Hold in_flight = platform.landings->hold({std::move(ref_op.key)});
  attach_passkey_key(platform, submission);
  const uint64_t started_ms = unix_ms_now();

  SequencerReply reply =
      submit_to_sequencer(*platform.handle, submission.channel, submission.payload,
                          submission.author_sig ? std::optional<Witness>(clone_witness(*submission.author_sig))
                                                : std::nullopt,
                          std::move(unseen_reviews), std::move(relying_party));
  if (const auto* landed = reply.as_accepted()) {
    if (platform.follow_landing_in_git) platform.follow_landing_in_git(submission.payload, nullptr);
    in_flight.release();
    nlohmann::json answer = assign_after_submit(platform, LandedOp{landed->seq, landed->hash}, submission);
    run_review_retention(platform, answer);
    record_newcomer(platform, submission, started_ms, true, "", answer);
    return json_reply(200, answer);
  }

  const std::string& refused_text = reply.as_refused()->text;
  if (const WriterFailure failure = writer_failure_of(refused_text); failure != WriterFailure::None) {
    nlohmann::json answer = refusal_json(writer_failure_refusal(failure, refused_text));
    record_newcomer(platform, submission, started_ms, false, answer["code"].get<std::string>(), answer);
    ApiReply unavailable = json_reply(503, answer);
    unavailable.retry_after_secs = kWriterFailureRetryAfterSecs;
    return unavailable;
  }
  Refusal refusal = refusal_from_text(refused_text);
  // The same signed bytes sent again: the sequencer names the entry that
  // landed them, and sends this only once that entry is durable.
  if (const std::optional<EarlierLanding>& earlier = reply.as_refused()->earlier;
      earlier && refusal.code == "duplicate_submission") {
    nlohmann::json answer = {{"already_applied", true}, {"hash", digest_text(earlier->hash)}, {"seq", earlier->seq}};
    record_newcomer(platform, submission, started_ms, true, "", answer);
    return json_reply(200, answer);
  }
  nlohmann::json answer = refusal_json(refusal);
  record_newcomer(platform, submission, started_ms, false, refusal.code, answer);
  return json_reply(400, answer);
}

std::vector<uint64_t> stamp_batch_starts(const std::vector<Result<Submission, std::string>>& elements) {
  std::vector<uint64_t> starts;
  starts.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) starts.push_back(unix_ms_now());
  return starts;
}

std::vector<SequencerRequest> collect_batch_requests(std::vector<Result<Submission, std::string>>& elements,
                                                     const std::shared_ptr<const RelyingParty>& relying_party) {
  std::vector<SequencerRequest> requests;
  requests.reserve(elements.size());
  for (Result<Submission, std::string>& element : elements) {
    if (!element) continue;
    Submission& s = *element;
    SequencerRequest& request = requests.emplace_back();
    request.channel = s.channel;
    request.payload = std::move(s.payload);
    request.relying_party = relying_party;
    if (s.author_sig) {
      Witness& from = *s.author_sig;
      Witness& to = request.author_sig.emplace();
      to.key_id = from.key_id;
      to.signature = std::move(from.signature);
      to.scheme = from.scheme;
      to.authenticator_data = std::move(from.authenticator_data);
      to.client_data_json = std::move(from.client_data_json);
      to.credential_key = std::move(from.credential_key);
    }
  }
  return requests;
}

namespace {

// The batch's elements decoded in order, or the answer that refuses the body
// as a whole. The plain form (batch_body.h) is read straight from the bytes;
// any other body through its JSON value, which gives the same elements for a
// plain body and the refusals for every other one.
Result<std::vector<Result<Submission, std::string>>, ApiReply> decode_batch(const PlatformState& platform,
                                                                           std::string_view body) {
  std::vector<Result<Submission, std::string>> elements;
  if (std::optional<std::vector<EnvelopeFields>> plain = read_plain_batch(body, platform.batch_limit)) {
    elements.reserve(plain->size());
    for (const EnvelopeFields& fields : *plain) elements.push_back(decode_envelope(fields));
    return elements;
  }
  Result<nlohmann::json, std::string> parsed = parse_body(body);
  if (!parsed) return Err(not_json_reply(parsed.error()));
  auto ops = parsed->is_object() ? parsed->find("ops") : parsed->end();
  if (!parsed->is_object() || ops == parsed->end() || !ops->is_array()) return Err(api_error(400, "need ops array"));
  if (ops->size() > platform.batch_limit) {
    return Err(json_reply(413, nlohmann::json{{"actual_ops", ops->size()},
                                              {"error", "batch has too many operations"},
                                              {"limit_ops", platform.batch_limit}}));
  }
  elements.reserve(ops->size());
  for (const nlohmann::json& envelope : *ops) elements.push_back(decode_submission(envelope));
  return elements;
}

// A text as the answer's JSON writer would write it: printable ASCII and the
// escapes straight into the buffer; any other byte through json_text, which
// replaces invalid UTF-8.
void append_answer_text(std::string& out, std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += json_text(nlohmann::json(std::string(text)));
      return;
    }
  }
  append_json_string(out, text);
}

// One element's result appended to the answer's `results` text: a landed
// op's {"hash","seq"}, or {"error"}, with `added`, the keys the after-steps
// added (null when none). Without added keys the result is written straight;
// with them, as the one object they make together, whose members the JSON
// writer puts in name order.
void append_landed_result(std::string& out, const LandedOp& landed, nlohmann::json added) {
  if (added.is_null() || added.empty()) {
    out.append("{\"hash\":\"");
    append_digest_text(out, landed.hash);
    out.append("\",\"seq\":");
    append_u64(out, landed.seq);
    out.push_back('}');
    return;
  }
  nlohmann::json result = {{"seq", landed.seq}, {"hash", digest_text(landed.hash)}};
  for (auto& [key, value] : added.items()) result[key] = std::move(value);
  out += json_text(result);
}

void append_error_result(std::string& out, std::string_view error, nlohmann::json added) {
  if (added.is_null() || added.empty()) {
    out.append("{\"error\":");
    append_answer_text(out, error);
    out.push_back('}');
    return;
  }
  nlohmann::json result = {{"error", std::string(error)}};
  for (auto& [key, value] : added.items()) result[key] = std::move(value);
  out += json_text(result);
}

}  // namespace

ApiReply handle_submit_batch(PlatformState& platform, std::string_view body,
                             std::shared_ptr<const ReviewIdSet> unseen_reviews,
                             std::shared_ptr<const RelyingParty> relying_party) {
  Result<std::vector<Result<Submission, std::string>>, ApiReply> decoded = decode_batch(platform, body);
  if (!decoded) return std::move(decoded.error());
  std::vector<Result<Submission, std::string>>& elements = *decoded;
  // The batch's ref keys are in flight until git has followed every landing.
  std::vector<std::string> ref_keys;
  std::vector<const std::string*> payloads;
  payloads.reserve(elements.size());
  for (const Result<Submission, std::string>& element : elements) payloads.push_back(element ? &element->payload : nullptr);
  std::vector<RefOpPrecheck> ref_ops = precheck_ref_ops(platform, payloads);
  for (size_t i = 0; i < elements.size(); ++i) {
    Result<Submission, std::string>& element = elements[i];
    if (!element) continue;
    if (ref_ops[i].refusal) {
      element = Err(std::move(*ref_ops[i].refusal));
      continue;
    }
    if (!ref_ops[i].key.empty()) ref_keys.push_back(std::move(ref_ops[i].key));
    attach_passkey_key(platform, *element);
  }
  LandingsInFlight::Hold in_flight = platform.landings->hold(std::move(ref_keys));
  const std::vector<uint64_t> starts = stamp_batch_starts(elements);
  // The payloads git may have to follow once landed: the requests below take
  // the others' bytes without a copy.
  std::vector<std::string> ref_payloads(platform.follow_landing_in_git ? elements.size() : 0);
  for (size_t i = 0; i < ref_payloads.size(); ++i) {
    if (elements[i] && may_move_ref(elements[i]->payload)) ref_payloads[i] = elements[i]->payload;
  }
  std::vector<std::shared_ptr<const RequestPrecheck>> prechecks;
  std::vector<SequencerRequest> requests = collect_batch_requests(elements, relying_party);
  for (SequencerRequest& request : requests) request.unseen_reviews = unseen_reviews;
  std::vector<SequencerReply> replies = submit_batch_to_sequencer(
      *platform.handle, std::move(requests), ref_payloads.empty() ? nullptr : &prechecks);

  // The answer is {"accepted":A,"rejected":R,"results":[...]} with the
  // retention keys in their name order among those; the results are written
  // as they are decided, the counts once all are.
  std::string results;
  results.reserve(elements.size() * 64 + 2);
  results.push_back('[');
  uint64_t accepted = 0, rejected = 0;
  size_t next_reply = 0;
  // The first element the log's writer failed, the disk-full one preferred.
  std::optional<Refusal> writer_failure;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) results.push_back(',');
    if (!elements[i]) {
      append_error_result(results, elements[i].error(), nlohmann::json());
      ++rejected;
      continue;
    }
    if (next_reply >= replies.size()) {
      std::fprintf(stderr, "fatal: one outcome per submitted op\n");
      std::abort();
    }
    SequencerReply& reply = replies[next_reply++];
    const Submission& submission = *elements[i];
    if (const auto* landed = reply.as_accepted()) {
      if (i < ref_payloads.size() && !ref_payloads[i].empty()) {
        // The early check decoded the payload already: git follows that.
        const auto* early = dynamic_cast<const EarlyCheck*>(prechecks[next_reply - 1].get());
        platform.follow_landing_in_git(ref_payloads[i], early && early->op ? &*early->op : nullptr);
      }
      const LandedOp op{landed->seq, landed->hash};
      if (submission.review_to_assign) {
        nlohmann::json result = assign_after_submit(platform, op, submission);
        record_newcomer(platform, submission, starts[i], true, "", result);
        results += json_text(result);
      } else {
        nlohmann::json added;
        record_newcomer(platform, submission, starts[i], true, "", added);
        append_landed_result(results, op, std::move(added));
      }
      ++accepted;
    } else {
      std::string& text = std::get<SequencerReply::Refused>(reply.outcome).text;
      const std::string code = refusal_from_text(text).code;
      if (const WriterFailure failure = writer_failure_of(text); failure != WriterFailure::None) {
        if (!writer_failure || failure == WriterFailure::StorageFull) {
          writer_failure = writer_failure_refusal(failure, text);
        }
        if (failure == WriterFailure::StorageFull) text = std::string(kStorageFullText);
      }
      nlohmann::json added;
      record_newcomer(platform, submission, starts[i], false, code, added);
      append_error_result(results, text, std::move(added));
      ++rejected;
    }
  }
  results.push_back(']');
  // Nothing landed and the log could not be written: the node's trouble, so
  // the whole batch is to be sent again. When some ops landed the answer
  // must say which, so it stays the batch's 200.
  if (accepted == 0 && writer_failure) {
    ApiReply unavailable{503, refusal_body(*writer_failure)};
    unavailable.retry_after_secs = kWriterFailureRetryAfterSecs;
    return unavailable;
  }
  RetentionOutcome retention;
  if (accepted > 0) retention = platform.governance->archive_lapsed_reviews(platform);
  std::string answer;
  answer.reserve(results.size() + 64);
  answer.append("{\"accepted\":");
  append_u64(answer, accepted);
  if (!retention.archived.empty()) {
    answer.append(",\"archived_reviews\":");
    answer += json_text(nlohmann::json(std::move(retention.archived)));
  }
  answer.append(",\"rejected\":");
  append_u64(answer, rejected);
  answer.append(",\"results\":");
  answer += results;
  if (!retention.errors.empty()) {
    answer.append(",\"retention_errors\":");
    answer += json_text(nlohmann::json(std::move(retention.errors)));
  }
  answer.push_back('}');
  return ApiReply{200, std::move(answer)};
}

}  // namespace orvel
