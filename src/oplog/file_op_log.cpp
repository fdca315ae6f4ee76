/*
 * Keeps an append-only log in a file, with an in-memory table of where each record starts. Opening
 * scans and checks the records, sets a torn tail aside and hands the resulting offsets, head and
 * end to the store. An append checks the chain, encodes the entry, passes the line through a write
 * buffer and then advances the offsets, end, pending list and head together. Reads take unsynced
 * entries from the pending list and older ones from the file. A sync first flushes the buffer,
 * then waits for the disk, and its outcome must come back through finish_sync so that a failure
 * stops the store.
 */
#include "oplog/file_op_log.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/crash_point.h"
#include "oplog/parallel_log_scan.h"

namespace orvel {

namespace {

OpLogError io(IoError e) { return OpLogError::from_io(std::move(e)); }

// Moves the `bytes` of the tail at `offset` aside durably, then cuts them
// off the log. They are copied from the log in blocks, never held whole: a
// tail is any length, up to what a crash or a stray writer left.
Status<OpLogError> repair_torn_tail(FileSystem& fs, const std::string& path, int log_fd, uint64_t offset,
                                    uint64_t bytes) {
  const std::string side = torn_tail_path(path, offset);
  // O_TRUNC lets a repair be repeated: a crash after this file was made but before the log was cut
  // leaves the same offset, hence the same name, and the next open writes the copy afresh.
  Result<FileHandle, IoError> f = fs.open_file(side, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) return Err(io(std::move(f.error())));
  constexpr size_t kCopyBytes = size_t{1} << 20;
  // Sized to the smaller of tail and block, so a 57-byte tail takes 57 bytes and a huge one 1 MiB.
  std::unique_ptr<char[]> block(new char[static_cast<size_t>(std::min<uint64_t>(bytes, kCopyBytes))]);
  for (uint64_t done = 0; done < bytes;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes - done, kCopyBytes));
    if (Status<IoError> s = pread_exact(fs, log_fd, block.get(), want, offset + done); !s)
      return Err(io(std::move(s.error())));
    if (Status<IoError> s = write_all(fs, f->fd(), std::string_view(block.get(), want)); !s)
      return Err(io(std::move(s.error())));
    done += want;
  }
  if (Status<IoError> s = fs.fsync(f->fd()); !s) return Err(io(std::move(s.error())));
  if (Status<IoError> s = f->close(); !s) return Err(io(std::move(s.error())));
  // The side file's name must be durable before the cut. Otherwise a crash could keep the
  // shortened log but lose the only copy of the tail.
  if (Status<OpLogError> s = fsync_parent_dir(path, fs); !s) return s;
  if (Status<IoError> s = fs.ftruncate(log_fd, offset); !s) return Err(io(std::move(s.error())));
  if (Status<IoError> s = fs.fsync(log_fd); !s) return Err(io(std::move(s.error())));
  return Ok{};
}

OpLogError stopped_error(std::string_view what) {
  return io(IoError::custom(IoError::Kind::Other, std::string(what)));
}

}  // namespace

// The decoder's own text carries no record number.
OpLogError op_log_open_refusal(const LogVerifyError& e) {
  switch (e.kind) {
    case LogVerifyError::Kind::Undecodable: return OpLogError::corrupt(e.message);
    case LogVerifyError::Kind::ParentMismatch:
      return OpLogError::corrupt("record " + std::to_string(e.record) + " does not chain to the previous entry");
    case LogVerifyError::Kind::UnsupportedVersion:
    case LogVerifyError::Kind::LineTooLong:
    case LogVerifyError::Kind::SeqMismatch: return OpLogError::corrupt(log_verify_error_text(e));
  }
  return OpLogError::corrupt(log_verify_error_text(e));
}

std::string torn_tail_path(const std::string& log_path, uint64_t offset) {
  return log_path + ".torn-" + std::to_string(offset);
}

Status<OpLogError> fsync_parent_dir(const std::string& log_path, FileSystem& fs) {
  size_t slash = log_path.find_last_of('/');
  std::string dir;
  // "ops.jsonl" gives ".", "/ops.jsonl" gives "/", and "a/ops.jsonl" gives "a".
  if (slash == std::string::npos) dir = ".";
  else if (slash == 0) dir = "/";
  else dir = log_path.substr(0, slash);
  Result<FileHandle, IoError> d = fs.open_file(dir, O_RDONLY, 0);
  if (!d) return Err(io(std::move(d.error())));
  if (Status<IoError> s = fs.fsync(d->fd()); !s) return Err(io(std::move(s.error())));
  if (Status<IoError> s = d->close(); !s) return Err(io(std::move(s.error())));
  return Ok{};
}

// ---- LogWriter ---------------------------------------------------------------

LogWriter::LogWriter(FileHandle file) : file_(std::move(file)), buf_(new char[kCapacity]) {}

