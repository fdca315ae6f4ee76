/*
 * Applies the record rules to one line at a time. check_next decodes a line through
 * decode_log_record, compares its seq and parent with the running count and head, and leaves the
 * choice of error to link_refusal.
 */
#include "oplog/log_record_check.h"

namespace orvel {

Result<OpEntry, LogVerifyError> decode_log_record(std::string_view line, uint64_t record) {
  Result<OpEntry, std::string> decoded = decode_op_entry(line);
  if (!decoded) {
    LogVerifyError e;
    e.kind = LogVerifyError::Kind::Undecodable;
    e.record = record;
    e.message = std::move(decoded.error());
    return Err(std::move(e));
  }
  if (decoded->format_version != kSupportedLogFormatVersion) {
    LogVerifyError e;
    e.kind = LogVerifyError::Kind::UnsupportedVersion;
    e.record = record;
    e.version = decoded->format_version;
    return Err(std::move(e));
  }
  return std::move(*decoded);
}

LogVerifyError link_refusal(RecordRuleOrder order, uint64_t record, const std::optional<ContentHash>& parent,
                            const std::optional<ContentHash>& expected, uint64_t seq) {
  const bool parent_fails = parent != expected;
  const bool seq_fails = seq != record;
  // Record 5 with seq 7 and a wrong parent is a ParentMismatch under ParentBeforeSeq and a
  // SeqMismatch under SeqBeforeParent.
  const bool report_parent =
      parent_fails && (!seq_fails || order == RecordRuleOrder::ParentBeforeSeq);
  LogVerifyError e;
  e.record = record;
  if (report_parent) {
    e.kind = LogVerifyError::Kind::ParentMismatch;
    e.parent = parent;
    e.expected = expected;
  } else {
    e.kind = LogVerifyError::Kind::SeqMismatch;
    e.seq = seq;
  }
  return e;
}

Status<LogVerifyError> LogRecordChecker::check_next(std::string_view line) {
  Result<OpEntry, LogVerifyError> decoded = decode_log_record(line, records_);
  if (!decoded) return Err(std::move(decoded.error()));
  const OpEntry& entry = *decoded;
  // A fresh checker has count 0 and no head, so the first record must carry seq 0 and no parent.
  if (entry.seq != records_ || entry.parent != head_)
    return Err(link_refusal(order_, records_, entry.parent, head_, entry.seq));
  // The hash is taken before the move below, since entry refers into decoded.
  head_ = entry_hash(entry);
  last_ = std::move(*decoded);
  ++records_;
  return Ok{};
}

}  // namespace orvel
