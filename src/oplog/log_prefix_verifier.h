// LogPrefixVerifier: "does the op log verify?" asked again and again (the
// readiness checks ask it on every call), at a cost that grows with the bytes
// appended since the last answer rather than with the whole log.
//
// The answer is the one verify_log_file gives: true exactly when the file can
// be read, every record passes the record rules and no unterminated tail
// follows the last line feed. What it remembers between calls is the verified
// prefix: the file's identity (device and inode), the prefix's length in bytes
// (it ends just after a line feed), the number of records in it, their head
// hash and where the last of them begins. A call continues the scan at the end
// of that prefix when it may trust it, and scans from the start when
//   - the file's identity changed (the log was replaced or moved),
//   - the file is shorter than the prefix (it was cut), or
//   - the prefix's last record no longer reads back as the remembered head
//     (the bytes under the prefix were rewritten).
// An append-only writer (the sequencer) never does any of these. Each scan,
// the first one over the whole file above all, decodes and hashes on several
// cores (parallel_log_scan.h). The prefix
// grows only by records that passed, so a refused record or a torn tail is
// looked at again on the next call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/file_system.h"
#include "oplog/content_hash.h"
#include "oplog/log_scan_settings.h"

namespace orvel {

class LogPrefixVerifier {
 public:
  explicit LogPrefixVerifier(FileSystem& fs = real_file_system(), LogScanSettings settings = {})
      : fs_(fs), settings_(settings) {}
  LogPrefixVerifier(const LogPrefixVerifier&) = delete;
  LogPrefixVerifier& operator=(const LogPrefixVerifier&) = delete;

  // Verifies the log at `path` (a path other than the last one asked about
  // starts afresh). Calls from several threads take turns.
  bool verify(const std::string& path);

  // What the last call did, for tests and benchmarks.
  struct LastScan {
    bool from_start = false;  // the whole file was scanned
    uint64_t bytes_scanned = 0;  // bytes read past the trusted prefix
  };
  LastScan last_scan();

 private:
  // How often, and how far apart, a tail without its line feed is looked at
  // before it counts: a record is written by one write, so a reader that
  // meets it half way sees it whole a moment later.
  static constexpr int kTailLooks = 4;
  static constexpr std::chrono::milliseconds kTailLookGap{5};
  enum class Look { Verified, TailOnly, Failed };
  Look verify_once(const std::string& path);

  struct Prefix {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t length = 0;  // bytes, ending just after a line feed
    uint64_t records = 0;
    std::optional<ContentHash> head;
    uint64_t last_record_offset = 0;  // where the prefix's last record begins
  };

  bool prefix_still_holds(int fd, const Prefix& prefix);

  FileSystem& fs_;
  const LogScanSettings settings_;  // how a scan spreads over cores
  std::mutex mutex_;  // "log prefix lock": guards prefix_ and last_; held across one verification
  std::optional<Prefix> prefix_;
  LastScan last_;
};

}  // namespace orvel
