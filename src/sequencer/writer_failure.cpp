/*
 * Sorts the text of a refusal into full storage, a write that is not durable, or neither, by its
 * opening words or an exact match.
 */
#include "common/io_error.h"
#include "sequencer/sequencer_request.h"

namespace orvel {

WriterFailure writer_failure_of(std::string_view refusal_text) {
  const bool append_or_sync =
      refusal_text.starts_with(kLogAppendFailedPrefix) || refusal_text.starts_with(kOrderedNotDurablePrefix);
  // Comes first because a full disk also meets the next test and would end as NotDurable.
  if (append_or_sync && mentions_storage_full(refusal_text)) return WriterFailure::StorageFull;
  if (append_or_sync || refusal_text == kWriterStoppedText) return WriterFailure::NotDurable;
  return WriterFailure::None;
}

}  // namespace orvel
