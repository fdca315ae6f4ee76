/*
 * Keeps an append-only file of JSON rows about the first attempt of each key that was not an
 * incumbent at activation, together with the state folded from those rows. check_row tests a row
 * against the current state without changing it, append_newcomer_audit_row makes it durable, and
 * apply_row folds it in; replay runs the same check and fold without the append.
 * open_newcomer_files repairs the file's tail, replays it, writes the activation row if there is
 * none, and only then publishes the log in the platform's slot. Recording attempts and filing
 * appeals both work on that slot under its mutex.
 */
#include "node/governance/newcomer_audit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <mutex>

#include "common/io_error.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "node/governance/operator_files.h"
#include "node/platform/refusal.h"

namespace orvel {
namespace {

using Json = nlohmann::json;

enum class RowKind { Activation, FirstAttempt, FirstAccept, Appeal };

// A row that passed every rule, ready to fold in.
struct CheckedRow {
  RowKind kind = RowKind::Activation;
  uint64_t attempt_id = 0;
  std::string actor_key;
  uint64_t started_at = 0;
  uint64_t completed_at = 0;
  std::string outcome;
  std::optional<std::string> rejection_code;
  std::vector<std::string> incumbents;
};

// Empty for a missing member, a fraction or a negative number. Parsed text yields unsigned values
// for non-negative integers, while a row built in code may hold a signed one, so both forms are
// accepted.
std::optional<uint64_t> u64_member(const Json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// The pointer refers into `row` and is valid only while that row is alive and unchanged.
const Json* string_member(const Json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return nullptr;
  return &*it;
}

// Holds the rules of the log in one place, for rows from disk and rows about to be written. It
// changes nothing in `audit`, so a refused row leaves no trace, and a row that passes can still
// fail to be written without the state having moved ahead of the file.
Result<CheckedRow, std::string> check_row(const NewcomerAuditLog& audit, const Json& row) {
  auto fail = [](const char* message) { return Err(std::string(message)); };
  // A missing or non-integer version gives an empty optional, which differs from 1 and is refused
  // as well.
  if (!row.is_object() || u64_member(row, "format_version") != std::optional<uint64_t>(1)) {
    return fail("unsupported format_version");
  }
  const Json* kind = string_member(row, "kind");
  if (!kind) return fail("missing kind");
  CheckedRow out;
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "activation") out.kind = RowKind::Activation;
  else if (k == "first_attempt") out.kind = RowKind::FirstAttempt;
  else if (k == "first_accept") out.kind = RowKind::FirstAccept;
  else if (k == "appeal") out.kind = RowKind::Appeal;
  else return fail("unknown kind");

  switch (out.kind) {
    case RowKind::Appeal: {
      std::optional<uint64_t> id = u64_member(row, "attempt_id");
      if (!id) return fail("missing attempt_id");
      auto it = audit.attempts.find(*id);
      if (it == audit.attempts.end()) return fail("appeal references an unknown attempt");
      // The outcome is that of the first attempt and stays "rejected" after a later first_accept,
      // which sets only accepted_at. Such an attempt can therefore still be appealed.
      if (it->second.outcome != "rejected") return fail("appeal references an accepted first attempt");
      if (audit.appeals.count(*id)) return fail("duplicate appeal");
      out.attempt_id = *id;
      return out;
    }
    case RowKind::Activation: {
      // Activation has to come before all other rows, since the incumbents it names decide which
      // keys may have a first attempt at all.
      if (audit.activated || !audit.attempts.empty() || !audit.appeals.empty()) {
        return fail("duplicate or late activation boundary");
      }
      if (!u64_member(row, "observed_at_unix_ms")) return fail("activation needs observed_at_unix_ms");
      auto keys = row.find("incumbent_actor_keys");
      if (keys == row.end() || !keys->is_array()) return fail("activation needs incumbent_actor_keys");
      std::set<std::string> seen;
      // The first pass checks the type of each key, so get<std::string>() in the second cannot
      // throw.
      for (const Json& key : *keys) {
        if (!key.is_string() || key.get_ref<const std::string&>().empty()) {
          return fail("incumbent actor keys must be non-empty strings");
        }
      }
      for (const Json& key : *keys) {
        if (!seen.insert(key.get<std::string>()).second) {
          return fail("activation has a duplicate incumbent actor key");
        }
      }
      out.incumbents.assign(seen.begin(), seen.end());
      return out;
    }
    case RowKind::FirstAccept: {
      std::optional<uint64_t> id = u64_member(row, "attempt_id");
      if (!id) return fail("missing attempt_id");
      std::optional<uint64_t> completed = u64_member(row, "completed_at_unix_ms");
      if (!completed) return fail("first_accept needs completed_at_unix_ms");
      auto it = audit.attempts.find(*id);
      if (it == audit.attempts.end()) return fail("first_accept precedes first_attempt");
      // An attempt accepted at once already has its acceptance time; first_accept exists only for
      // a key whose first attempt was rejected.
      if (it->second.outcome != "rejected") return fail("first_accept follows an accepted first attempt");
      if (it->second.accepted_at) return fail("duplicate first_accept");
      out.attempt_id = *id;
      out.completed_at = *completed;
      return out;
    }
    case RowKind::FirstAttempt: {
      if (!audit.activated) return fail("first_attempt precedes activation");
      std::optional<uint64_t> id = u64_member(row, "attempt_id");
      if (!id) return fail("missing attempt_id");
      if (audit.attempts.count(*id)) return fail("duplicate first_attempt");
      const Json* actor = string_member(row, "actor_key");
      if (!actor || actor->get_ref<const std::string&>().empty()) return fail("missing actor_key");
      const std::string& actor_key = actor->get_ref<const std::string&>();
      // Incumbents and actors stay disjoint, and each actor has one attempt, so by_actor maps a
      // key to a single id.
      if (audit.incumbents.count(actor_key)) return fail("first_attempt belongs to an incumbent actor key");
      if (audit.by_actor.count(actor_key)) return fail("actor has more than one first_attempt");
      std::optional<uint64_t> started = u64_member(row, "started_at_unix_ms");
      if (!started) return fail("missing started_at_unix_ms");
      const Json* outcome = string_member(row, "outcome");
      if (!outcome || (*outcome != "accepted" && *outcome != "rejected")) {
        return fail("outcome must be accepted or rejected");
      }
      const Json* code = string_member(row, "rejection_code");
      const bool rejected = *outcome == "rejected";
      // The code must be there exactly when the outcome is "rejected": accepted with a code fails,
      // and so does rejected without one.
      if ((code != nullptr) != rejected) return fail("rejected first attempts need one rejection_code");
      // Required for both outcomes, though apply_row keeps it only for an accepted attempt.
      std::optional<uint64_t> completed = u64_member(row, "completed_at_unix_ms");
      if (!completed) return fail("accepted attempt needs completed_at_unix_ms");
      out.attempt_id = *id;
      out.actor_key = actor_key;
      out.started_at = *started;
      out.completed_at = *completed;
      out.outcome = outcome->get<std::string>();
      if (code) out.rejection_code = code->get<std::string>();
      return out;
    }
  }
  return fail("unknown kind");
}

// Expects a row that check_row passed against this same state, with no other row folded in
// between. It tests nothing itself: emplace would silently keep an existing entry, and the
// FirstAccept case would create an attempt that does not exist.
void apply_row(NewcomerAuditLog& audit, CheckedRow row) {
  audit.rows_changed();
  switch (row.kind) {
    case RowKind::Activation:
      audit.activated = true;
      audit.incumbents.insert(row.incumbents.begin(), row.incumbents.end());
      break;
    case RowKind::FirstAttempt: {
      NewcomerAuditLog::Attempt attempt;
      attempt.started_at = row.started_at;
      attempt.outcome = row.outcome;
      attempt.rejection_code = std::move(row.rejection_code);
      if (attempt.outcome == "accepted") attempt.accepted_at = row.completed_at;
      audit.attempts.emplace(row.attempt_id, std::move(attempt));
      audit.by_actor.emplace(std::move(row.actor_key), row.attempt_id);
      // Ids in the file need not be consecutive: with next_attempt_id 5, a row with id 7 moves it
      // to 8, and a later row with id 3 leaves it at 8. At the largest uint64_t it stays put
      // instead of wrapping to 0, and check_row then refuses the next attempt as a duplicate.
      const uint64_t after =
          row.attempt_id == std::numeric_limits<uint64_t>::max() ? row.attempt_id : row.attempt_id + 1;
      audit.next_attempt_id = std::max(audit.next_attempt_id, after);
      break;
    }
    case RowKind::FirstAccept:
      audit.attempts[row.attempt_id].accepted_at = row.completed_at;
      break;
    case RowKind::Appeal:
      audit.appeals.insert(row.attempt_id);
      break;
  }
}

// Checks, appends and folds in one row the node writes.
Status<std::string> write_row(NewcomerAuditLog& audit, const Json& row) {
  // The check comes before the append so that no row is written which a later replay would refuse,
  // and the fold comes last so that memory never holds a row the file lacks.
  Result<CheckedRow, std::string> checked = check_row(audit, row);
  if (!checked) return Err(std::move(checked.error()));
  if (Status<std::string> s = append_newcomer_audit_row(audit, row); !s) return s;
  apply_row(audit, std::move(*checked));
  return Ok{};
}

Json base_row(const char* kind) {
  Json row = Json::object();
  row["format_version"] = uint64_t{1};
  row["kind"] = kind;
  return row;
}

// Null when the slot has no audit yet or holds one of another type; callers test for this.
std::shared_ptr<NewcomerAuditLog> audit_of(const NewcomerAuditSlot& slot) {
  return std::dynamic_pointer_cast<NewcomerAuditLog>(slot.audit);
}

// An empty string means success, so an exception with an empty text is given a message of its own
// to remain an error.
std::string parse_message(const std::string& line, Json& out) {
  try {
    out = Json::parse(line);
    return {};
  } catch (const Json::exception& e) {
    std::string what = e.what();
    return what.empty() ? std::string("invalid JSON") : what;
  }
}

}  // namespace

std::shared_ptr<const CohortKeys> NewcomerAuditLog::cohort_keys() const {
  // No cohort before activation, nor once a failed append has cleared the healthy flag; callers
  // get null instead of a set that may be incomplete.
  if (!activated || !healthy.load(std::memory_order_acquire)) return nullptr;
  // Filled from a const method without taking a lock here, so callers have to serialise access.
  // The set is shared: a caller that keeps the pointer keeps its set even after the cache is
  // replaced.
  if (!cohort_cache_) {
    auto keys = std::make_shared<CohortKeys>();
    // The end hint makes each insertion cheap as long as by_actor yields its keys in sorted order;
    // with another order the result is the same, only slower.
    for (const auto& [key, id] : by_actor) keys->insert(keys->end(), key);
    cohort_cache_ = std::move(keys);
  }
  return cohort_cache_;
}

std::shared_ptr<const NewcomerAuditLog::Records> NewcomerAuditLog::records() const {
  // Attempts and appeals are copied, so a holder can read them while the log itself goes on
  // changing.
  if (!records_cache_) records_cache_ = std::make_shared<const Records>(Records{attempts, appeals});
  return records_cache_;
}

uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // A clock set before the epoch gives 0, since a negative count would turn into a huge unsigned
  // number.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Checks and folds in a row that is already in the file; it writes nothing.
Status<std::string> load_newcomer_audit(NewcomerAuditLog& audit, const Json& row) {
  Result<CheckedRow, std::string> checked = check_row(audit, row);
  if (!checked) return Err(std::move(checked.error()));
  apply_row(audit, std::move(*checked));
  return Ok{};
}

// Appends one row and returns Ok only after fdatasync. The row's text and its newline are separate
// writes, so a crash between them can leave a whole row without its newline, a case the opening
// code repairs.
Status<std::string> append_newcomer_audit_row(NewcomerAuditLog& audit, const Json& row) {
  if (audit.writes_stopped) {
    return Err(std::string("write newcomer audit: an earlier failed append could not be undone"));
  }
  const std::string text = json_text(row);
  auto undo = [&audit](std::string message) -> Status<std::string> {
    // One failure is enough to clear the flag, even if the truncation then succeeds. Truncating to
    // the last durable length keeps a half-written row from being joined to the next one; if that
    // fails too, later appends are refused at the top.
    audit.healthy.store(false, std::memory_order_release);
    if (!audit.fs.ftruncate(audit.file.fd(), audit.length)) audit.writes_stopped = true;
    return Err(std::move(message));
  };
  if (Status<IoError> s = write_all(audit.fs, audit.file.fd(), text); !s) {
    return undo("write newcomer audit: " + s.error().text());
  }
  if (Status<IoError> s = write_all(audit.fs, audit.file.fd(), "\n"); !s) {
    return undo("sync newcomer audit: " + s.error().text());
  }
  if (Status<IoError> s = audit.fs.fdatasync(audit.file.fd()); !s) {
    return undo("sync newcomer audit: " + s.error().text());
  }
  // Advanced only after the sync, since undo cuts back to it. From 120, a row of 80 bytes moves it
  // to 201, newline included.
  audit.length += text.size() + 1;
  return Ok{};
}

// Returns how many leading bytes to keep. A row is a JSON object, so one that was cut short lacks
// its closing brace and does not parse. Three bytes are kept of a 3-byte first line followed by a
// partial row; if the last row parses, the full size is returned.
size_t newcomer_audit_whole_rows(std::string_view text) {
  if (text.empty() || text.back() == '\n') return text.size();
  const size_t lf = text.rfind('\n');
  const size_t last_start = lf == std::string_view::npos ? 0 : lf + 1;
  Json parsed;
  if (parse_message(std::string(text.substr(last_start)), parsed).empty()) return text.size();
  return last_start;
}

std::optional<LineFault> replay_newcomer_audit(NewcomerAuditLog& audit, std::string_view text) {
  bool any_row = false;
  for (const FileLine& line : split_file_lines(text)) {
    if (trim_unicode_white_space(line.text).empty()) continue;
    any_row = true;
    Json row;
    if (std::string message = parse_message(std::string(line.text), row); !message.empty())
      return LineFault{line.number, std::move(message)};
    if (Status<std::string> s = load_newcomer_audit(audit, row); !s) return LineFault{line.number, s.error()};
  }
  if (any_row && !audit.activated) return LineFault{0, "has rows before its activation boundary"};
  return std::nullopt;
}

// Replays into a scratch log, so no live state is touched. A partial last row is left out just as
// it would be on opening, and is not reported as a fault.
std::optional<LineFault> newcomer_audit_fault(std::string_view text) {
  NewcomerAuditLog scratch;
  return replay_newcomer_audit(scratch, text.substr(0, newcomer_audit_whole_rows(text)));
}

Status<std::string> open_newcomer_files(PlatformState& platform, const std::filesystem::path& audit_path,
                                        const std::filesystem::path& adjudications_path,
                                        const std::vector<std::string>& key_ids, std::ostream& log,
                                        FileSystem& fs) {
  if (Status<std::string> s = create_private_file(
          adjudications_path, {"create adjudications directory", "open adjudications", "chmod adjudications"});
      !s) {
    return s;
  }
  // The set removes repeated ids, which check_row would refuse in an activation row.
  const std::set<std::string> incumbents(key_ids.begin(), key_ids.end());

  auto audit = std::make_shared<NewcomerAuditLog>(fs);
  audit->path = audit_path;
  audit->adjudications = adjudications_path;
  if (const std::filesystem::path parent = audit_path.parent_path(); !parent.empty()) {
    if (Status<IoError> s = create_dirs(fs, parent.string(), 0777); !s) {
      return Err("create newcomer audit directory: " + s.error().text());
    }
  }
  std::string text;
  std::error_code missing;
  // Only a file known to be absent counts as empty. If the existence test itself fails, the read
  // below runs and reports the error.
  if (!std::filesystem::exists(audit_path, missing) && !missing) {
    text.clear();
  } else if (Result<std::string, std::string> read = read_operator_file(audit_path); !read) {
    return Err("read newcomer audit: " + read.error());
  } else {
    text = std::move(*read);
  }
  // O_APPEND puts each write at the current end, so appends continue at the right place after a
  // truncation.
  Result<FileHandle, IoError> file = fs.open_file(audit_path.string(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!file) return Err("open newcomer audit: " + file.error().text());
  audit->file = std::move(*file);
  // The mode given to open applies only when the file is created; this also tightens one that
  // already existed.
  if (Status<IoError> s = fs.fchmod(audit->file.fd(), 0600); !s) return Err("chmod newcomer audit: " + s.error().text());

  // A last line without its newline: a row cut short by a crash when it does
  // not parse (cut it off; it was never acknowledged), else a whole row that
  // only needs its newline before anything is appended after it.
  if (!text.empty() && text.back() != '\n') {
    const size_t whole = newcomer_audit_whole_rows(text);
    if (whole < text.size()) {
      const size_t cut = text.size() - whole;
      if (Status<IoError> s = fs.ftruncate(audit->file.fd(), whole); !s) {
        return Err("cut newcomer audit: " + s.error().text());
      }
      // Synced before the replay so that the discarded bytes cannot come back after another crash
      // and precede new rows.
      if (Status<IoError> s = fs.fdatasync(audit->file.fd()); !s) return Err("sync newcomer audit: " + s.error().text());
      text.resize(whole);
      log << "orvel: recovered newcomer audit " << audit_path.string() << " from an unclean stop: " << cut
          << " byte(s) of a partly written last row were discarded\n";
    } else {
      if (Status<IoError> s = write_all(fs, audit->file.fd(), "\n"); !s) {
        return Err("write newcomer audit: " + s.error().text());
      }
      if (Status<IoError> s = fs.fdatasync(audit->file.fd()); !s) return Err("sync newcomer audit: " + s.error().text());
      text += '\n';
    }
  }
  // Set after the repair, because a failed append truncates the file to this length. Taken earlier
  // it would miss the added newline or include the discarded tail.
  audit->length = text.size();

  if (std::optional<LineFault> fault = replay_newcomer_audit(*audit, text)) {
    if (fault->line == 0) return Err("newcomer audit " + fault->what);
    return Err("newcomer audit line " + std::to_string(fault->line) + ": " + fault->what);
  }
  // Runs only for a log without an activation row. On later starts the incumbents come from the
  // file, so ids added to key_ids since then do not become incumbents.
  if (!audit->activated) {
    Json row = base_row("activation");
    row["observed_at_unix_ms"] = unix_ms(audit->clock());
    row["incumbent_actor_keys"] = Json(std::vector<std::string>(incumbents.begin(), incumbents.end()));
    if (Status<std::string> s = append_newcomer_audit_row(*audit, row); !s) return s;
    if (Status<std::string> s = load_newcomer_audit(*audit, row); !s) return s;
  }
  // Published last: until this point an error returns with the slot unchanged, and no request sees
  // a log that is only partly replayed.
  std::lock_guard<std::mutex> hold(platform.newcomer_audit->mutex);
  platform.newcomer_audit->audit = std::move(audit);
  return Ok{};
}

// Writes at most one row per call: a first_attempt for a key not seen before, or a first_accept
// when a key whose first attempt was rejected succeeds for the first time. The result goes into
// `answer` as an attempt id or an error text; a failed write does not change whether the attempt
// itself was accepted.
void record_newcomer_attempt(const PlatformState& platform, const NewcomerAttempt& attempt, Json& answer) {
  if (attempt.key_id.empty()) return;
  // Held across the file write, so two requests with the same new key cannot both find it absent,
  // and no two attempts take the same id.
  std::lock_guard<std::mutex> hold(platform.newcomer_audit->mutex);
  std::shared_ptr<NewcomerAuditLog> audit = audit_of(*platform.newcomer_audit);
  if (!audit) return;
  if (audit->incumbents.count(attempt.key_id)) return;
  // These two refusals leave no row, so they do not use up the key's one first attempt.
  if (!attempt.accepted && (attempt.refusal_code == "bad_signature" || attempt.refusal_code == "unknown_key")) return;
  const uint64_t now = unix_ms(audit->clock());

  if (auto found = audit->by_actor.find(attempt.key_id); found != audit->by_actor.end()) {
    const uint64_t id = found->second;
    // Further attempts after an acceptance, and repeated rejections, write nothing and just return
    // the id already given.
    if (attempt.accepted && !audit->attempts[id].accepted_at) {
      Json row = base_row("first_accept");
      row["attempt_id"] = id;
      row["completed_at_unix_ms"] = now;
      if (Status<std::string> s = write_row(*audit, row); !s) {
        answer["newcomer_audit_error"] = s.error();
        return;
      }
    }
    answer["newcomer_attempt_id"] = id;
    return;
  }
  const uint64_t id = audit->next_attempt_id;
  Json row = base_row("first_attempt");
  row["attempt_id"] = id;
  row["actor_key"] = attempt.key_id;
  row["started_at_unix_ms"] = attempt.started_ms;
  row["completed_at_unix_ms"] = now;
  row["outcome"] = attempt.accepted ? "accepted" : "rejected";
  if (!attempt.accepted) row["rejection_code"] = attempt.refusal_code;
  // The id is not consumed on failure, because only apply_row advances next_attempt_id. The key
  // also stays unrecorded, so its next attempt is tried as the first one again.
  if (Status<std::string> s = write_row(*audit, row); !s) {
    answer["newcomer_audit_error"] = s.error();
    return;
  }
  answer["newcomer_attempt_id"] = id;
}

ApiReply file_appeal(const PlatformState& platform, std::string_view body) {
  auto refuse = [](uint16_t status, RefusalCode code, std::string_view message, std::string_view hint) {
    return ApiReply{status, refusal_body(refusal_with_text(code, message, hint))};
  };
  // The body is parsed before the mutex is taken, so a malformed request never waits for the
  // audit.
  Json parsed;
  if (std::string message = parse_message(std::string(body), parsed); !message.empty()) {
    return refuse(400, RefusalCode::MalformedRequest, "request body is not valid JSON: " + message,
                  R"(send {"attempt_id": N} using the newcomer_attempt_id from the rejected response)");
  }
  std::optional<uint64_t> id;
  if (parsed.is_object()) {
    auto it = parsed.find("attempt_id");
    // Parsed non-negative integers are unsigned, so 5 is taken while -5, 5.0 and "5" are refused.
    if (it != parsed.end() && it->is_number_unsigned()) id = it->get<uint64_t>();
  }
  if (!id) {
    return refuse(400, RefusalCode::MalformedRequest, "appeal needs an integer attempt_id",
                  "send the newcomer_attempt_id from the rejected response");
  }
  std::lock_guard<std::mutex> hold(platform.newcomer_audit->mutex);
  std::shared_ptr<NewcomerAuditLog> audit = audit_of(*platform.newcomer_audit);
  if (!audit) {
    return refuse(503, RefusalCode::PolicyUnavailable, "newcomer audit is not enabled",
                  "ask the operator to enable the newcomer audit before filing appeals");
  }
  auto fail = [&](std::string_view message) {
    return refuse(400, RefusalCode::MalformedRequest, message, "use the attempt id from a rejected first-attempt response");
  };
  auto it = audit->attempts.find(*id);
  if (it == audit->attempts.end()) return fail("no such newcomer attempt");
  if (it->second.outcome != "rejected") return fail("only a rejected first attempt can be appealed");
  // A repeated appeal skips the write and gets the same 200 reply, so a client may retry;
  // check_row would otherwise refuse the second row as a duplicate.
  if (!audit->appeals.count(*id)) {
    Json row = base_row("appeal");
    row["attempt_id"] = *id;
    row["observed_at_unix_ms"] = unix_ms(audit->clock());
    if (Status<std::string> s = write_row(*audit, row); !s) return fail(s.error());
  }
  return ApiReply{200, json_text(Json{{"appealed", *id}})};
}

}  // namespace orvel
