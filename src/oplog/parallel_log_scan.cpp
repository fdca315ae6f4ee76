#include "oplog/parallel_log_scan.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/blake3.h"
#include "oplog/canonical_entry.h"
#include "common/byte_count.h"
#include "common/usable_cores.h"
#include "oplog/log_lines_end.h"

namespace orvel {

namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
// Reads are at least this large, also when chunks are tiny.
constexpr size_t kMinReadBytes = size_t{64} << 10;
constexpr size_t kMaxChunkBytes = size_t{1} << 30;
// A chunk that reads its own bytes reads at least this many, also when
// chunks are tiny (it then decodes them in parts).
constexpr size_t kMinPieceBytes = size_t{4} << 10;

// One piece of the file, ending just after a line feed, and what decoding it
// found. The results are written by the one thread that decodes the chunk and
// read by the calling thread after it has seen `done` under the scan lock.
// Buffers of one size, handed back when their chunks are freed, so a pass
// reads into memory that is already mapped and warm instead of asking the
// allocator (and the kernel) for fresh pages for every block.
class BlockPool {
 public:
  explicit BlockPool(size_t capacity) : capacity_(capacity) {}
  size_t capacity() const { return capacity_; }
  std::unique_ptr<char[]> take() {
    {
      std::lock_guard hold(mu_);
      if (!free_.empty()) {
        std::unique_ptr<char[]> b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<char[]>(new char[capacity_]);
  }
  void give_back(std::unique_ptr<char[]> b) {
    std::lock_guard hold(mu_);
    free_.push_back(std::move(b));
  }

 private:
  const size_t capacity_;
  std::mutex mu_;  // "block pool lock": guards free_; taken alone
  std::vector<std::unique_ptr<char[]>> free_;
};

// Bytes read from the file, shared by the chunks cut from them. Not
// zero-filled first: only the bytes read are ever looked at.
struct Block {
  Block(BlockPool& pool, size_t capacity)
      : pool(capacity <= pool.capacity() ? &pool : nullptr),
        data(this->pool ? pool.take() : std::unique_ptr<char[]>(new char[capacity])),
        capacity(this->pool ? pool.capacity() : capacity) {}
  ~Block() {
    if (pool) pool->give_back(std::move(data));
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  BlockPool* pool;  // outlives every block (the scan owns both)
  std::unique_ptr<char[]> data;
  size_t capacity;
};

// entry_hash of a record: always BLAKE3-256, so 32 bytes and no codec.
using EntryDigest = std::array<uint8_t, 32>;

ContentHash entry_hash_of(const EntryDigest& d) {
  return ContentHash{kCodecBlake3, std::string(reinterpret_cast<const char*>(d.data()), d.size())};
}

// Where a chunk that reads its own bytes reads them (see read_piece).
struct PieceSource {
  FileSystem* fs = nullptr;
  int fd = -1;
  uint64_t start = 0;  // where the pass begins: the first piece starts its chunk here
  BlockPool* pool = nullptr;
  size_t slack = 0;    // read past a piece's end at once, where the line feed that ends its chunk usually is
  size_t chunk_bytes = 1;  // a piece's lines are decoded in parts of about this many bytes
  size_t max_line = kMaxLogLineBytes;  // the longest line a piece holds
  // Where the last whole line ends: no piece reads past it (what follows is
  // the tail, counted, never read).
  const LogLinesEnd* lines_end = nullptr;
};

struct Chunk {
  std::shared_ptr<const Block> block;  // owns the bytes
  std::string_view bytes;
  uint64_t offset = 0;  // file offset of bytes[0]

  // With a source, the chunk is read by the thread that decodes it: the
  // records that begin after the first line feed at or after piece_begin - 1
  // (at piece_begin for the first piece), up to and with the first line feed
  // at or after piece_end - 1 (to the end of the file for the last piece,
  // whose piece_end is kNone). Consecutive pieces so cut the file into
  // chunks that follow each other without gap or overlap, wherever the
  // records fall; a piece inside one long record gets an empty chunk.
  const PieceSource* source = nullptr;
  uint64_t piece_begin = 0;
  uint64_t piece_end = 0;
  bool eof = false;                     // the chunk's reads reached the end of the file (or of its last whole line)...
  uint64_t tail_bytes = 0;              // ...and this many bytes follow its last line feed...
  uint64_t tail_offset = 0;             // ...from here
  bool at_lines_end = false;            // ...its reads stopped at the end of the last whole line
  std::optional<IoError> read_error;    // a read failed after the chunk's bytes
  // The line after the chunk's bytes is longer than a line may be (its
  // record number counts from the chunk's start); read on, never held.
  std::optional<LogVerifyError> over_long;
  // A piece's lines cut as a read block's are (chunks of about chunk_bytes),
  // so a pass with tiny chunks reads pieces of a useful size and still puts
  // a boundary after every record; each part is decoded and taken back as a
  // chunk of its own, in order.
  std::vector<std::unique_ptr<Chunk>> parts;
  size_t max_line = kMaxLogLineBytes;  // a longer line in `bytes` is refused (LineTooLong)

  // Records that passed the per-record rules, from the chunk's start; the
  // record at a link break counts, though it is neither hashed nor kept.
  uint64_t decoded = 0;
  std::optional<LogVerifyError> local;  // the record after them failed a per-record rule
  std::optional<ContentHash> first_parent;
  uint64_t first_seq = 0;
  // The first record after the first whose seq is not first_seq plus its
  // index, or whose parent is not its predecessor's hash; decoding stops there.
  uint64_t seq_break = kNone;
  uint64_t parent_break = kNone;
  uint64_t break_seq = 0;
  std::optional<ContentHash> break_parent;
  std::vector<EntryDigest> hashes;         // of every record before the first failure
  std::vector<uint64_t> offsets;    // of every record looked at, the failing one included
  std::vector<OpEntry> entries;     // with wants_entries: the hashed records
  std::unique_ptr<LogChunkWork> work;
  bool done = false;  // guarded by the scan lock
};

// What decoding a chunk keeps of each record until the links are checked,
// reused from chunk to chunk by each thread so a record costs no allocation.
struct ChunkScratch {
  std::vector<CanonicalLinks> links;       // seq and parent of each record that decoded
  std::vector<int32_t> full_parent;        // index into full_parents, or -1 (parent in links)
  std::vector<std::optional<ContentHash>> full_parents;  // parents of records the general decoder read
  std::vector<std::string_view> canonical;  // records hashed as their own bytes...
  std::vector<uint32_t> canonical_index;    // ...and their places in the chunk
  std::vector<EntryDigest> canonical_digests;
};

bool parent_matches(const ChunkScratch& s, size_t i, const EntryDigest& expected) {
  if (s.full_parent[i] < 0) return s.links[i].parent_is(expected.data());
  const std::optional<ContentHash>& p = s.full_parents[static_cast<size_t>(s.full_parent[i])];
  return p && p->codec == kCodecBlake3 && p->digest.size() == expected.size() &&
         std::memcmp(p->digest.data(), expected.data(), expected.size()) == 0;
}

std::optional<ContentHash> parent_value(const ChunkScratch& s, size_t i) {
  if (s.full_parent[i] < 0) return s.links[i].parent();
  return s.full_parents[static_cast<size_t>(s.full_parent[i])];
}

// Decodes the chunk's records up to the first that fails a per-record rule,
// hashes them (a record in canonical form is hashed as its own bytes, many at
// once), then checks the links inside the chunk in order. The outcome is the
// one of checking record after record: the first failure in file order, a
// link break before a record that does not decode included.
// One pread, retried while interrupted by a signal; 0 at the end of the file.
Result<size_t, IoError> pread_some(FileSystem& fs, int fd, char* data, size_t len, uint64_t offset) {
  while (true) {
    Result<size_t, IoError> n = fs.pread(fd, data, len, offset);
    if (n || n.error().os_code != EINTR) return n;
  }
}

// The offset of the first line feed in [from, to), or `to` when there is
// none, read through a block of the pool that is dropped after each read.
Result<uint64_t, IoError> next_line_feed(const PieceSource& src, uint64_t from, uint64_t to) {
  Block probe(*src.pool, src.pool->capacity());
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(probe.capacity, to - from));
    Result<size_t, IoError> n = pread_some(*src.fs, src.fd, probe.data.get(), want, from);
    if (!n) return Err(std::move(n.error()));
    if (*n == 0) break;  // the file shrank meanwhile
    if (const void* lf = std::memchr(probe.data.get(), '\n', *n))
      return from + static_cast<uint64_t>(static_cast<const char*>(lf) - probe.data.get());
    from += *n;
  }
  return to;
}

// Reads a chunk's bytes (see Chunk::source). Its bytes are those of whole
// lines it read; when a read fails or the file ends first, the chunk holds
// the whole lines read before that and notes the error or the end.
//
// What a piece holds is bounded by its own size, the slack and the longest
// line (src.max_line) with one read: a piece whose first line feed is past
// its end gets an empty chunk without reading on (the piece that holds the
// start of that line looks at it); a line that outgrows the buffer is first
// read through without being kept, to its line feed, and then held only if
// it is no longer than the longest line (an over-long one is only counted).
// No piece reads past the end of the last whole line: the tail is never read.
void read_piece(Chunk& c) {
  const PieceSource& src = *c.source;
  const bool first = c.piece_begin == src.start;
  const bool last = c.piece_end == kNone;
  const uint64_t lo = first ? c.piece_begin : c.piece_begin - 1;  // file offset of data[0]
  // The first read: to the piece's end and the slack past it (for the last
  // piece: to the end of the last whole line). Later reads fill what the
  // buffer has left, doubling it when full, but never past that end.
  const uint64_t lines_end = src.lines_end->end;
  size_t first_read;
  if (last) {
    first_read = static_cast<size_t>(std::clamp<uint64_t>(lines_end > lo ? lines_end - lo : 1, 1, src.pool->capacity()));
  } else {
    first_read = static_cast<size_t>(c.piece_end - lo) + src.slack;
  }
  auto block = std::make_shared<Block>(*src.pool, first_read);
  size_t len = 0;
  constexpr size_t kUnset = std::numeric_limits<size_t>::max();
  size_t begin = first ? 0 : kUnset;  // where the chunk's records begin, in the buffer
  size_t end = kUnset;                // one past the line feed that ends them
  size_t line_start = begin;          // where the line not yet ended begins (once begin is known)
  size_t line_scanned = 0;            // line_start is the start of the last line in data[0, line_scanned)
  // No line feed the chunk looks for lies before this; one at or after
  // end_mark ends the chunk.
  size_t scanned = 0;
  const size_t end_mark = last ? kUnset : static_cast<size_t>(c.piece_end - 1 - lo);
  bool over_long = false;  // the line at line_start is longer than src.max_line
  std::optional<uint64_t> over_long_length;  // its length, when it was found without reading it into the buffer
  while (true) {
    const char* data = block->data.get();
    if (begin == kUnset) {
      const void* lf = std::memchr(data + scanned, '\n', len - scanned);
      scanned = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : len;
      if (lf) {
        begin = line_start = scanned + 1;
        if (scanned >= end_mark) {
          end = begin;  // inside one record that began before the piece and ends after it
          break;
        }
        scanned = begin;
      } else if ((!last && len > end_mark) || (last && len > src.max_line + 1)) {
        // No record begins in this piece: it lies inside one line, which
        // the piece holding that line's start reads.
        begin = end = len;
        break;
      }
    }
    if (begin != kUnset) {
      if (!last) {
        const size_t from = std::max(scanned, end_mark);
        if (from < len) {
          if (const void* lf = std::memchr(data + from, '\n', len - from)) {
            end = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
            break;
          }
        }
      }
      // The chunk has not ended: the line not yet ended begins after the
      // last line feed read so far (looked for only now, so a piece whose
      // first read holds its end never scans its bytes twice).
      const size_t from = std::max(line_scanned, line_start);
      if (from < len) {
        if (const void* lf = ::memrchr(data + from, '\n', len - from))
          line_start = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
      }
      line_scanned = len;
      scanned = std::max(scanned, len);
      if (len - line_start > src.max_line) {
        over_long = true;
        break;
      }
    }
    if (c.eof) break;
    const uint64_t left = lines_end > lo + len ? lines_end - (lo + len) : 0;
    if (left == 0) {
      // The end of the last whole line: what follows is the tail, or the
      // place where finding that end failed to read.
      if (src.lines_end->read_error) c.read_error = *src.lines_end->read_error;
      else c.eof = c.at_lines_end = true;
      break;
    }
    if (len == block->capacity) {
      // Never past what the file still holds.
      uint64_t grown = std::min<uint64_t>(2 * uint64_t{block->capacity}, len + left);
      if (begin != kUnset) {
        // Before holding more of the line not yet ended, find where it
        // ends: a line longer than the longest one is refused without being
        // held, a shorter one gets a buffer that ends with it.
        Result<uint64_t, IoError> lf = next_line_feed(src, lo + len, lines_end);
        if (!lf) {
          c.read_error = std::move(lf.error());
          break;
        }
        const uint64_t length = *lf - (lo + line_start);
        if (length > src.max_line) {
          over_long = true;
          if (*lf < lines_end) over_long_length = length;
          break;
        }
        grown = std::min<uint64_t>(len + left, std::max<uint64_t>(len + 1, *lf + 1 - lo));
      }
      auto larger = std::make_shared<Block>(*src.pool, static_cast<size_t>(grown));
      std::memcpy(larger->data.get(), block->data.get(), len);
      block = std::move(larger);
    }
    const size_t room = len == 0 ? std::min(first_read, block->capacity) : block->capacity - len;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(room, left));
    Result<size_t, IoError> n = pread_some(*src.fs, src.fd, block->data.get() + len, want, lo + len);
    if (!n) {
      c.read_error = std::move(n.error());
      break;
    }
    if (*n == 0) c.eof = true;
    len += *n;
  }
  char* data = block->data.get();
  if (over_long && over_long_length) {
    end = line_start;
    c.over_long = line_too_long(0, lo + line_start, *over_long_length, src.max_line);
  } else if (over_long) {
    // The chunk's records end where the long line begins. Read on past it,
    // into the buffer's room after its start, to its line feed or the end.
    end = line_start;
    const uint64_t line_offset = lo + line_start;
    uint64_t at = lo + len;  // the next byte to read
    char* room = data + line_start;
    const size_t room_bytes = block->capacity - line_start;
    while (true) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(room_bytes, lines_end > at ? lines_end - at : 0));
      if (want == 0 && src.lines_end->read_error) {
        c.read_error = *src.lines_end->read_error;
        break;
      }
      Result<size_t, IoError> n =
          want == 0 ? Result<size_t, IoError>(size_t{0}) : pread_some(*src.fs, src.fd, room, want, at);
      if (!n) {
        c.read_error = std::move(n.error());
        break;
      }
      if (*n == 0) {
        c.eof = true;
        c.tail_bytes = at - line_offset;
        c.tail_offset = line_offset;
        break;
      }
      if (const void* lf = std::memchr(room, '\n', *n)) {
        const uint64_t length = at + static_cast<uint64_t>(static_cast<const char*>(lf) - room) - line_offset;
        c.over_long = line_too_long(0, line_offset, length, src.max_line);
        break;
      }
      at += *n;
    }
  } else if (end == kUnset) {
    // The file ended, or a read failed, before the line feed that ends the
    // chunk: it holds the whole lines read, the rest is the file's tail.
    if (begin == kUnset) begin = len;  // no line feed at all: only a file that shrank meanwhile
    const std::string_view after(data + begin, len - begin);
    const size_t last_lf = after.rfind('\n');
    end = last_lf == std::string_view::npos ? begin : begin + last_lf + 1;
    if (c.eof) {
      c.tail_bytes = len - end;
      c.tail_offset = lo + end;
      if (c.at_lines_end && c.tail_bytes == 0) {
        c.tail_bytes = src.lines_end->size - lines_end;
        c.tail_offset = lines_end;
      }
    }
  }
  c.offset = lo + begin;
  c.bytes = std::string_view(data + begin, end - begin);
  c.block = std::move(block);
}

