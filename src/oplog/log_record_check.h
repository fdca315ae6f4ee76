// The per-record rules of the op log, shared by the store's open and by
// offline verification. They differ only in the order in which a record's seq
// and parent are tested: the open reports a record whose seq and parent are
// both wrong for its seq, verification for its parent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "oplog/content_hash.h"
#include "oplog/log_verify.h"
#include "oplog/op_entry.h"

namespace orvel {

enum class RecordRuleOrder { SeqBeforeParent, ParentBeforeSeq };

// The rules a record passes on its own (it decodes; format_version is 1);
// the refusal names `record`.
Result<OpEntry, LogVerifyError> decode_log_record(std::string_view line, uint64_t record);

// The refusal of record `record` when at least one of its links fails: its
// `parent` does not equal `expected` (the hash of the record before it), or
// its `seq` is not `record`. `order` says which is reported when both fail.
LogVerifyError link_refusal(RecordRuleOrder order, uint64_t record, const std::optional<ContentHash>& parent,
                            const std::optional<ContentHash>& expected, uint64_t seq);

// Walks a log's records in order, keeping the count and the running head.
class LogRecordChecker {
 public:
  explicit LogRecordChecker(RecordRuleOrder order) : order_(order) {}
  // Resumes after `records` records that passed, the last hashing to `head`.
  LogRecordChecker(RecordRuleOrder order, uint64_t records, std::optional<ContentHash> head)
      : order_(order), records_(records), head_(std::move(head)) {}

  // Checks `line` (without its line feed) as the next record; when it passes
  // it becomes the head. After a failure the checker must not be used again.
  Status<LogVerifyError> check_next(std::string_view line);

  uint64_t records() const { return records_; }
  const std::optional<ContentHash>& head() const { return head_; }
  std::optional<ContentHash> take_head() { return std::move(head_); }
  // The entry the last successful check_next decoded, for callers that read
  // more of each record in the same pass; replaced by the next call.
  const OpEntry& last_entry() const { return last_; }

 private:
  RecordRuleOrder order_;
  uint64_t records_ = 0;
  std::optional<ContentHash> head_;
  OpEntry last_;
};

}  // namespace orvel
