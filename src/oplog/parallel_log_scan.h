// scan_log_parallel: one front-to-back pass over an op log file that checks
// every record by the rules of log_record_check.h on several cores, and
// answers exactly as the one-thread scan does.
//
// The file is cut into chunks at line feeds: each chunk ends just after a
// line feed and holds about `chunk_bytes` (log_scan_settings.h). Worker threads decode and hash the records of a chunk and check
// the links inside it (each record's parent against its predecessor's hash,
// its seq against the first record's seq plus its index). The calling thread
// takes the chunks back in file order and checks the links between them: the
// first record's parent against the previous chunk's last hash, its seq
// against the number of records before it. The first failing record in file
// order is the refusal, with the record number and fields the serial scan
// gives, wherever the chunk boundaries fall:
//
//   chunk A: records 0..2 pass                  -> taken, head = hash(2)
//   chunk B: record 0 names parent hash(2),
//            record 1 does not decode,
//            record 2 has a wrong parent        -> refusal "record 4 does not decode: ..."
//
// Memory: reading pauses while `2 * threads` chunks are read and not yet
// taken back, and chunks taken back are freed on a worker, off the calling
// thread, before that worker decodes another (once `2 * threads` of them wait
// to be freed, the thread that took one back frees it itself). So a pass
// holds at most about `5 * threads` chunks (with their read blocks and what
// a visitor's prepare made of them) however long the log is. No line is held
// past `max_line_bytes` (log_scan_settings.h), whatever the file holds: a
// longer line is read on without being kept, to its line feed (refused as
// LineTooLong, record and offset as a serial scan gives them) or to the end
// of the file (it is the tail, counted in tail_bytes, never held).
//
// Reading: without a visitor (verification) the file is cut into pieces at
// fixed offsets, and the thread that decodes a piece reads it with pread:
// its records begin after the first line feed at or after the piece's start
// and run to the first line feed at or after its end, so the pieces' records
// follow each other wherever they fall, and the file is read on as many
// cores as it is decoded on. A failed read ends the pass at its piece: the
// whole lines that piece read before it are still checked. With a visitor
// the file is read front to back, every byte once and in order (bytes_read),
// with more than one thread on a reader thread of the pass, so reading never
// waits for a decode on the calling thread.
//
// Threads: the workers live for one pass and are started only when the file
// holds more than one chunk. While the calling thread waits for the oldest
// chunk it decodes queued chunks itself; for a visitor that wants the entries
// (whose take is the pass's serial part) it decodes only the chunk it waits
// for, when no worker has begun it, and leaves the rest to the workers, which
// then run a few nice steps lower than the threads that take (the serial
// part first when cores are short). Nothing here is shared between passes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.h"
#include "common/io_error.h"
#include "common/result.h"
#include "oplog/content_hash.h"
#include "oplog/log_record_check.h"
#include "oplog/log_scan_settings.h"
#include "oplog/log_verify.h"
#include "oplog/op_entry.h"

namespace orvel {

// What a visitor derives from one chunk on a worker thread (see prepare). It
// is freed with the chunk after take, on a worker thread when there is one:
// a visitor may move into it what it wants freed off the calling thread.
class LogChunkWork {
 public:
  virtual ~LogChunkWork() = default;
};

// Records of one chunk that passed every rule, in file order.
struct LogScanBatch {
  uint64_t first_seq = 0;                 // seq (= position) of entries[0]
  std::span<OpEntry> entries;             // the decoded entries, with wants_entries; the visitor may move them out
  // The vector `entries` views (with wants_entries), which the visitor may
  // take whole instead of moving each entry out: it holds `entries` and
  // nothing after them, and the scan reads neither once take returns.
  std::vector<OpEntry>* entry_vector = nullptr;
  // entry_hash of each: its digest, always BLAKE3-256 (kCodecBlake3), so
  // taking the hashes costs no allocation per record.
  std::span<const std::array<uint8_t, 32>> hashes;
  std::span<const uint64_t> offsets;      // file offset of each record's first byte
  LogChunkWork* work = nullptr;           // what prepare made of the chunk, or null
};

// What a caller does with the records beside checking them.
class LogScanVisitor {
 public:
  virtual ~LogScanVisitor() = default;

  // Whether take needs the decoded entries; without them the workers drop
  // each entry once it is hashed and batches carry no entries.
  virtual bool wants_entries() const { return false; }
  // On a worker thread, for several chunks at once and in any order: work on
  // a chunk's decoded entries (with wants_entries) that the calling thread
  // need not wait for. It
  // sees every entry that passed the per-record rules, also those that a link
  // check later refuses (take never sees those).
  virtual std::unique_ptr<LogChunkWork> prepare(std::span<const OpEntry> entries) const {
    (void)entries;
    return nullptr;
  }
  // On the thread that reads, in file order: every byte as it is read,
  // before any record holding it is taken. That is the pass's reader thread
  // (joined before the pass returns), or with one thread the calling thread.
  virtual void bytes_read(std::string_view bytes) { (void)bytes; }
  // On the calling thread, in file order: records that passed every rule.
  virtual void take(LogScanBatch& batch) { (void)batch; }
};

// Where a pass begins: after a prefix already known to verify (the readiness
// checks continue where they stopped), or at the start of the file.
struct LogScanStart {
  uint64_t offset = 0;   // just after a line feed; the descriptor is read from here
  uint64_t records = 0;  // records in the prefix
  std::optional<ContentHash> head;  // entry_hash of its last record
};

struct LogScanOutcome {
  // records, head and refusal count the prefix too; tail_bytes as in
  // verify_log_file (0 after a refusal).
  LogVerifyReport report;
  uint64_t verified_end = 0;        // end of the last record that passed (the start offset if none did)
  uint64_t last_record_offset = 0;  // where that record begins (the start offset if none did)
};

// Reads `fd` from `start.offset` (with a visitor its position must be
// there; without one it is read at offsets and its position is left) to its
// end. Only a failed read is an error, and only when no record before the
// point it began at was refused: a refusal in the bytes before the failed
// read wins, as it does in a serial scan.
Result<LogScanOutcome, IoError> scan_log_parallel(FileSystem& fs, int fd, RecordRuleOrder order,
                                                  const LogScanSettings& settings = {},
                                                  LogScanVisitor* visitor = nullptr, LogScanStart start = {});

// The number of decoding threads `settings` asks for on this machine.
unsigned log_scan_threads(const LogScanSettings& settings);

}  // namespace orvel