void decode_chunk(Chunk& c, const LogScanVisitor* visitor, bool keep_entries);

// Reads a piece and decodes its parts.
void read_and_decode_piece(Chunk& c, const LogScanVisitor* visitor, bool keep_entries) {
  read_piece(c);
  const size_t size = c.bytes.size();
  for (size_t pos = 0; pos < size;) {
    const size_t reach = pos + c.source->chunk_bytes - 1;
    const size_t lf = reach < size ? c.bytes.find('\n', reach) : std::string_view::npos;
    const size_t end = lf == std::string_view::npos ? size : lf + 1;
    auto part = std::make_unique<Chunk>();
    part->bytes = c.bytes.substr(pos, end - pos);
    part->offset = c.offset + pos;
    part->max_line = c.source->max_line;
    decode_chunk(*part, visitor, keep_entries);
    c.parts.push_back(std::move(part));
    pos = end;
  }
  if (c.over_long) {
    // A part of no records whose refusal is the over-long line, so it is
    // taken back after every record before it, as any refusal is.
    auto part = std::make_unique<Chunk>();
    part->offset = c.offset + size;
    part->local = std::move(c.over_long);
    c.parts.push_back(std::move(part));
  }
}

void decode_chunk(Chunk& c, const LogScanVisitor* visitor, bool keep_entries) {
  if (c.source) {
    read_and_decode_piece(c, visitor, keep_entries);
    return;
  }
  if (c.bytes.empty()) return;  // a chunk that only carries a refusal
  thread_local ChunkScratch s;
  s.links.clear();
  s.full_parent.clear();
  s.full_parents.clear();
  s.canonical.clear();
  s.canonical_index.clear();
  const char* const begin = c.bytes.data();
  const char* const end = begin + c.bytes.size();
  const char* p = begin;
  // One record per line: sized once, so a chunk's vectors never regrow (and
  // never move the entries already decoded).
  const size_t lines = count_byte(c.bytes, '\n') + 1;
  c.offsets.reserve(lines);
  c.hashes.reserve(lines);
  if (keep_entries) c.entries.reserve(lines);
  size_t n = 0;  // records that decoded
  for (; p < end; ++n) {
    c.offsets.push_back(c.offset + static_cast<uint64_t>(p - begin));
    CanonicalLinks& links = s.links.emplace_back();
    OpEntry* entry = keep_entries ? &c.entries.emplace_back() : nullptr;
    // A canonical record is read without looking for its line feed first.
    const size_t canonical = read_canonical_record(std::string_view(p, static_cast<size_t>(end - p)), links, entry);
    const char* lf = p + canonical;
    if (canonical == 0 || lf == end || *lf != '\n') {
      lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!lf) lf = end;  // not reached: every chunk ends with a line feed
    }
    const std::string_view line(p, static_cast<size_t>(lf - p));
    if (line.size() > c.max_line) {
      s.links.pop_back();
      if (keep_entries) c.entries.pop_back();
      c.local = line_too_long(n, c.offsets.back(), line.size(), c.max_line);
      break;
    }
    if (canonical != 0 && canonical == line.size()) {
      s.full_parent.push_back(-1);
      s.canonical.push_back(line);
      s.canonical_index.push_back(static_cast<uint32_t>(n));
      c.hashes.emplace_back();  // filled below
    } else {
      Result<OpEntry, LogVerifyError> decoded = decode_log_record(line, n);
      if (!decoded) {
        s.links.pop_back();
        if (keep_entries) c.entries.pop_back();
        c.local = std::move(decoded.error());
        break;
      }
      links.seq = decoded->seq;
      s.full_parent.push_back(static_cast<int32_t>(s.full_parents.size()));
      s.full_parents.push_back(decoded->parent);
      c.hashes.push_back(blake3_digest(encode_op_entry(*decoded)));
      if (keep_entries) *entry = std::move(*decoded);
    }
    p = lf + 1;
  }
  s.canonical_digests.resize(s.canonical.size());
  blake3_digest_many(s.canonical, s.canonical_digests.data());
  for (size_t k = 0; k < s.canonical.size(); ++k) c.hashes[s.canonical_index[k]] = s.canonical_digests[k];

  c.decoded = n;
  if (n > 0) {
    c.first_parent = parent_value(s, 0);
    c.first_seq = s.links[0].seq;
  }
  for (size_t i = 1; i < n; ++i) {
    const bool seq_breaks = s.links[i].seq != c.first_seq + i;
    const bool parent_breaks = !parent_matches(s, i, c.hashes[i - 1]);
    if (seq_breaks || parent_breaks) {
      if (seq_breaks) c.seq_break = i;
      if (parent_breaks) c.parent_break = i;
      c.break_seq = s.links[i].seq;
      c.break_parent = parent_value(s, i);
      // Decoding stops at the break: what was read after it never counts.
      c.decoded = i + 1;
      c.local.reset();
      c.hashes.resize(i);
      c.offsets.resize(i + 1);
      if (keep_entries) c.entries.resize(i);
      break;
    }
  }
  if (keep_entries && visitor) c.work = visitor->prepare(c.entries);
}