Status<IoError> LogWriter::append_line(std::string_view line) {
  // Written as a subtraction from the capacity, which cannot wrap because len_ never exceeds it.
  // With 8000 bytes buffered, 192 are free, so a 300-byte line flushes first and then starts the
  // empty buffer.
  if (line.size() > kCapacity - len_) {
    if (Status<IoError> s = flush(); !s) return s;
  }
  // The buffer is empty whenever this is taken: a line this long fits beside no buffered byte, so
  // the flush above has run. Earlier lines therefore reach the file before this one.
  if (line.size() >= kCapacity) return write_all(file_.fs(), file_.fd(), line);
  std::memcpy(buf_.get() + len_, line.data(), line.size());
  len_ += line.size();
  return Ok{};
}

Status<IoError> LogWriter::flush() {
  if (len_ == 0) return Ok{};
  size_t written = 0;
  Status<IoError> s = write_all(file_.fs(), file_.fd(), std::string_view(buf_.get(), len_), &written);
  // Keep exactly the bytes the file has not got, so a later flush continues where this one stopped.
  std::memmove(buf_.get(), buf_.get() + written, len_ - written);
  // On success this reaches 0. If 3000 of 8000 bytes were written, the remaining 5000 now sit at
  // the front.
  len_ -= written;
  return s;
}

LogWriter wrap_log_writer(FileHandle file) { return LogWriter(std::move(file)); }

void flush_log_writer(LogWriter& writer) { (void)writer.flush(); }

// ---- FileOpLog ---------------------------------------------------------------

FileOpLog::FileOpLog(LogWriter writer, FileHandle reader, std::vector<uint64_t> offsets,
                     std::optional<ContentHash> head, uint64_t end, std::optional<TornTail> torn_tail,
                     size_t max_line_bytes)
    : writer_(std::move(writer)),
      reader_(std::move(reader)),
      offsets_(std::move(offsets)),
      head_(std::move(head)),
      end_(end),
      torn_tail_(std::move(torn_tail)),
      max_line_bytes_(std::max<size_t>(max_line_bytes, 1)) {}

FileOpLog::~FileOpLog() { flush_log_writer(writer_); }

Result<ContentHash, OpLogError> FileOpLog::append_entry(OpEntry entry) {
  // On an empty log both sides are absent, so the first entry must have no parent. This test comes
  // before the failure test, so a wrong parent is reported as such even by a stopped store.
  if (entry.parent != head_) return Err(OpLogError::head_mismatch());
  if (append_failed_ || sync_failed_)
    return Err(stopped_error("the op log takes no more appends after a failed write or sync"));
  std::string& line = line_buf_;
  line.clear();
  encode_op_entry_into(entry, line);
  // Measured before the line feed is added, so the limit counts the record's own bytes.
  if (line.size() > max_line_bytes_) {
    // Every reader of the log refuses a longer line: the entry is refused
    // before a byte of it is written.
    const std::string text = "an entry of " + std::to_string(line.size()) +
                             " bytes is longer than the " + std::to_string(max_line_bytes_) +
                             " bytes a log line may hold";
    line.clear();
    line.shrink_to_fit();
    return Err(OpLogError::too_long(text));
  }
  line.push_back('\n');
  // Nothing in offsets_, end_, pending_ or head_ has changed yet, so returning here leaves the
  // visible records as they were.
  if (Status<IoError> s = writer_.append_line(line); !s) {
    append_failed_ = true;
    return Err(io(std::move(s.error())));
  }
  // The line feed is left out because the entry hash covers only the canonical encoding; including
  // it would break the next record's parent check.
  ContentHash hash = blake3_content_hash(std::string_view(line).substr(0, line.size() - 1));
  // Takes the old end as this record's start, so it must precede the addition. With end_ at 4096
  // and a 300-byte line, feed included, the offset is 4096 and the new end 4396.
  offsets_.push_back(end_);
  end_ += line.size();
  // The buffer is kept for the next line, unless this one was large (a ref
  // state attestation of many refs is tens of megabytes as a line).
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
  // Kept in memory because the line may still be in the write buffer, where a read of the file
  // would not find it.
  pending_.push_back(std::move(entry));
  head_ = hash;
  return hash;
}

Result<OpEntry, OpLogError> FileOpLog::read_entry_checked(uint64_t seq) const {
  const uint64_t len = offsets_.size();
  if (seq >= len)
    return Err(OpLogError::corrupt("seq " + std::to_string(seq) + " is past the end of the log (length " +
                                   std::to_string(len) + ")"));
  // Pending entries are the last ones of the log. With 10 records and 3 pending, the first pending
  // seq is 7, and seq 8 is pending_[1].
  const uint64_t first_pending = len - pending_.size();
  if (seq >= first_pending) return pending_[seq - first_pending];
  const uint64_t start = offsets_[seq];
  // A record ends where the next begins, and the last one at end_. The span includes the line
  // feed, which is removed before decoding.
  const uint64_t stop = seq + 1 < len ? offsets_[seq + 1] : end_;
  std::string bytes(stop - start, '\0');
  if (Status<IoError> s = pread_exact(reader_.fs(), reader_.fd(), bytes.data(), bytes.size(), start); !s)
    return Err(io(std::move(s.error())));
  if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  Result<OpEntry, std::string> entry = decode_op_entry(bytes);
  if (!entry)
    return Err(OpLogError::corrupt("record " + std::to_string(seq) + " does not decode: " + entry.error()));
  return std::move(*entry);
}

