/*
 * Turns an answered request into counter increments and, when a log is installed, one JSON line in
 * an append-only file of bounded size. log_request measures the duration, counts, formats through
 * request_log_line and hands the line to append. append holds the mutex across the rotation test,
 * the write and any repair, so lines from several threads do not interleave. size_ and torn_ carry
 * over between appends and decide whether one rotates and how its line begins.
 */
#include "node/http/request_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace orvel::http {

namespace {

// O_APPEND puts each write at the file's current end, so after a cut by ftruncate the next line
// follows without a gap.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT;

// The file's length from its metadata, or nothing.
std::optional<uint64_t> file_length(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

void write_to_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

RequestLog::RequestLog(std::string path, uint64_t max_bytes, FileSystem& fs, FileHandle file, uint64_t size,
                       WarningSink warn)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      fs_(fs),
      warn_(warn ? std::move(warn) : WarningSink(write_to_stderr)),
      file_(std::move(file)),
      size_(size) {}

Result<std::shared_ptr<RequestLog>, IoError> RequestLog::open(std::string path, uint64_t max_bytes, FileSystem& fs,
                                                              WarningSink warn) {
  // A bare name has no directory to create, nor has "/r.log", whose slash is at 0;
  // "logs/node/r.log" creates "logs/node".
  if (const size_t slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (Status<IoError> made = create_dirs(fs, path.substr(0, slash), 0777); !made) return Err(std::move(made.error()));
  }
  Result<FileHandle, IoError> file = fs.open_file(path, kAppendFlags, 0666);
  if (!file) return Err(std::move(file.error()));
  uint64_t size = file_length(file->fd()).value_or(0);
  return std::shared_ptr<RequestLog>(
      new RequestLog(std::move(path), max_bytes, fs, std::move(*file), size, std::move(warn)));
}

uint64_t RequestLog::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

// Rotation and write failures share one flag, so only the first of either is printed. The sink
// runs with mutex_ held and must not call append or size on this log.
void RequestLog::report(const IoError& error) {
  if (warned_) return;
  warned_ = true;
  warn_("request log: writes are failing, so requests are going unrecorded: " + error.text() + "\n");
}

// A failure leaves file_ and size_ as they were, so append goes on writing to the old file and
// tries to rotate again before the next line. When the rename worked but the open did not, that
// old file is the one now named ".1".
void RequestLog::rotate() {
  Status<IoError> moved = fs_.rename(path_, path_ + ".1");
  // A file already gone from the path (an earlier reopen failed after its
  // rename, or the operator moved it) has nothing to move aside; the new file
  // is opened all the same, so rotation recovers once the directory allows it.
  if (!moved && moved.error().kind != IoError::Kind::NotFound) {
    report(moved.error());
    return;
  }
  Result<FileHandle, IoError> fresh = fs_.open_file(path_, kAppendFlags, 0666);
  if (!fresh) {
    report(fresh.error());
    return;
  }
  file_ = std::move(*fresh);  // closes the old file
  size_ = 0;
  torn_ = false;
}

void RequestLog::append(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The coming line's length is not considered: with a limit of 100 and 99 bytes tracked, a
  // 50-byte line still goes in, giving 149, and the next append rotates.
  if (size_ >= max_bytes_) rotate();
  std::string bytes;
  // The line feed ends the leftover fragment. It shares one buffer with the line, and a failed
  // write leaves torn_ set for the next try.
  if (torn_) bytes.push_back('\n');
  bytes.append(line);
  size_t written = 0;
  Status<IoError> wrote = write_all(fs_, file_.fd(), bytes, &written);
  if (wrote) {
    size_ += bytes.size();
    torn_ = false;
    return;
  }
  if (written > 0) {
    // Cut the part that went out, so the next line does not run into it.
    std::optional<uint64_t> length = file_length(file_.fd());
    // With 1000 bytes before and 30 of 80 written, the length is 1030 and the cut returns it to
    // 1000. The comparison keeps the unsigned subtraction from wrapping. size_ grows only if the
    // cut fails.
    bool cut = length && *length >= written && fs_.ftruncate(file_.fd(), *length - written).ok();
    if (!cut) {
      torn_ = true;
      size_ += written;
    }
  }
  report(wrote.error());
}

std::string request_log_enabled_line(std::string_view path, uint64_t max_bytes) {
  std::string out = "request log enabled (";
  out += path;
  out += "; rotates to <path>.1 past ";
  out += std::to_string(max_bytes);
  out += " bytes, and never records a header, a body or a query string)\n";
  return out;
}

std::string write_error_phrase(const IoError& error) {
  // The OS code is tried first, as it can be more exact; 0 and codes without a phrase here fall
  // through to the kind.
  switch (error.os_code) {
    case 0: break;
    case EPIPE: return "broken pipe";
    case ECONNRESET: return "connection reset";
    case ETIMEDOUT: return "timed out";
    case ECONNABORTED: return "connection aborted";
    case ENOTCONN: return "not connected";
    case ECONNREFUSED: return "connection refused";
    case EAGAIN: return "operation would block";
    case EINTR: return "operation interrupted";
    default: break;
  }
  switch (error.kind) {
    case IoError::Kind::NotFound: return "entity not found";
    case IoError::Kind::PermissionDenied: return "permission denied";
    case IoError::Kind::AlreadyExists: return "entity already exists";
    case IoError::Kind::InvalidInput: return "invalid input parameter";
    case IoError::Kind::InvalidData: return "invalid data";
    case IoError::Kind::UnexpectedEof: return "unexpected end of file";
    case IoError::Kind::WriteZero: return "write zero";
    case IoError::Kind::Interrupted: return "operation interrupted";
    case IoError::Kind::StorageFull: return "no storage space";
    case IoError::Kind::IsADirectory: return "is a directory";
    case IoError::Kind::NotADirectory: return "not a directory";
    case IoError::Kind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
    case IoError::Kind::BrokenPipe: return "broken pipe";
    case IoError::Kind::Other: return "other error";
    case IoError::Kind::Uncategorized: return "uncategorized error";
  }
  return "other error";
}

// Keys come out in the order of these calls, so a new key must be inserted at its sorted place.
std::string request_log_line(uint64_t at_unix_ms, std::string_view user, std::string_view method,
                             std::string_view path, uint64_t us, const LoggedAnswer& answer) {
  path = path.substr(0, path.find('?'));
  // Texts from the wire need not be UTF-8; the line must be.
  CompactWriter w;
  w.begin_object();
  w.key("at_unix_ms");
  w.u64(at_unix_ms);
  w.comma();
  w.key("bytes");
  w.u64(answer.write_error ? 0 : answer.bytes);
  w.comma();
  w.key("format_version");
  w.u64(1);
  w.comma();
  w.key("method");
  w.string(utf8_lossy(method));
  w.comma();
  w.key("path");
  w.string(utf8_lossy(path));
  w.comma();
  w.key("status");
  w.u64(answer.write_error ? 0 : answer.status);
  w.comma();
  w.key("us");
  w.u64(us);
  w.comma();
  w.key("user");
  w.string(utf8_lossy(user));
  if (answer.write_error) {
    w.comma();
    w.key("write_error");
    w.string(write_error_phrase(*answer.write_error));
  }
  w.end_object();
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

void log_request(const RequestFacts& facts, RequestLog* log, std::string_view user, const LoggedAnswer& answer,
                 const FrontDoorClock& clock) {
  auto elapsed = clock.monotonic_now() - facts.started;
  uint64_t us = 0;
  // A zero or negative difference stays 0; the cast would make a negative one huge. Fractions are
  // dropped: 812900 ns gives 812.
  if (elapsed.count() > 0) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    us = static_cast<uint64_t>(micros);
  }

  MetricsCounters& m = facts.metrics;
  // Counted before the test for a log, so the metrics work without one.
  m.requests_total.fetch_add(1, std::memory_order_relaxed);
  m.duration_us_total.fetch_add(us, std::memory_order_relaxed);
  // The first match wins: a 401 that could not be written raises failed_total, not
  // unauthorized_total, and a written 404 raises neither.
  if (answer.write_error) m.failed_total.fetch_add(1, std::memory_order_relaxed);
  else if (answer.status == 401) m.unauthorized_total.fetch_add(1, std::memory_order_relaxed);
  else if (answer.status == 429) m.throttled_total.fetch_add(1, std::memory_order_relaxed);
  else if (answer.status == 403) m.unauthorized_total.fetch_add(1, std::memory_order_relaxed);
  else if (answer.status >= 500) m.failed_total.fetch_add(1, std::memory_order_relaxed);

  if (!log) return;
  // The stamp is wall time read after the answer, not when the request started.
  uint64_t at = unix_milliseconds(clock.wall_now());
  log->append(request_log_line(at, user, facts.method, facts.path, us, answer));
}

}  // namespace orvel::http
