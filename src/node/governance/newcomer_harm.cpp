/*
 * Builds one JSON section from two inputs: the operator's verdicts and the audit's first attempts.
 * The file's text is first parsed without the audit, then its lines are checked against a small
 * set of facts taken from the audit, and last the attempts are counted and timed. A fault in the
 * file empties the verdicts but leaves the audit's own counts in the report. The overload that
 * takes a slot holds its mutex twice for a short time, with the file read in between; the counting
 * needs no lock because the records it walks are immutable.
 */
#include "node/governance/newcomer_harm.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "common/utf8.h"
#include "node/governance/evaluation_section.h"
#include "node/governance/operator_files.h"

namespace orvel {
namespace {

using Json = nlohmann::json;

// Ends in one of two states: available with a hash and no error, or an error with no hash and no
// verdicts. The map goes from attempt id to verdict.
struct Adjudications {
  bool available = false;
  std::optional<std::string> error;
  std::optional<std::string> snapshot_hash;
  std::map<uint64_t, bool> legitimate;
};

// The file after every check that needs no audit; `lines` holds the lines
// before the first problem.
struct ParsedAdjudications {
  // The first problem found. Lines read before it are kept, so that an audit fault on an earlier
  // line can be reported in its place.
  std::optional<std::string> error;
  std::optional<std::string> snapshot_hash;
  struct Line {
    uint64_t number = 0;
    uint64_t attempt_id = 0;
    bool legitimate = false;
  };
  std::vector<Line> lines;
};

}  // namespace

Result<NewcomerAdjudicationRow, std::string> read_newcomer_adjudication_row(std::string_view text) {
  Json row;
  try {
    row = Json::parse(text);
  } catch (const Json::exception& e) {
    // The text starts with its own separator because the caller puts it straight after the line
    // number.
    return Err(std::string(": ") + e.what());
  }
  // The object test must come first, and contains() before each [] keeps a missing key from being
  // inserted as null. The parser stores 1 as unsigned but 1.0 as a float, so 1.0 is refused.
  if (!row.is_object() || !row.contains("format_version") || !row["format_version"].is_number_unsigned() ||
      row["format_version"].get<uint64_t>() != 1)
    return Err(std::string(" has unsupported format_version"));
  // Negative and fractional ids stop here, so the conversion below cannot wrap or round one into
  // another attempt's id.
  if (!row.contains("attempt_id") || !row["attempt_id"].is_number_unsigned())
    return Err(std::string(" needs attempt_id"));
  if (!row.contains("legitimate") || !row["legitimate"].is_boolean()) return Err(std::string(" needs legitimate"));
  return NewcomerAdjudicationRow{row["attempt_id"].get<uint64_t>(), row["legitimate"].get<bool>()};
}

namespace {

ParsedAdjudications parse_adjudications(const Result<std::string, std::string>& bytes) {
  ParsedAdjudications out;
  if (!bytes) {
    out.error = "read adjudications: " + bytes.error();
    return out;
  }
  // Taken over the raw bytes before any check; check_adjudications passes it on only when the
  // whole file holds up.
  out.snapshot_hash = input_snapshot_hash(*bytes);
  if (!utf8_valid(*bytes)) {
    out.error = "adjudications are not UTF-8";
    return out;
  }
  for (const FileLine& line : split_file_lines(*bytes)) {
    if (trim_unicode_white_space(line.text).empty()) continue;
    Result<NewcomerAdjudicationRow, std::string> row = read_newcomer_adjudication_row(line.text);
    if (!row) {
      out.error = "adjudication line " + std::to_string(line.number) + row.error();
      return out;
    }
    out.lines.push_back({line.number, row->attempt_id, row->legitimate});
  }
  return out;
}

// What the report reads of the audit, taken under "newcomer audit lock" so
// that the report itself runs without it (audited submissions take it too);
// the records are an immutable share, not a copy.
struct AuditFacts {
  uint64_t incumbents = 0;
  std::shared_ptr<const NewcomerAuditLog::Records> records;
  bool healthy = false;
};

// The caller must hold the audit's lock, since records() may fill a cache shared with other
// readers. The facts can be used after the lock is released.
AuditFacts facts_of(const NewcomerAuditLog& audit) {
  return {audit.incumbents.size(), audit.records(), audit.healthy.load(std::memory_order_acquire)};
}

// The audit's part of the checks, in line order.
Adjudications check_adjudications(const AuditFacts& audit, const ParsedAdjudications& parsed) {
  Adjudications out;
  // Drops the verdicts already taken from earlier lines, so a faulty file never counts in part.
  // `available` is still false here, as it is set only after the last check.
  auto fail = [&out](std::string message) {
    out.error = std::move(message);
    out.snapshot_hash.reset();
    out.legitimate.clear();
    return out;
  };
  for (const ParsedAdjudications::Line& line : parsed.lines) {
    const std::string n = std::to_string(line.number);
    if (!audit.records->attempts.count(line.attempt_id)) return fail("adjudication line " + n + " references an unknown attempt");
    // A second line for the same attempt is refused even when both verdicts agree.
    if (!out.legitimate.emplace(line.attempt_id, line.legitimate).second) {
      return fail("adjudication line " + n + " duplicates an attempt");
    }
  }
  if (parsed.error) return fail(*parsed.error);
  out.snapshot_hash = parsed.snapshot_hash;
  out.available = true;
  return out;
}

Json report_with_parsed(const AuditFacts* audit, const ParsedAdjudications* parsed);

}  // namespace

Json report_newcomer_harm(const NewcomerAuditLog* audit, const Result<std::string, std::string>* bytes) {
  if (!audit || !bytes) return report_with_parsed(nullptr, nullptr);
  const ParsedAdjudications parsed = parse_adjudications(*bytes);
  const AuditFacts facts = facts_of(*audit);
  return report_with_parsed(&facts, &parsed);
}

namespace {

Json report_with_parsed(const AuditFacts* audit, const ParsedAdjudications* parsed) {
  Json section = Json::object();
  // The status and evaluation values set here are the same in every report; no measurement below
  // changes them.
  section["format_version"] = 1;
  section["tripwire_status"] = "indeterminate";
  section["evaluation_complete"] = false;
  // This short form has no counts at all, so a reader must look at "configured" before the other
  // keys.
  if (!audit || !parsed) {
    section["available"] = false;
    section["configured"] = false;
    return section;
  }
  const Adjudications adj = check_adjudications(*audit, *parsed);
  const bool healthy = audit->healthy;

  uint64_t accepted = 0, rejected = 0, legitimate = 0, legitimate_rejected = 0, pending = 0;
  std::map<std::string, uint64_t> by_code;
  std::vector<uint64_t> waits;
  for (const auto& [id, attempt] : audit->records->attempts) {
    if (attempt.outcome == "accepted") {
      ++accepted;
    } else {
      ++rejected;
      // A rejection without a code gets an entry too, so the counts by code add up to `rejected`.
      ++by_code[attempt.rejection_code.value_or("")];
    }
    auto judged = adj.legitimate.find(id);
    // Attempts without a verdict and those judged not legitimate are both left out of the
    // measurements below.
    if (judged == adj.legitimate.end() || !judged->second) continue;
    ++legitimate;
    // Goes by the first outcome alone. A newcomer rejected first and accepted later counts here
    // and also adds a wait.
    if (attempt.outcome == "rejected") ++legitimate_rejected;
    if (attempt.accepted_at) {
      // Wall clocks can step back: a start at 5000 and an acceptance at 4000 give a wait of 0,
      // where the unsigned subtraction would wrap to a huge number.
      waits.push_back(*attempt.accepted_at > attempt.started_at ? *attempt.accepted_at - attempt.started_at : 0);
    } else {
      ++pending;
    }
  }
  // Stays null when nobody has been accepted, which keeps "no data" apart from a median of 0 ms.
  Json median = nullptr;
  if (!waits.empty()) {
    std::sort(waits.begin(), waits.end());
    const size_t mid = waits.size() / 2;
    if (waits.size() % 2 == 1) {
      median = waits[mid];
    } else {
      const uint64_t a = waits[mid - 1], b = waits[mid];
      // The mean rounded down, without the overflow a + b could have. For 10 and 13: the shared
      // bits give 8, half of the differing bits (7) gives 3, and the sum is 11.
      median = (a & b) + ((a ^ b) >> 1);
    }
  }
  const uint64_t first_attempts = audit->records->attempts.size();
  // Each verdict names a different known attempt, so this cannot exceed first_attempts, and
  // equality means that every attempt was judged.
  const uint64_t adjudicated = adj.legitimate.size();
  uint64_t unresolved = 0;
  // Either verdict settles an appeal; only a missing one leaves it unresolved. After a file fault
  // all appeals count as unresolved.
  for (uint64_t id : audit->records->appeals) unresolved += adj.legitimate.count(id) ? 0 : 1;

  section["configured"] = true;
  section["available"] = healthy && adj.available;
  section["scope"] = "post-activation cryptographically verified signed-API actor keys";
  section["thresholds"] = {{"false_reject_rate_basis_points", nullptr},
                           {"median_time_to_first_accepted_ms", nullptr},
                           {"status", "unset_pending_first_measurement"}};
  section["audit"] = {{"available", healthy},
                      {"incumbent_actor_keys_excluded", audit->incumbents},
                      {"first_attempts", first_attempts},
                      {"first_attempts_accepted", accepted},
                      {"first_attempts_rejected", rejected},
                      {"first_rejections_by_code", by_code.empty() ? Json::object() : Json(by_code)}};
  section["appeals"] = {{"submitted", static_cast<uint64_t>(audit->records->appeals.size())}, {"unresolved", unresolved}};
  section["adjudications"] = {{"available", adj.available},
                              {"snapshot_hash", adj.snapshot_hash ? Json(*adj.snapshot_hash) : Json(nullptr)},
                              {"error", adj.error ? Json(*adj.error) : Json(nullptr)},
                              {"attempts", adjudicated},
                              {"coverage_basis_points", share_basis_points(adjudicated, first_attempts)},
                              {"legitimate_attempts", legitimate}};
  // With no legitimate newcomer the rate is null, not 0, as there is nothing to divide by.
  section["measurements"] = {
      {"legitimate_first_attempts_rejected", legitimate_rejected},
      {"false_reject_rate_basis_points",
       legitimate == 0 ? Json(nullptr) : Json(share_basis_points(legitimate_rejected, legitimate))},
      {"accepted_legitimate_newcomers", static_cast<uint64_t>(waits.size())},
      {"legitimate_newcomers_pending_acceptance", pending},
      {"median_time_to_first_accepted_ms", median}};
  // Four attempts, all judged, two of them legitimate and one of those still waiting, give false:
  // the median would lack that wait.
  section["measurement_complete"] =
      legitimate > 0 && adj.available && pending == 0 && adjudicated == first_attempts && healthy;
  section["semantics"] = {
      {"false_reject", "an operator-adjudicated legitimate actor whose first verified signed-API attempt was rejected"},
      {"time_to_first_accepted",
       "elapsed wall time from that actor's first verified signed-API attempt to its first accepted signed operation"},
      {"excluded",
       "unverified unknown-key claims, incumbent keys, Git/Basic-auth pushes, and HTTP-only workspace provisioning"}};
  return section;
}

}  // namespace

Json report_newcomer_harm(NewcomerAuditSlot& slot) {
  std::filesystem::path path;
  {
    std::lock_guard<std::mutex> hold(slot.mutex);
    auto audit = std::dynamic_pointer_cast<NewcomerAuditLog>(slot.audit);
    // Runs with the mutex held, which works because the pointer overload takes no lock. An empty
    // slot and an audit of another type both end here.
    if (!audit) return report_newcomer_harm(nullptr, nullptr);
    // Copied, so that the path can be used once the lock is gone.
    path = audit->adjudications;
  }
  // Read and parsed with no lock held, and checked against the audit as it
  // was copied under the lock, which every audited submission also takes.
  const ParsedAdjudications parsed = parse_adjudications(read_operator_file(path));
  // Taken after the file is read, and the order matters: an attempt recorded in between merely
  // shows as not yet judged. Facts taken first could make a fresh verdict look like one for an
  // unknown attempt.
  std::optional<AuditFacts> facts;
  {
    std::lock_guard<std::mutex> hold(slot.mutex);
    // The slot is looked up again; if it holds no such audit by now, the report says not
    // configured.
    if (auto audit = std::dynamic_pointer_cast<NewcomerAuditLog>(slot.audit)) facts = facts_of(*audit);
  }
  return report_with_parsed(facts ? &*facts : nullptr, facts ? &parsed : nullptr);
}

}  // namespace orvel
