#include "oplog/log_record_check.h"

namespace orvel {

Status<LogVerifyError> LogRecordChecker::check_next(std::string_view line) {
  Result<OpEntry, std::string> decoded = decode_op_entry(line);
  if (!decoded) {
    LogVerifyError e;
    e.kind = LogVerifyError::Kind::Undecodable;
    e.record = records_;
    e.message = std::move(decoded.error());
    return Err(std::move(e));
  }
  const OpEntry& entry = *decoded;
  if (entry.format_version != kSupportedLogFormatVersion) {
    LogVerifyError e;
    e.kind = LogVerifyError::Kind::UnsupportedVersion;
    e.record = records_;
    e.version = entry.format_version;
    return Err(std::move(e));
  }
  auto seq_error = [&]() -> std::optional<LogVerifyError> {
    if (entry.seq == records_) return std::nullopt;
    LogVerifyError e;
    e.kind = LogVerifyError::Kind::SeqMismatch;
    e.record = records_;
    e.seq = entry.seq;
    return e;
  };
  auto parent_error = [&]() -> std::optional<LogVerifyError> {
    if (entry.parent == head_) return std::nullopt;
    LogVerifyError e;
    e.kind = LogVerifyError::Kind::ParentMismatch;
    e.record = records_;
    e.parent = entry.parent;
    e.expected = head_;
    return e;
  };
  std::optional<LogVerifyError> failed =
      order_ == RecordRuleOrder::SeqBeforeParent ? seq_error() : parent_error();
  if (!failed) failed = order_ == RecordRuleOrder::SeqBeforeParent ? parent_error() : seq_error();
  if (failed) return Err(std::move(*failed));
  head_ = entry_hash(entry);
  last_ = std::move(*decoded);
  ++records_;
  return Ok{};
}

}  // namespace orvel
