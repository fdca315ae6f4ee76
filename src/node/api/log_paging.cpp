/*
 * Answers a page of log entries as JSON, from the in-memory window when it reaches back far enough
 * and otherwise from the log file. handle_log_page makes that choice and refuses with 409 when the
 * entries have left the window and no log path is set. Both sources build entries with
 * op_entry_json and stop at kLogPageEntries, so a client reads the same entry form either way and
 * `source` tells which one answered.
 */
#include "node/api/log_paging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/io_error.h"
#include "common/json_text.h"

namespace orvel {
namespace {

nlohmann::json hex_or_null(const std::optional<std::string>& bytes) {
  if (!bytes) return nullptr;
  return hex_lower(*bytes);
}

std::string compact(const nlohmann::json& value) {
  return json_text(value);
}

// Reads a file line by line through one 8192-byte buffer.
class LineReader {
 public:
  // The descriptor is borrowed: the caller keeps it open while reading and closes it.
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its '\n' (true), the end of the file (false), or the
  // error. Bytes after the last '\n' are a line the sequencer is still
  // appending, not yet a record: they read as the end.
  Result<bool, std::string> next(std::string& line) {
    line.clear();
    while (true) {
      if (pos_ < len_) {
        const char* start = buf_ + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        if (nl) {
          const size_t n = static_cast<const char*>(nl) - start;
          line.append(start, n);
          pos_ += n + 1;
          return true;
        }
        // No newline in the rest of the buffer: keep this piece and read on. A line of 10000 bytes
        // that starts a buffer is thus joined from 8192 and 1808 bytes.
        line.append(start, len_ - pos_);
        pos_ = len_;
      }
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0) {
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (errno == EINTR) continue;
        return Err(IoError::from_errno(errno).text());
      }
      // `line` may hold an unfinished record here, so its content counts only when true is
      // returned.
      if (n == 0) return false;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

std::string_view query_value(std::string_view text) { return text.substr(0, text.find('&')); }

// Takes the text right after "from=", including later parameters: "+12&x=1" gives 12. Empty text,
// other characters and numbers above 2^64-1 give nothing.
std::optional<uint64_t> parse_from_param(std::string_view text) {
  std::string_view value = query_value(text);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The limit is tested before the multiplication, because a wrapped value would pass for a
    // valid small one.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

nlohmann::json op_entry_json(const OpEntry& entry) { return op_entry_json(entry, entry_hash(entry)); }

// Takes a hash that is already known, which saves hashing the entry again; `hash` must belong to
// `entry`, as it is not checked here.
nlohmann::json op_entry_json(const OpEntry& entry, const ContentHash& hash) {
  nlohmann::json witnesses = nlohmann::json::array();
  for (const Witness& w : entry.witnesses) witnesses.push_back(witness_json(w));
  nlohmann::json out = {
      {"seq", entry.seq},
      {"workspace", entry.workspace},
      {"payload_hex", hex_lower(entry.payload)},
      {"hash", digest_text(hash)},
      {"parent", entry.parent ? nlohmann::json(digest_text(*entry.parent)) : nlohmann::json(nullptr)},
      {"format_version", entry.format_version},
      {"witnesses", std::move(witnesses)},
  };
  // `author_key` and `author_sig_hex` are present in both cases, null for an unsigned entry, while
  // the other author members appear only when the signature has them.
  if (entry.author_sig) {
    const Witness& a = *entry.author_sig;
    out["author_key"] = a.key_id;
    out["author_sig_hex"] = hex_lower(a.signature);
    if (a.scheme) out["author_scheme"] = *a.scheme;
    if (a.authenticator_data) out["authenticator_data_hex"] = hex_or_null(a.authenticator_data);
    if (a.client_data_json) out["client_data_json_hex"] = hex_or_null(a.client_data_json);
    if (a.credential_key) out["credential_key_hex"] = hex_or_null(a.credential_key);
  } else {
    out["author_key"] = nullptr;
    out["author_sig_hex"] = nullptr;
  }
  return out;
}

// Reads entries in place through pointers into the window, so the caller must hold the window's
// mutex for the whole call. It stops at the first seq the window does not hold, so a `from` past
// the newest entry gives an empty array.
nlohmann::json render_log_window(const RecentEntriesWindow& window, uint64_t from, size_t count) {
  nlohmann::json entries = nlohmann::json::array();
  for (uint64_t seq = std::max(from, window.entries_base()); entries.size() < count; ++seq) {
    const OpEntry* entry = window.find_seq(seq);
    if (!entry) break;
    // An entry's hash is the parent its successor names; the newest one's was remembered.
    if (std::optional<ContentHash> hash = window.hash_of_seq(seq)) {
      entries.push_back(op_entry_json(*entry, *hash));
    } else {
      entries.push_back(op_entry_json(*entry));
    }
  }
  return entries;
}

// An entry's place in the file is taken as its seq, counted from 0: from = 3 skips three lines and
// starts with the fourth. All earlier lines are read on the way, so the cost grows with `from`.
Result<std::vector<nlohmann::json>, std::string> read_log_from(const std::string& path, uint64_t from) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("open log: " + IoError::from_errno(errno).text());
  // Closes the descriptor on each way out, including the error returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  LineReader reader(fd);
  std::string line;
  for (uint64_t skipped = 0; skipped < from; ++skipped) {
    Result<bool, std::string> more = reader.next(line);
    if (!more) return Err("read log: " + more.error());
    // A log shorter than `from` is an empty page, not an error.
    if (!*more) return std::vector<nlohmann::json>{};
  }
  std::vector<nlohmann::json> entries;
  while (entries.size() < kLogPageEntries) {
    Result<bool, std::string> more = reader.next(line);
    if (!more) return Err("read log: " + more.error());
    if (!*more) break;
    std::string_view text = line;
    if (text.ends_with('\r')) text.remove_suffix(1);
    Result<OpEntry, std::string> entry = decode_op_entry(text);
    // One line that does not decode fails the whole page; entries already read are dropped.
    if (!entry) return Err("decode log line: " + entry.error());
    entries.push_back(op_entry_json(*entry));
  }
  return entries;
}

Refusal log_evicted_refusal(std::string hint) {
  return make_refusal(RefusalCode::LogEvicted, "requested entries have been evicted and no persisted log is configured",
                      std::move(hint));
}

Refusal set_refusal_expected_actual(Refusal refusal, std::string expected, std::string actual) {
  refusal.expected = std::move(expected);
  refusal.actual = std::move(actual);
  return refusal;
}

ApiReply handle_log_page(const PlatformState& platform, std::string_view target) {
  uint64_t from = 0;
  if (size_t at = target.find("from="); at != std::string_view::npos) {
    // Skips the 5 characters of "from=". A missing or unreadable number means 0, the start of the
    // log.
    from = parse_from_param(target.substr(at + 5)).value_or(0);
  }
  uint64_t base = 0;
  {
    // The lock covers only this block, so the file is read later without holding up other users of
    // the window. `base` is copied out because the answers below need it.
    std::lock_guard<std::mutex> entries(platform.cells.window->mutex);
    const RecentEntriesWindow& window = platform.cells.window->window;
    base = window.entries_base();
    if (from >= base) {
      nlohmann::json page = {{"entries", render_log_window(window, from, kLogPageEntries)},
                             {"source", "window"},
                             {"window_base", base}};
      return ApiReply{200, compact(page)};
    }
  }
  // With base 500 and from = 20 the refusal expects "20" and reports "oldest available 500";
  // `window_base` repeats 500 as a number, so a client can resume there without parsing text.
  if (!platform.op_log_path) {
    Refusal refusal = set_refusal_expected_actual(
        log_evicted_refusal("resync from seq " + std::to_string(base) +
                            " instead; entries before it are gone from this node"),
        std::to_string(from), "oldest available " + std::to_string(base));
    nlohmann::json body = refusal_json(refusal);
    body["window_base"] = base;
    return ApiReply{409, compact(body)};
  }
  Result<std::vector<nlohmann::json>, std::string> entries = read_log_from(platform.op_log_path->string(), from);
  if (!entries) {
    return ApiReply{500, refusal_body(make_refusal(RefusalCode::Unclassified,
                                                   "resync from the persisted log failed: " + entries.error(),
                                                   "retry; this is a node-side read failure, not something the "
                                                   "submission can fix"))};
  }
  nlohmann::json page = {{"entries", std::move(*entries)}, {"source", "log"}, {"window_base", base}};
  return ApiReply{200, compact(page)};
}

}  // namespace orvel
