#include "node/portable/export_log.h"

#include <fcntl.h>

#include "common/blake3.h"
#include "oplog/file_op_log.h"
#include "oplog/parallel_log_scan.h"
#include "view/apply_op.h"
#include "view/materialized_view.h"
#include "view/op_decode.h"

namespace orvel {

namespace {

constexpr uint64_t kWritebackBytes = uint64_t{8} << 20;

// What the export does with every chunk the log's line reader reads: hashes
// it (so the digest costs one BLAKE3 pass over large inputs) and, when given
// a copy descriptor, writes it there too.
class LogContentTap {
 public:
  LogContentTap(FileSystem& fs, int copy_fd) : fs_(fs), copy_fd_(copy_fd) {}

  void add(std::string_view chunk) {
    hasher_.update(chunk.data(), chunk.size());
    if (copy_fd_ >= 0) {
      if (Status<IoError> w = write_all(fs_, copy_fd_, chunk); !w) {
        copy_error_ = std::move(w.error());
        copy_fd_ = -1;
      } else if (bytes_ + chunk.size() - written_back_ >= kWritebackBytes) {
        // Start writing the copy to disk while the scan goes on, so the
        // sync at the end waits for little. Advisory: the sync still decides.
        ::sync_file_range(copy_fd_, static_cast<off_t>(written_back_),
                          static_cast<off_t>(bytes_ + chunk.size() - written_back_), SYNC_FILE_RANGE_WRITE);
        written_back_ = bytes_ + chunk.size();
      }
    }
    bytes_ += chunk.size();
  }

  const std::optional<IoError>& copy_error() const { return copy_error_; }
  CopiedBytes content() const {
    CopiedBytes out;
    out.bytes = bytes_;
    hasher_.finalize(out.digest.data());
    return out;
  }

 private:
  FileSystem& fs_;
  int copy_fd_;
  std::optional<IoError> copy_error_;
  Blake3 hasher_;
  uint64_t bytes_ = 0;
  uint64_t written_back_ = 0;  // bytes of the copy handed to writeback so far
};

// The view's refs as LogRefs.
Result<LogRefs, std::string> refs_of_view(const MaterializedView& view) {
  LogRefs out;
  for (const auto& [key, commit] : view.refs) {
    size_t colon = key.find(':');
    if (colon == std::string::npos) return Err("view ref key `" + key + "` names no repository");
    std::optional<std::string> oid = git_oid_hex(commit);
    if (!oid) return Err("view ref `" + key + "` does not hold a git oid");
    out[key.substr(0, colon)].insert_or_assign(key.substr(colon + 1), std::move(*oid));
  }
  return out;
}

// The decoded ops of one chunk, made on the scan's worker threads.
struct DecodedOps final : LogChunkWork {
  std::vector<Result<ViewOp, ViewError>> ops;
};

// What the export's pass does beside the record checks: the content tap on
// every byte read and, with `fold`, the fold of every record that passed
// (decoded on the workers, applied here in order; the first failure stops
// the fold while the scan goes on).
class ExportPassVisitor final : public LogScanVisitor {
 public:
  ExportPassVisitor(LogContentTap& tap, const LogPassOptions& options) : tap_(tap), options_(options) {
    stride_ = options.progress ? options.progress->record_stride() : 0;
  }

  bool wants_entries() const override { return options_.fold; }
  std::unique_ptr<LogChunkWork> prepare(std::span<const OpEntry> entries) const override {
    auto decoded = std::make_unique<DecodedOps>();
    decoded->ops.reserve(entries.size());
    for (const OpEntry& e : entries) decoded->ops.push_back(decode_view_op(e.payload));
    return decoded;
  }
  void bytes_read(std::string_view bytes) override { tap_.add(bytes); }
  void take(LogScanBatch& batch) override {
    const uint64_t n = batch.hashes.size();
    if (options_.fold && !fold_error) {
      auto& ops = static_cast<DecodedOps*>(batch.work)->ops;
      for (uint64_t i = 0; i < n && !fold_error; ++i) {
        if (!ops[i]) fold_error = "fold log: " + ops[i].error().debug();
        else if (Status<ViewError> applied = apply_op(view, *ops[i]); !applied)
          fold_error = "fold log: " + applied.error().debug();
      }
    }
    for (uint64_t seen = batch.first_seq + 1; stride_ && seen <= batch.first_seq + n; ++seen) {
      if (seen % stride_ == 0 && options_.progress->due()) {
        options_.progress->print(std::to_string(seen) + " log records scanned");
        printed = true;
      }
    }
  }

  MaterializedView view;
  std::optional<std::string> fold_error;
  bool printed = false;

 private:
  LogContentTap& tap_;
  const LogPassOptions& options_;
  uint64_t stride_ = 0;
};

}  // namespace

LogPass read_log_for_export(const std::string& path, FileSystem& fs, const LogPassOptions& options) {
  LogPass pass;
  Result<FileHandle, IoError> file = FileHandle();
  if (options.read_fd < 0) file = fs.open_file(path, O_RDONLY, 0);
  if (!file) {
    pass.io = OpLogError::from_io(std::move(file.error()));
    return pass;
  }
  LogContentTap chunks(fs, options.copy_to_fd);
  ExportPassVisitor visitor(chunks, options);
  const int fd = options.read_fd >= 0 ? options.read_fd : file->fd();
  Result<LogScanOutcome, IoError> scan = scan_log_parallel(fs, fd, options.order, options.scan, &visitor);
  if (!scan) {
    pass.io = OpLogError::from_io(std::move(scan.error()));
  } else {
    pass.records = scan->report.records;
    pass.head = std::move(scan->report.head);
    pass.refusal = std::move(scan->report.refusal);
    pass.tail_bytes = scan->report.tail_bytes;
  }
  pass.content = chunks.content();
  pass.copy_error = chunks.copy_error();
  if (options.fold) {
    if (visitor.fold_error) pass.refs = Err(std::move(*visitor.fold_error));
    else pass.refs = refs_of_view(visitor.view);
  }
  if (visitor.printed) options.progress->print(std::to_string(pass.records) + " log records scanned");
  return pass;
}

Result<LogScan, std::string> log_scan_outcome(const LogPass& pass, const std::string& shown_path) {
  const std::string shown = plain_path(shown_path);
  if (pass.io) return Err(shown + ": " + pass.io->debug());
  if (pass.refusal)
    return Err(shown + ": op log refused at record " + std::to_string(pass.refusal->record) + ": " +
               log_verify_error_text(*pass.refusal));
  if (pass.tail_bytes > 0)
    return Err(shown + ": op log has an unterminated " + std::to_string(pass.tail_bytes) +
               "-byte tail; an export needs a complete record boundary");
  LogScan scan;
  scan.records = pass.records;
  if (pass.head) scan.head = digest_text(*pass.head);
  return scan;
}

Result<LogScan, std::string> scan_log_for_export(const std::string& log_path, FileSystem& fs) {
  return log_scan_outcome(read_log_for_export(log_path, fs, LogPassOptions{}), log_path);
}

Result<LogRefs, std::string> fold_log_refs(const std::string& log_path, FileSystem& fs) {
  LogPassOptions options;
  options.order = RecordRuleOrder::SeqBeforeParent;
  options.fold = true;
  LogPass pass = read_log_for_export(log_path, fs, options);
  if (pass.io) return Err("open log: " + pass.io->debug());
  if (pass.refusal) return Err("open log: " + op_log_open_refusal(*pass.refusal).debug());
  return std::move(pass.refs);
}

}  // namespace orvel