// A worker of a pass whose take is its serial part (a visitor that wants the
// entries) runs a few nice steps lower than the threads that take chunks
// back in order: when cores are short, the ones every worker waits on in the
// end run first, and the workers still use every cycle they leave. Only this
// thread changes, and it ends with the pass; a refusal changes nothing.
void yield_to_the_taking_thread() {
  constexpr int kNiceSteps = 5;
  const id_t self = static_cast<id_t>(::gettid());
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, self);
  if (nice == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, self, std::min(nice + kNiceSteps, 19));
}

// Worker threads that decode queued chunks, and free the chunks taken back.
// Freeing comes before decoding: a chunk taken back holds its read block,
// and for a visitor whatever it moved into the chunk's work (start-up's
// replay: the entries that left its window), so a backlog of them would hold
// the log's bytes and records many times over while the workers are busy.
// Chunks waiting to be freed are bounded too (max_retired): past that the
// thread that retires one frees it itself. Lock order: only the scan lock.
class ChunkPipeline {
 public:
  ChunkPipeline(unsigned workers, const LogScanVisitor* visitor, bool keep_entries, size_t max_retired)
      : workers_wanted_(workers), visitor_(visitor), keep_entries_(keep_entries), max_retired_(max_retired) {}
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  ~ChunkPipeline() {
    {
      std::lock_guard hold(mu_);
      stopping_ = true;
      queue_.clear();
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Queues a chunk; the workers start with the second one, so a file of one
  // chunk is decoded on the calling thread alone.
  void submit(Chunk* c) {
    {
      std::lock_guard hold(mu_);
      queue_.push_back(c);
    }
    if (++submitted_ == 2) start_workers();
    work_cv_.notify_one();
  }

  // Returns once `c` is decoded, decoding queued chunks meanwhile: any of
  // them, or with keep_entries (the caller's take is the serial part of the
  // pass, so its thread is kept for it) only `c` itself.
  void wait(Chunk& c) {
    std::unique_lock lock(mu_);
    while (!c.done) {
      if (!queue_.empty() && (!keep_entries_ || threads_.empty() || queue_.front() == &c)) {
        Chunk* next = queue_.front();
        queue_.pop_front();
        lock.unlock();
        decode_chunk(*next, visitor_, keep_entries_);
        lock.lock();
        next->done = true;
        continue;
      }
      done_cv_.wait(lock);
    }
  }

  // Frees a chunk that was taken back on a worker when there is one, so the
  // calling thread spends no time on freeing what it no longer needs; when
  // max_retired chunks already wait for a worker, it is freed here.
  void retire(std::unique_ptr<Chunk> c) {
    std::unique_lock hold(mu_);
    if (threads_.empty() || retired_.size() >= max_retired_) {
      hold.unlock();
      c.reset();
      return;
    }
    retired_.push_back(std::move(c));
    hold.unlock();
    work_cv_.notify_one();
  }

  // Drops the queued chunks and waits for those being decoded, so none of
  // them is touched once this returns.
  void abandon(const std::deque<std::unique_ptr<Chunk>>& in_flight) {
    std::unique_lock lock(mu_);
    for (Chunk* c : queue_) c->done = true;
    queue_.clear();
    for (const std::unique_ptr<Chunk>& c : in_flight) done_cv_.wait(lock, [&] { return c->done; });
  }

 private:
  // Under the lock: submit may run on the pass's reader thread while the
  // calling thread looks at threads_ in wait and retire.
  void start_workers() {
    std::lock_guard hold(mu_);
    for (unsigned i = 0; i < workers_wanted_; ++i) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        break;  // fewer workers: the calling thread decodes more itself
      }
    }
  }

