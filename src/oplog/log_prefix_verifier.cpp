/*
 * Answers whether a log verifies by resuming the scan from the remembered prefix_. verify holds
 * the lock and repeats verify_once while the only complaint is an unterminated tail. Each look
 * reopens the file, decides whether prefix_ still describes it, scans from there and stores the
 * prefix it reached, which is where the next look or call can resume.
 */
#include "oplog/log_prefix_verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <thread>

#include "oplog/parallel_log_scan.h"
#include "oplog/op_entry.h"

namespace orvel {

namespace {

class ByteCounter final : public LogScanVisitor {
 public:
  void bytes_read(std::string_view b) override { bytes += b.size(); }
  uint64_t bytes = 0;
};

}  // namespace

// Rereads only the prefix's last record, so the cost does not grow with the number of records.
// Seqs count from 0, so a prefix of 3 records must end in seq 2.
bool LogPrefixVerifier::prefix_still_holds(int fd, const Prefix& prefix) {
  if (prefix.records == 0) return true;  // an empty prefix trusts nothing
  const uint64_t line_length = prefix.length - prefix.last_record_offset;  // line feed included
  // An empty line would make back() below undefined.
  if (line_length == 0) return false;
  std::string line(line_length, '\0');
  if (!pread_exact(fs_, fd, line.data(), line.size(), prefix.last_record_offset)) return false;
  if (line.back() != '\n') return false;
  line.pop_back();
  Result<OpEntry, std::string> entry = decode_op_entry(line);
  if (!entry || entry->seq + 1 != prefix.records) return false;
  return prefix.head && entry_hash(*entry) == *prefix.head;
}

bool LogPrefixVerifier::verify(const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A tail without its line feed is what a reader sees of an append still
  // being written: it is looked at again, continuing from the verified
  // prefix, before it counts against the log.
  // last_ tells of the whole call: whether it began from the start, and
  // every byte its looks read.
  LastScan whole;
  for (int look = 1;; ++look) {
    const Look seen = verify_once(path);
    // Later looks may resume from what the first one stored, so the first decides whether this
    // call began at the start.
    if (look == 1) whole.from_start = last_.from_start;
    whole.bytes_scanned += last_.bytes_scanned;
    last_ = whole;
    if (seen != Look::TailOnly) return seen == Look::Verified;
    // Four looks mean at most three sleeps, about 15 ms in all, with the lock held.
    if (look == kTailLooks) return false;
    std::this_thread::sleep_for(kTailLookGap);
  }
}

LogPrefixVerifier::Look LogPrefixVerifier::verify_once(const std::string& path) {
  last_ = LastScan{};
  Result<FileHandle, IoError> file = fs_.open_file(path, O_RDONLY, 0);
  if (!file) return Look::Failed;
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return Look::Failed;

  Prefix start;
  start.path = path;
  start.device = st.st_dev;
  start.inode = st.st_ino;
  if (prefix_ && prefix_->path == path && prefix_->device == st.st_dev && prefix_->inode == st.st_ino &&
      static_cast<uint64_t>(st.st_size) >= prefix_->length && prefix_still_holds(file->fd(), *prefix_)) {
    start = *prefix_;
  }
  last_.from_start = start.length == 0;
  if (start.length > 0 && ::lseek(file->fd(), static_cast<off_t>(start.length), SEEK_SET) < 0) return Look::Failed;

  ByteCounter counted;
  Result<LogScanOutcome, IoError> scan =
      scan_log_parallel(fs_, file->fd(), RecordRuleOrder::ParentBeforeSeq, settings_, &counted,
                        LogScanStart{start.length, start.records, start.head});
  last_.bytes_scanned = counted.bytes;
  if (!scan) {
    // Keeps the trusted prefix after a failed scan, or an empty one for this file if the old
    // prefix was not trusted.
    prefix_ = std::move(start);
    return Look::Failed;
  }
  Prefix reached = std::move(start);
  // When no new record passed, the old length, offset and head stay as they are.
  if (scan->report.records > reached.records) {
    reached.records = scan->report.records;
    reached.length = scan->verified_end;
    reached.last_record_offset = scan->last_record_offset;
    reached.head = std::move(scan->report.head);
  }
  prefix_ = std::move(reached);
  // Tested after the prefix is stored, so the next call can resume behind the records that passed
  // before the refused one.
  if (scan->report.refusal) return Look::Failed;
  return scan->report.tail_bytes == 0 ? Look::Verified : Look::TailOnly;
}

LogPrefixVerifier::LastScan LogPrefixVerifier::last_scan() {
  std::lock_guard<std::mutex> hold(mutex_);
  return last_;
}

}  // namespace orvel
