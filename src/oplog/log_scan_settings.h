// How a pass over an op log spreads its decoding over cores (the pass
// itself is in parallel_log_scan.h).
#pragma once

#include <cstddef>

namespace orvel {

// A chunk of this size holds several hundred records of a typical log: large
// enough that handing it to a thread costs nothing beside decoding it, small
// enough that a core decodes it out of its own cache and the chunks in
// flight stay a few megabytes.
inline constexpr size_t kLogScanChunkBytes = size_t{1} << 20;
// Decoding threads (the caller included) one pass uses at most.
inline constexpr unsigned kMaxLogScanThreads = 16;
// The longest line (without its line feed) the op log holds. The longest
// lines the node writes are its own attestations: every push records the
// whole ref state of the repository as one op, and the log writes each
// payload byte as at most four characters, so a repository of 10,000 tags
// with 900-byte names makes a line of about 40 MB, and this bound holds about
// 64,000 refs of 1 KB names (the node's ref limits keep its attestations well
// within it). The store refuses to append a longer line (that op alone is
// refused; the writer goes on), and every reader of the log refuses one, so what a pass
// holds of a line is bounded here, whatever the file holds; the bytes after
// the last line feed (a torn tail) are never held at all, whatever this is.
inline constexpr size_t kMaxLogLineBytes = size_t{256} << 20;

struct LogScanSettings {
  // Each chunk holds about this many bytes (at least half, but for the
  // last) and ends at a line feed; 1 puts a chunk boundary after every
  // record.
  size_t chunk_bytes = kLogScanChunkBytes;
  // Threads that decode at once, the caller included; 0 takes the cores
  // this process may run on (usable_cores). Never more than kMaxLogScanThreads.
  unsigned threads = 0;
  // A line longer than this is refused (LineTooLong) without being held;
  // bytes after the last line feed are counted as the tail, never read. Tests set it small; the log's own bound is kMaxLogLineBytes.
  size_t max_line_bytes = kMaxLogLineBytes;
};

}  // namespace orvel