  void loop() {
    if (keep_entries_) yield_to_the_taking_thread();
    std::unique_lock lock(mu_);
    while (true) {
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty() || !retired_.empty(); });
      if (stopping_) return;
      if (!retired_.empty()) {
        std::unique_ptr<Chunk> done = std::move(retired_.front());
        retired_.pop_front();
        lock.unlock();
        done.reset();
        lock.lock();
        continue;
      }
      Chunk* c = queue_.front();
      queue_.pop_front();
      lock.unlock();
      decode_chunk(*c, visitor_, keep_entries_);
      lock.lock();
      c->done = true;
      done_cv_.notify_all();
    }
  }

  const unsigned workers_wanted_;
  const LogScanVisitor* const visitor_;
  const bool keep_entries_;
  const size_t max_retired_;
  size_t submitted_ = 0;  // the thread that reads only
  // "log scan lock": guards queue_, retired_, stopping_, threads_ (until the
  // join) and the `done` flag of every chunk.
  std::mutex mu_;
  std::condition_variable work_cv_;  // a chunk was queued or retired, or stopping_
  std::condition_variable done_cv_;  // a chunk is done
  std::deque<Chunk*> queue_;
  std::deque<std::unique_ptr<Chunk>> retired_;  // taken back, to be freed; freed at the latest after the join
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The calling thread's side: reading, cutting, and taking chunks back in
// order. With more than one thread a reader thread reads and cuts ahead
// instead, so the calling thread only takes chunks back (and decodes while
// it waits).
class Scan {
 public:
  Scan(FileSystem& fs, int fd, RecordRuleOrder order, const LogScanSettings& settings, LogScanVisitor* visitor,
       LogScanStart start)
      : fs_(fs),
        fd_(fd),
        order_(order),
        visitor_(visitor),
        chunk_bytes_(std::clamp<size_t>(settings.chunk_bytes, 1, kMaxChunkBytes)),
        max_line_(std::max<size_t>(settings.max_line_bytes, 1)),
        read_bytes_(std::max(chunk_bytes_, kMinReadBytes)),
        max_in_flight_(2 * size_t{log_scan_threads(settings)}),
        own_reads_(visitor == nullptr),
        piece_bytes_(std::max(chunk_bytes_, kMinPieceBytes)),
        read_ahead_(!own_reads_ && log_scan_threads(settings) > 1),
        pool_(own_reads_ ? piece_bytes_ + piece_slack(piece_bytes_) + 2 : 2 * read_bytes_),
        pipeline_(log_scan_threads(settings) - 1, visitor, visitor && visitor->wants_entries(), max_in_flight_),
        carry_offset_(start.offset) {
    outcome_.report.records = start.records;
    outcome_.report.head = std::move(start.head);
    outcome_.verified_end = start.offset;
    outcome_.last_record_offset = start.offset;
    source_ = PieceSource{&fs, fd, start.offset, &pool_, piece_slack(piece_bytes_), chunk_bytes_, max_line_};
  }

