// The request log (--request-log) and log_request, which every answered request
// passes through.
//
// One compact JSON line per request, keys in sorted order; `status` 0, `bytes`
// 0 and `write_error` when the answer could not be written:
//   {"at_unix_ms":1700000000123,"bytes":17,"format_version":1,"method":"GET","path":"/api/view","status":200,"us":812,"user":"ann"}
//   {"at_unix_ms":1700000000456,"bytes":0,"format_version":1,"method":"POST","path":"/api/submit","status":0,"us":90,"user":"ann","write_error":"broken pipe"}
// The path is cut at the first '?': no query string, header or body is ever
// recorded.
//
// Rotation: before each line, when the file has reached --request-log-max-bytes
// (default 32 MiB), it is renamed to "<path>.1" (replacing an older one) and a
// new file is opened at the path; so the live file may end one line past the
// limit, and there is one old generation. The size counts the file's length
// when opened plus this process's writes since.
//
// Failures after start-up (write, rename, reopen) are reported once on stderr
// and otherwise ignored: the node keeps serving, and the lines that could not
// be written are lost. Lines already in the file are never touched: a line
// written only in part is cut off again, and when that cut fails too, the next
// line starts on a fresh line, so every complete line stays readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_system.h"
#include "common/io_error.h"
#include "common/result.h"
#include "node/http/front_door_clock.h"
#include "node/http/metrics_counters.h"

namespace orvel::http {

inline constexpr uint64_t kDefaultRequestLogMaxBytes = 33554432;

// Receives a warning line (ending in "\n"); the node's writes to stderr.
using WarningSink = std::function<void(std::string_view line)>;

class RequestLog {
 public:
  // Opens (creating when absent, mode 0666 less umask, and its missing
  // directories with 0777 less umask) the file for appending
  // and takes its current length (0 when it cannot be read). `fs` must outlive
  // the log; an empty `warn` writes to stderr.
  static Result<std::shared_ptr<RequestLog>, IoError> open(std::string path, uint64_t max_bytes,
                                                           FileSystem& fs = real_file_system(), WarningSink warn = {});
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Rotates when due, then appends one whole line (which ends in "\n").
  void append(std::string_view line);

  const std::string& path() const { return path_; }
  uint64_t max_bytes() const { return max_bytes_; }
  // The size as tracked: the basis of the rotation decision.
  uint64_t size();

 private:
  RequestLog(std::string path, uint64_t max_bytes, FileSystem& fs, FileHandle file, uint64_t size, WarningSink warn);
  void rotate();                       // caller holds mutex_
  void report(const IoError& error);   // caller holds mutex_

  const std::string path_;
  const uint64_t max_bytes_;
  FileSystem& fs_;
  WarningSink warn_;
  std::mutex mutex_;  // "request log lock": guards file_, size_, warned_ and torn_; covers rotation and one write
  FileHandle file_;
  uint64_t size_;
  bool warned_ = false;  // the failure line has been printed; never cleared
  bool torn_ = false;    // the file ends in part of a line that could not be cut off
};

// open_request_log: RequestLog::open, for the start-up that installs it.
inline Result<std::shared_ptr<RequestLog>, IoError> open_request_log(std::string path, uint64_t max_bytes,
                                                                     FileSystem& fs = real_file_system(),
                                                                     WarningSink warn = {}) {
  return RequestLog::open(std::move(path), max_bytes, fs, std::move(warn));
}

// The start-up line printed once the log is open.
std::string request_log_enabled_line(std::string_view path, uint64_t max_bytes);

// What log_request reads of the answer; the router fills it from the sender's
// outcome: the status and body length the sender named, or the error of a
// write or flush that failed.
struct LoggedAnswer {
  uint16_t status = 0;
  uint64_t bytes = 0;
  std::optional<IoError> write_error;
};

// What log_request knows of the request.
struct RequestFacts {
  std::string_view method;  // the method as text
  std::string_view path;    // the request path (a query, if any, is cut off)
  std::chrono::steady_clock::time_point started;  // when the router took the request
  MetricsCounters& metrics;
};

// The failure's kind as a short lower-case phrase: "broken pipe",
// "connection reset", "timed out", ...
std::string write_error_phrase(const IoError& error);

// One request-log line, "\n" included.
std::string request_log_line(uint64_t at_unix_ms, std::string_view user, std::string_view method,
                             std::string_view path, uint64_t us, const LoggedAnswer& answer);

// Counts the request in the metrics and, with a request log, appends its line.
// Never fails toward the caller. Status counters, in this order of tests: a
// failed write is failed; else 401 unauthorized; else 429 throttled; else 403
// unauthorized; else 500 and above failed.
void log_request(const RequestFacts& facts, RequestLog* log, std::string_view user, const LoggedAnswer& answer,
                 const FrontDoorClock& clock = *system_front_door_clock());

}  // namespace orvel::http