std::optional<OpEntry> FileOpLog::read_entry(uint64_t seq) const {
  Result<OpEntry, OpLogError> entry = read_entry_checked(seq);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

// Runs the same three steps a caller of start_sync takes separately, but on one thread and without
// appends in between.
Status<OpLogError> FileOpLog::sync_log() {
  Result<DetachedSync, OpLogError> started = start_sync();
  if (!started) return Err(std::move(started.error()));
  return finish_sync(started->run());
}

Result<DetachedSync, OpLogError> FileOpLog::start_sync() {
  if (sync_failed_) return Err(stopped_error("the op log is no longer durable after a failed sync"));
  const bool appended = !pending_.empty();
  if (appended) crash_point("log-write");
  // Pending entries are dropped only after the flush succeeds, since from then on their reads go
  // to the file. A failed flush keeps them readable from memory and does not set sync_failed_, so
  // the sync may be tried again.
  if (Status<IoError> s = writer_.flush(); !s) return Err(io(std::move(s.error())));
  pending_.clear();
  // Captures the file system and descriptor rather than the store, so the wait reads no field that
  // a concurrent append changes. It must finish before the store is destroyed, which closes the
  // descriptor.
  return DetachedSync([&fs = writer_.fs(), fd = writer_.fd(), appended]() -> Status<OpLogError> {
    if (appended) crash_point("log-sync");
    if (Status<IoError> s = fs.fdatasync(fd); !s) return Err(io(std::move(s.error())));
    return Ok{};
  });
}

// The detached wait cannot set the flag itself, so the store learns of a failed sync only when the
// outcome is passed here.
Status<OpLogError> FileOpLog::finish_sync(Status<OpLogError> outcome) {
  if (!outcome) sync_failed_ = true;
  return outcome;
}

// ---- open ----------------------------------------------------------------------

namespace {

// Keeps every record's offset for the store, and shows the records to the
// caller's visitor too.
class OpenScanVisitor final : public LogScanVisitor {
 public:
  explicit OpenScanVisitor(LogScanVisitor* also) : also_(also) {}
  // Without a second visitor no entries are asked for, as the store itself needs only offsets.
  bool wants_entries() const override { return also_ && also_->wants_entries(); }
  std::unique_ptr<LogChunkWork> prepare(std::span<const OpEntry> entries) const override {
    return also_ ? also_->prepare(entries) : nullptr;
  }
  void bytes_read(std::string_view bytes) override {
    if (also_) also_->bytes_read(bytes);
  }
  void take(LogScanBatch& batch) override {
    // Offsets are indexed by seq later, so batches must arrive in log order. They are copied
    // before the other visitor gets the batch, which it may modify.
    offsets.insert(offsets.end(), batch.offsets.begin(), batch.offsets.end());
    if (also_) also_->take(batch);
  }

  std::vector<uint64_t> offsets;

 private:
  LogScanVisitor* also_;
};

}  // namespace

Result<std::unique_ptr<FileOpLog>, OpLogError> open_op_log(const std::string& path, FileSystem& fs,
                                                           const LogScanSettings& settings, LogScanVisitor* also) {
  // Read access is needed because the scan and the tail copy use this same descriptor. O_APPEND
  // makes the first write after a repair land at the shortened end.
  Result<FileHandle, IoError> file = fs.open_file(path, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!file) return Err(io(std::move(file.error())));

  OpenScanVisitor records(also);
  Result<LogScanOutcome, IoError> scan =
      scan_log_parallel(fs, file->fd(), RecordRuleOrder::SeqBeforeParent, settings, &records);
  if (!scan) return Err(io(std::move(scan.error())));
  // Returns before any repair, so a refused log is not cut even if it also has a torn tail.
  if (scan->report.refusal) return Err(op_log_open_refusal(*scan->report.refusal));
  std::vector<uint64_t> offsets = std::move(records.offsets);
  const uint64_t offset = scan->verified_end;

  std::optional<TornTail> torn;
  if (const uint64_t tail = scan->report.tail_bytes; tail > 0) {
    if (Status<OpLogError> s = repair_torn_tail(fs, path, file->fd(), offset, tail); !s) return Err(s.error());
    torn = TornTail{torn_tail_path(path, offset), tail};
  }
  // Needed without a torn tail too: the open may have just created the log, and its name must
  // survive a crash.
  if (Status<OpLogError> s = fsync_parent_dir(path, fs); !s) return Err(s.error());

  Result<FileHandle, IoError> reader = fs.open_file(path, O_RDONLY, 0);
  if (!reader) return Err(io(std::move(reader.error())));

  // The constructor is private and open to this function as a friend, which std::make_unique could
  // not use. The verified end becomes end_, where the next record will start.
  return std::unique_ptr<FileOpLog>(new FileOpLog(wrap_log_writer(std::move(*file)), std::move(*reader),
                                                  std::move(offsets), std::move(scan->report.head), offset,
                                                  std::move(torn), settings.max_line_bytes));
}

}  // namespace orvel