  ~Scan() { stop_reader(); }

  Result<LogScanOutcome, IoError> run() {
    // The pass reads front to back once: a larger read-ahead for a log not
    // in the page cache. Advice only; a descriptor that takes none is read
    // the same.
    (void)::posix_fadvise(fd_, static_cast<off_t>(carry_offset_), 0, POSIX_FADV_SEQUENTIAL);
    lines_end_ = find_log_lines_end(fs_, fd_, carry_offset_);
    source_.lines_end = &lines_end_;
    if (own_reads_) count_pieces();
    if (read_ahead_) start_reader();
    while (!outcome_.report.refusal) {
      Chunk* oldest = next_chunk();
      if (!oldest) break;
      pipeline_.wait(*oldest);
      take_back(*oldest);
      const bool last = own_reads_ && end_of_reads(*oldest);
      retire_oldest();
      if (last) break;
    }
    stop_reader();
    pipeline_.abandon(in_flight_);
    if (outcome_.report.refusal) return std::move(outcome_);
    if (read_error_) return Err(std::move(*read_error_));
    if (own_reads_) {
      outcome_.report.tail_bytes = tail_bytes_;
      outcome_.report.tail_offset = tail_offset_;
    } else {
      outcome_.report.tail_bytes = skipping_ ? skipped_ : carry_.size();
      outcome_.report.tail_offset = carry_offset_;
      if (!skipping_ && carry_.empty() && at_lines_end_) {
        outcome_.report.tail_bytes = lines_end_.size - lines_end_.end;
        outcome_.report.tail_offset = lines_end_.end;
      }
    }
    return std::move(outcome_);
  }

