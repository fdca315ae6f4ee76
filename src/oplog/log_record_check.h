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

// Walks a log's records in order, keeping the count and the running head.
class LogRecordChecker {
 public:
  explicit LogRecordChecker(RecordRuleOrder order) : order_(order) {}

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