 private:
  // What is read past a piece's end at once: a few records' worth, and no
  // more than a small piece itself, so a pass with tiny chunks reads little
  // twice.
  static size_t piece_slack(size_t chunk_bytes) { return std::clamp<size_t>(chunk_bytes, 4096, 64 << 10); }

  // The file from the start offset to the end of its last whole line, cut
  // into pieces of piece_bytes_; the last piece reads on to that end.
  void count_pieces() {
    const uint64_t span = lines_end_.end > source_.start ? lines_end_.end - source_.start : 0;
    pieces_ = std::max<uint64_t>(1, (span + piece_bytes_ - 1) / piece_bytes_);
  }

  // Queues the next piece's chunk; the thread that decodes it reads it.
  void submit_piece() {
    auto c = std::make_unique<Chunk>();
    c->source = &source_;
    c->piece_begin = source_.start + next_piece_ * piece_bytes_;
    c->piece_end = next_piece_ + 1 == pieces_ ? kNone : c->piece_begin + piece_bytes_;
    ++next_piece_;
    pipeline_.submit(c.get());
    in_flight_.push_back(std::move(c));
  }

  // After a chunk that read its own bytes is taken back: whether the pass
  // ends with it, because its reads reached the end of the file (whose tail
  // it holds) or one of them failed. Chunks after it read nothing that
  // counts: the end of the file, or bytes past a failed read.
  bool end_of_reads(Chunk& c) {
    if (c.read_error) {
      read_error_ = std::move(c.read_error);
      return true;
    }
    if (!c.eof) return false;
    eof_ = true;
    tail_bytes_ = c.tail_bytes;
    tail_offset_ = c.tail_offset;
    return true;
  }

  void start_reader() {
    reading_on_thread_ = true;
    try {
      reader_ = std::thread([this] { read_ahead(); });
    } catch (const std::system_error&) {
      reading_on_thread_ = false;  // the calling thread reads between its takes
    }
  }

  // Stops the reader thread, if it runs, once its current block is queued.
  void stop_reader() {
    if (!reader_.joinable()) return;
    {
      std::lock_guard hold(read_mu_);
      stop_reading_ = true;
    }
    room_cv_.notify_all();
    reader_.join();
  }

  // The reader thread: reads while fewer than max_in_flight_ chunks are
  // queued and not yet taken back, until the end, a failed read, or
  // stop_reader.
  void read_ahead() {
    while (true) {
      {
        std::unique_lock lock(read_mu_);
        room_cv_.wait(lock, [&] { return stop_reading_ || in_flight_.size() < max_in_flight_; });
        if (stop_reading_) break;
      }
      read_block();
      if (eof_ || read_error_ || over_long_) break;
    }
    {
      std::lock_guard hold(read_mu_);
      reading_done_ = true;
    }
    chunk_cv_.notify_one();
  }

  // The oldest chunk not yet taken back, reading more first when there is
  // room (or waiting for the reader thread); null once the file is used up.
  Chunk* next_chunk() {
    if (own_reads_) {
      while (next_piece_ < pieces_ && in_flight_.size() < max_in_flight_) submit_piece();
      return in_flight_.empty() ? nullptr : in_flight_.front().get();
    }
    if (!reading_on_thread_) {
      while (!eof_ && !read_error_ && !over_long_ && in_flight_.size() < max_in_flight_) read_block();
      return in_flight_.empty() ? nullptr : in_flight_.front().get();
    }
    std::unique_lock lock(read_mu_);
    chunk_cv_.wait(lock, [&] { return reading_done_ || !in_flight_.empty(); });
    return in_flight_.empty() ? nullptr : in_flight_.front().get();
  }

  void retire_oldest() {
    std::unique_ptr<Chunk> oldest;
    {
      std::unique_lock lock(read_mu_, std::defer_lock);
      if (reading_on_thread_) lock.lock();
      oldest = std::move(in_flight_.front());
      in_flight_.pop_front();
    }
    room_cv_.notify_one();
    pipeline_.retire(std::move(oldest));
  }

  // Reads one block after the carried partial line and queues the chunks
  // cut from it; what follows its last line feed is carried on, up to the
  // longest line: a partial line longer than that is dropped and only
  // counted from then on (skip_block), so the carry never exceeds it.
  void read_block() {
    if (skipping_) {
      skip_block();
      return;
    }
    // A block as large as what is left of the file (and one byte to see its
    // end), so a short read of a small file or of the few records appended
    // since the last pass allocates little; as large as the carry (but for
    // what takes it past the longest line), so a long line costs copies of
    // its bytes that add up to about twice its length, not a copy per block.
    const size_t read_bytes = std::max(read_bytes_, std::min(carry_.size(), max_line_ + 1 - carry_.size()));
    const uint64_t read_from = carry_offset_ + carry_.size();
    const uint64_t left = lines_end_.end > read_from ? lines_end_.end - read_from : 0;
    if (left == 0) {
      reached_lines_end();
      return;  // the carry holds no line feed: it stays the tail
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, read_bytes));
    auto block = std::make_shared<Block>(pool_, carry_.size() + want);
    std::memcpy(block->data.get(), carry_.data(), carry_.size());
    size_t filled = carry_.size();
    const size_t fill_to = carry_.size() + want;
    while (filled < fill_to) {
      Result<size_t, IoError> n = read_some(fs_, fd_, block->data.get() + filled, fill_to - filled);
      if (!n) {
        read_error_ = std::move(n.error());
        break;
      }
      if (*n == 0) {
        eof_ = true;
        break;
      }
      if (visitor_) visitor_->bytes_read(std::string_view(block->data.get() + filled, *n));
      filled += *n;
    }
    if (!eof_ && !read_error_ && carry_offset_ + filled >= lines_end_.end) reached_lines_end();
    const std::string_view bytes(block->data.get(), filled);
    const size_t last_lf = bytes.rfind('\n');
    size_t pos = 0;
    if (last_lf != std::string_view::npos) {
      while (pos <= last_lf) {
        size_t end;
        const size_t reach = pos + chunk_bytes_ - 1;
        const size_t lf = reach <= last_lf ? bytes.find('\n', reach) : std::string_view::npos;
        if (lf == std::string_view::npos) {
          // Too little left for a whole chunk: less than half of one goes
          // with the next read (unless nothing more will be read), more is
          // a chunk of its own, so what is carried stays small.
          if (!eof_ && !read_error_ && last_lf + 1 - pos < (chunk_bytes_ + 1) / 2) break;
          end = last_lf + 1;
        } else {
          // When what is left after this chunk could not make another one,
          // this chunk takes it too.
          end = last_lf < lf + chunk_bytes_ ? last_lf + 1 : lf + 1;
        }
        submit(block, bytes.substr(pos, end - pos), carry_offset_ + pos);
        pos = end;
      }
    }
    const std::string_view rest = bytes.substr(pos);
    const size_t line_begin = last_lf == std::string_view::npos || last_lf < pos ? 0 : last_lf + 1 - pos;
    if (rest.size() - line_begin > max_line_ && !read_error_) {
      // The line not yet ended is already longer than any the log holds:
      // the whole lines before it go on as a chunk, the line is counted.
      if (line_begin > 0) submit(block, rest.substr(0, line_begin), carry_offset_ + pos);
      skipping_ = true;
      skip_offset_ = carry_offset_ + pos + line_begin;
      skipped_ = rest.size() - line_begin;
      carry_offset_ = skip_offset_;
      std::string().swap(carry_);
      return;
    }
    carry_.assign(rest);
    carry_offset_ += pos;
  }

  // Reads on through a line longer than any the log holds, into a block
  // that is dropped after each read, until its line feed (a chunk of no
  // records that carries its refusal is queued, and reading stops: nothing
  // after a refusal counts) or the end of the file (the line is the tail).
  void skip_block() {
    const uint64_t read_from = skip_offset_ + skipped_;
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(read_bytes_, lines_end_.end > read_from ? lines_end_.end - read_from : 0));
    if (want == 0) {
      reached_lines_end();
      return;
    }
    Block block(pool_, want);
    Result<size_t, IoError> n = read_some(fs_, fd_, block.data.get(), want);
    if (!n) {
      read_error_ = std::move(n.error());
      return;
    }
    if (*n == 0) {
      eof_ = true;
      return;
    }
    const std::string_view bytes(block.data.get(), *n);
    const size_t lf = bytes.find('\n');
    if (visitor_) visitor_->bytes_read(bytes);
    if (lf == std::string_view::npos) {
      skipped_ += *n;
      return;
    }
    auto c = std::make_unique<Chunk>();
    c->offset = skip_offset_;
    c->local = line_too_long(0, skip_offset_, skipped_ + lf, max_line_);
    submit(std::move(c));
    over_long_ = true;
  }

  // Reading got to the end of the last whole line: the end of what this pass
  // reads, or, when finding that end failed to read, where the read failed.
  void reached_lines_end() {
    if (lines_end_.read_error) {
      read_error_ = *lines_end_.read_error;
    } else {
      eof_ = true;
      at_lines_end_ = true;
    }
  }

  // The chunk is in the pipeline's queue before the calling thread can see
  // it in in_flight_ and wait for it.
  void submit(const std::shared_ptr<const Block>& block, std::string_view bytes, uint64_t offset) {
    auto c = std::make_unique<Chunk>();
    c->block = block;
    c->bytes = bytes;
    c->offset = offset;
    c->max_line = max_line_;
    submit(std::move(c));
  }

  void submit(std::unique_ptr<Chunk> c) {
    pipeline_.submit(c.get());
    {
      std::unique_lock lock(read_mu_, std::defer_lock);
      if (reading_on_thread_) lock.lock();
      in_flight_.push_back(std::move(c));
    }
    chunk_cv_.notify_one();
  }

  // Checks the chunk's links to what came before it, and hands the records
  // that passed to the visitor.
  void take_back(Chunk& c) {
    if (c.source) {
      for (const std::unique_ptr<Chunk>& part : c.parts) {
        take_back(*part);
        if (outcome_.report.refusal) return;
      }
      return;
    }
    LogVerifyReport& report = outcome_.report;
    const uint64_t before = report.records;
    std::optional<uint64_t> failed_at;
    if (c.decoded > 0 && (c.first_parent != report.head || c.first_seq != before)) {
      failed_at = 0;
      report.refusal = link_refusal(order_, before, c.first_parent, report.head, c.first_seq);
    } else if (const uint64_t j = std::min(c.seq_break, c.parent_break); j != kNone) {
      failed_at = j;
      // The first record's seq is `before`, so inside the chunk "not the
      // first seq plus the index" is "not the record's position".
      report.refusal =
          link_refusal(order_, before + j, c.break_parent, entry_hash_of(c.hashes[j - 1]), c.break_seq);
    } else if (c.local) {
      failed_at = c.decoded;
      report.refusal = std::move(c.local);
      report.refusal->record = before + c.decoded;
    }
    const uint64_t passed = failed_at ? *failed_at : c.decoded;
    if (passed == 0) return;
    if (visitor_) {
      LogScanBatch batch;
      batch.first_seq = before;
      if (!c.entries.empty()) {
        c.entries.resize(std::min<size_t>(c.entries.size(), passed));
        batch.entries = std::span<OpEntry>(c.entries.data(), c.entries.size());
        batch.entry_vector = &c.entries;
      }
      batch.hashes = std::span<const EntryDigest>(c.hashes.data(), passed);
      batch.offsets = std::span<const uint64_t>(c.offsets.data(), passed);
      batch.work = c.work.get();
      visitor_->take(batch);
    }
    report.records = before + passed;
    report.head = entry_hash_of(c.hashes[passed - 1]);
    outcome_.last_record_offset = c.offsets[passed - 1];
    outcome_.verified_end = passed < c.offsets.size() ? c.offsets[passed] : c.offset + c.bytes.size();
  }

  FileSystem& fs_;
  const int fd_;
  const RecordRuleOrder order_;
  LogScanVisitor* const visitor_;
  const size_t chunk_bytes_;
  const size_t max_line_;
  const size_t read_bytes_;
  const size_t max_in_flight_;
  // No visitor: each chunk is read with pread by the thread that decodes it,
  // so the file is read on as many cores as it is decoded on.
  const bool own_reads_;
  const size_t piece_bytes_;  // with own_reads_: what each piece reads (its chunk's lines, cut in parts)
  const bool read_ahead_;  // read on a reader thread of the pass
  // Set before the reader thread starts (and cleared only when it could not
  // start), so both threads may read it.
  bool reading_on_thread_ = false;
  BlockPool pool_;  // declared before the chunks and the pipeline: blocks go back to it
  // "log read lock", taken alone (with a reader thread only): guards
  // in_flight_ (the deque; a chunk is the pipeline's until it is done),
  // stop_reading_ and reading_done_.
  std::mutex read_mu_;
  std::condition_variable room_cv_;   // a chunk was taken back, or stop_reading_
  std::condition_variable chunk_cv_;  // a chunk was queued, or reading_done_
  bool stop_reading_ = false;
  bool reading_done_ = false;
  std::deque<std::unique_ptr<Chunk>> in_flight_;  // read and not yet taken back, oldest first
  // Where the last whole line ends (found before the pass reads): reads stop
  // there, and the bytes after it are the tail, counted, never read.
  // Declared before source_, which points at it.
  LogLinesEnd lines_end_;
  // With own_reads_ (the calling thread only): the pieces, and the next to queue; declared before the
  // pipeline, whose workers read through source_.
  PieceSource source_;
  uint64_t pieces_ = 0;
  uint64_t next_piece_ = 0;
  ChunkPipeline pipeline_;  // declared after in_flight_: its workers stop before the chunks go
  // Touched by the thread that reads (the reader thread while it runs, the
  // calling thread before it starts and after the join).
  std::string carry_;       // bytes after the last line feed read so far, at most max_line_
  uint64_t carry_offset_;   // file offset of carry_[0] (of the skipped line while skipping_)
  // The line at skip_offset_ is longer than max_line_: skipped_ of its bytes
  // were read and dropped, and reading goes on to its line feed or the end.
  bool skipping_ = false;
  uint64_t skip_offset_ = 0;
  uint64_t skipped_ = 0;
  bool over_long_ = false;  // the skipped line ended: its refusal is queued, reading stops
  // With own_reads_: the tail the chunk that reached the end found.
  uint64_t tail_bytes_ = 0;
  uint64_t tail_offset_ = 0;
  bool eof_ = false;
  bool at_lines_end_ = false;  // eof_ came from reaching lines_end_.end
  std::optional<IoError> read_error_;
  LogScanOutcome outcome_;
  std::thread reader_;  // declared last: stopped (in run or the destructor) before anything above goes
};

}  // namespace

unsigned log_scan_threads(const LogScanSettings& settings) {
  unsigned wanted = settings.threads;
  if (wanted == 0) wanted = usable_cores();
  return std::clamp(wanted, 1u, kMaxLogScanThreads);
}

Result<LogScanOutcome, IoError> scan_log_parallel(FileSystem& fs, int fd, RecordRuleOrder order,
                                                  const LogScanSettings& settings, LogScanVisitor* visitor,
                                                  LogScanStart start) {
  Scan scan(fs, fd, order, settings, visitor, std::move(start));
  return scan.run();
}

}  // namespace orvel
