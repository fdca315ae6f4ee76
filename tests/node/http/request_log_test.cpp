// log_request: the counters, the request-log line, rotation, and write
// failures that lose nothing already in the file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node/http/manual_clock.h"
#include "node/http/request_log.h"
#include "support/fault_file_system.h"

namespace orvel::http {
namespace {

using orvel::testing::FaultFileSystem;
using orvel::testing::FsOp;
using std::chrono::microseconds;
using testing::ManualClock;

// Snapshot of the four outcome counters, so that a case compares them all at once. The expected
// values are written by position: {1, 0, 0, 1} means one request, counted as failed.
struct Counts {
  uint64_t requests, unauthorized, throttled, failed;
  bool operator==(const Counts&) const = default;
};

Counts counts_of(const MetricsCounters& m) {
  return {m.requests_total.load(), m.unauthorized_total.load(), m.throttled_total.load(), m.failed_total.load()};
}

LoggedAnswer written(uint16_t status, uint64_t bytes = 0) { return LoggedAnswer{status, bytes, std::nullopt}; }
// Carries 10 bytes sent as well as the error, so the tests can show that a failed answer is still
// logged with bytes 0.
LoggedAnswer failed(uint16_t status, int err) { return LoggedAnswer{status, 10, IoError::from_errno(err)}; }

TEST(LogRequest, CountersByOutcome) {
  struct Case {
    LoggedAnswer answer;
    Counts want;
  };
  // 401 and 403 count as unauthorized, 429 as throttled, 500 and 503 as failed. A write error
  // outranks the status: a 401 that could not be sent adds to failed and not to unauthorized.
  const Case cases[] = {
      {written(200), {1, 0, 0, 0}},
      {written(404), {1, 0, 0, 0}},
      {written(303), {1, 0, 0, 0}},
      {written(401), {1, 1, 0, 0}},
      {written(403), {1, 1, 0, 0}},
      {written(429), {1, 0, 1, 0}},
      {written(500), {1, 0, 0, 1}},
      {written(503), {1, 0, 0, 1}},
      {failed(200, EPIPE), {1, 0, 0, 1}},
      {failed(429, EPIPE), {1, 0, 0, 1}},  // a failed 429 is failed, not throttled
      {failed(401, ECONNRESET), {1, 0, 0, 1}},
  };
  ManualClock clock;
  for (const Case& c : cases) {
    MetricsCounters m;
    // The null log shows that counting works with no log file open. The counters are new for each
    // case, so requests is 1 in every row.
    log_request(RequestFacts{"GET", "/x", clock.monotonic_now(), m}, nullptr, "anon", c.answer, clock);
    EXPECT_EQ(counts_of(m), c.want) << c.answer.status << (c.answer.write_error ? " failed" : "");
  }
}

TEST(LogRequest, DurationsAddUp) {
  ManualClock clock;
  MetricsCounters m;
  auto started = clock.monotonic_now();
  clock.advance(microseconds(1500));
  log_request(RequestFacts{"GET", "/x", started, m}, nullptr, "anon", written(200), clock);
  log_request(RequestFacts{"GET", "/x", clock.monotonic_now() + microseconds(5), m}, nullptr, "anon", written(200),
              clock);  // a start after now counts 0
  // 1500 from the first request plus 0 from the second, whose start lies 5 microseconds ahead of
  // the clock. An unclamped difference would be negative and spoil the unsigned total.
  EXPECT_EQ(m.duration_us_total.load(), 1500u);
  EXPECT_EQ(m.requests_total.load(), 2u);
}

// Gives each test its own directory, log path, warning list, clock and counters. The clock stands
// still unless a test advances it, so line lengths are predictable and the small size limits below
// rotate at known requests.
class RequestLogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/orvel-request-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/requests.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Splits at line feeds. The final line feed adds no empty entry, and a last piece without one
  // still counts as a line, so a torn line would show up in the count.
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
  }

  // Returns null after recording a test failure, so callers assert on the result before using it.
  // The warning callback captures the fixture, and the log goes on using fs after opening, so both
  // must outlive the log; tests therefore declare their FaultFileSystem first.
  std::shared_ptr<RequestLog> open(uint64_t max_bytes, FileSystem& fs = real_file_system()) {
    auto log = open_request_log(path_, max_bytes, fs, [this](std::string_view line) { warnings_.emplace_back(line); });
    EXPECT_TRUE(log) << (log ? "" : log.error().text());
    return log ? *log : nullptr;
  }

  // One request answered 200 at `path`, logged through `log`.
  void request(RequestLog& log, const std::string& path = "/api/view") {
    log_request(RequestFacts{"GET", path, clock_.monotonic_now(), metrics_}, &log, "ann", written(200, 17), clock_);
  }

  std::string dir_;
  std::string path_;
  std::vector<std::string> warnings_;
  ManualClock clock_{1700000000};
  MetricsCounters metrics_;
};

TEST_F(RequestLogFiles, OneSortedJsonLinePerRequestWithoutTheQuery) {
  auto log = open(kDefaultRequestLogMaxBytes);
  ASSERT_TRUE(log);
  auto started = clock_.monotonic_now();
  clock_.advance(microseconds(812));
  log_request(RequestFacts{"GET", "/api/view?secret=1&x=2", started, metrics_}, log.get(), "ann", written(200, 17),
              clock_);
  log_request(RequestFacts{"POST", "/api/submit", clock_.monotonic_now(), metrics_}, log.get(), "anon",
              failed(429, EPIPE), clock_);
  log_request(RequestFacts{"BREW", "/x", clock_.monotonic_now(), metrics_}, log.get(), "ann", failed(200, ECONNRESET),
              clock_);
  // Keys are in alphabetical order and the path ends before the '?'. The 812 microseconds appear
  // in us but are too short to change at_unix_ms. Both failed answers are logged with status 0 and
  // bytes 0 in place of the 429 or 200 and the 10 bytes they were given.
  EXPECT_EQ(read(path_),
            "{\"at_unix_ms\":1700000000000,\"bytes\":17,\"format_version\":1,\"method\":\"GET\",\"path\":\"/api/view\","
            "\"status\":200,\"us\":812,\"user\":\"ann\"}\n"
            "{\"at_unix_ms\":1700000000000,\"bytes\":0,\"format_version\":1,\"method\":\"POST\",\"path\":\"/api/submit\","
            "\"status\":0,\"us\":0,\"user\":\"anon\",\"write_error\":\"broken pipe\"}\n"
            "{\"at_unix_ms\":1700000000000,\"bytes\":0,\"format_version\":1,\"method\":\"BREW\",\"path\":\"/x\","
            "\"status\":0,\"us\":0,\"user\":\"ann\",\"write_error\":\"connection reset\"}\n");
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(RequestLogFiles, LinesStayJsonWhateverTheRequestHeld) {
  auto log = open(kDefaultRequestLogMaxBytes);
  ASSERT_TRUE(log);
  log_request(RequestFacts{"GET", "/r/\"q\"\\\x01\xff", clock_.monotonic_now(), metrics_}, log.get(), "ann",
              written(200), clock_);
  nlohmann::json line = nlohmann::json::parse(read(path_));
  // The control character survives through JSON escaping, while the byte 0xff, which is not valid
  // UTF-8, comes back as the replacement character U+FFFD. Parsing the whole file also proves that
  // it holds a single JSON value.
  EXPECT_EQ(line["path"], "/r/\"q\"\\\x01\xef\xbf\xbd");
}

TEST_F(RequestLogFiles, AFullFileAtStartIsRotatedBeforeTheFirstLine) {
  const std::string old(1000, 'o');
  std::ofstream(path_, std::ios::binary) << old;
  auto log = open(1000);
  ASSERT_TRUE(log);
  // Opening only takes over the existing size; the rotation waits for the next request. A size
  // equal to the limit already counts as full.
  EXPECT_EQ(log->size(), 1000u);
  request(*log);
  EXPECT_EQ(read(path_ + ".1"), old);
  std::vector<std::string> lines = lines_of(read(path_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["path"], "/api/view");
  // The added 1 is the line feed that lines_of strips.
  EXPECT_EQ(log->size(), lines[0].size() + 1);
}

TEST_F(RequestLogFiles, RotationKeepsOneOldGeneration) {
  auto log = open(300);
  ASSERT_TRUE(log);
  std::vector<std::string> all;
  for (int i = 0; i < 10; ++i) request(*log, "/p" + std::to_string(i));
  // Each line is about 130 bytes: the live file takes lines until it reaches
  // 300 bytes, so it may end one line past the limit.
  std::vector<std::string> live = lines_of(read(path_));
  std::vector<std::string> old = lines_of(read(path_ + ".1"));
  // Two lines come to 240 bytes, below 300, so a third is added and makes 360; the next request
  // then rotates first. That groups the requests as p0 to p2, p3 to p5, p6 to p8 and p9, and each
  // rotation replaces the previous .1 file.
  ASSERT_EQ(live.size(), 1u);
  ASSERT_EQ(old.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(old[0])["path"], "/p6");
  EXPECT_EQ(nlohmann::json::parse(live[0])["path"], "/p9");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".2"));
}

TEST_F(RequestLogFiles, AFailedRenameWarnsOnceAndKeepsWritingTheOpenFile) {
  FaultFileSystem fs;
  // A single line is longer than 100 bytes, so every request after the first tries to rotate.
  auto log = open(100, fs);
  ASSERT_TRUE(log);
  request(*log, "/a");
  // The number counts operations from this call on: 1 is the next rename and 2 the one after it.
  fs.fail(FsOp::Rename, 1, EACCES);
  fs.fail(FsOp::Rename, 2, EACCES);
  request(*log, "/b");
  request(*log, "/c");
  EXPECT_EQ(lines_of(read(path_)).size(), 3u);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "request log: writes are failing, so requests are going unrecorded: " +
                              IoError::from_errno(EACCES).text() + "\n");
  request(*log, "/d");  // the rotation works again
  // The third rename succeeds and moves /a, /b and /c together, leaving /d alone in the new file.
  EXPECT_EQ(lines_of(read(path_ + ".1")).size(), 3u);
  EXPECT_EQ(lines_of(read(path_)).size(), 1u);
  EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(RequestLogFiles, AFailedReopenWritesIntoTheRenamedFileUntilARotationWorks) {
  FaultFileSystem fs;
  auto log = open(100, fs);
  ASSERT_TRUE(log);
  request(*log, "/a");
  // The rename has already happened when this open fails. The old descriptor follows the renamed
  // file, so /b lands in .1 behind /a.
  fs.fail(FsOp::Open, 1, EMFILE);
  request(*log, "/b");  // renamed to .1, no new file: the line goes on in .1
  EXPECT_FALSE(std::filesystem::exists(path_));
  std::vector<std::string> held = lines_of(read(path_ + ".1"));
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(held[1])["path"], "/b");
  request(*log, "/c");  // nothing left to rename; the new file opens
  std::vector<std::string> live = lines_of(read(path_));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(live[0])["path"], "/c");
  // The retry must not disturb .1, which still holds /a and /b although the live path was missing
  // when /c arrived.
  EXPECT_EQ(lines_of(read(path_ + ".1")).size(), 2u);
  EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(RequestLogFiles, AFailedWriteLosesNothingAlreadyWritten) {
  FaultFileSystem fs;
  auto log = open(kDefaultRequestLogMaxBytes, fs);
  ASSERT_TRUE(log);
  request(*log, "/a");
  request(*log, "/b");
  const std::string before = read(path_);
  fs.fail(FsOp::Write, 1, ENOSPC);
  request(*log, "/lost");
  EXPECT_EQ(read(path_), before);
  // The size must not count the lost line, or later rotations would come too early.
  EXPECT_EQ(log->size(), before.size());
  request(*log, "/c");
  std::vector<std::string> lines = lines_of(read(path_));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[2])["path"], "/c");
  EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(RequestLogFiles, ALineWrittenOnlyInPartIsCutOff) {
  FaultFileSystem fs;
  auto log = open(kDefaultRequestLogMaxBytes, fs);
  ASSERT_TRUE(log);
  request(*log, "/a");
  const std::string before = read(path_);
  // The first write stores 20 bytes and the write of the remainder fails, which leaves a torn line
  // for the log to cut off.
  fs.write_partially(1, 20);
  fs.fail(FsOp::Write, 2, ENOSPC);
  request(*log, "/torn");
  EXPECT_EQ(read(path_), before);
  request(*log, "/b");
  for (const std::string& line : lines_of(read(path_))) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  EXPECT_EQ(lines_of(read(path_)).size(), 2u);
}

TEST_F(RequestLogFiles, WhenTheCutFailsTooTheNextLineStartsOnAFreshLine) {
  FaultFileSystem fs;
  auto log = open(kDefaultRequestLogMaxBytes, fs);
  ASSERT_TRUE(log);
  request(*log, "/a");
  fs.write_partially(1, 20);
  fs.fail(FsOp::Write, 2, ENOSPC);
  // With the truncation failing as well, the 20 bytes stay in the file. The next request has to
  // end that fragment with a line feed first, or /b would be glued to it and both would be
  // unreadable.
  fs.fail(FsOp::Ftruncate, 1, EIO);
  request(*log, "/torn");
  request(*log, "/b");
  std::vector<std::string> lines = lines_of(read(path_));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["path"], "/a");
  EXPECT_EQ(lines[1].size(), 20u);  // the fragment stands alone
  EXPECT_EQ(nlohmann::json::parse(lines[2])["path"], "/b");
}

TEST_F(RequestLogFiles, ExactlyOneWarningHoweverManyWritesFail) {
  FaultFileSystem fs;
  auto log = open(kDefaultRequestLogMaxBytes, fs);
  ASSERT_TRUE(log);
  // Each failing request uses up one of these five failures, so the sixth request is the one that
  // gets through.
  for (int n = 1; n <= 5; ++n) fs.fail(FsOp::Write, n, EROFS);
  for (int i = 0; i < 5; ++i) request(*log);
  request(*log);  // works again
  fs.fail(FsOp::Write, 1, EROFS);
  request(*log);  // fails again: still no second warning
  EXPECT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(lines_of(read(path_)).size(), 1u);
  EXPECT_EQ(metrics_.requests_total.load(), 7u);  // the counters do not depend on the file
}

// Like every file the node writes, the log is made with its missing
// directories; a path it cannot open is an error.
TEST_F(RequestLogFiles, AMissingDirectoryIsMadeAndAnOpenFailureIsReturned) {
  ASSERT_TRUE(open_request_log(dir_ + "/missing/requests.jsonl", 100));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ + "/missing/requests.jsonl"));
  // A directory at the log's own path makes the open fail, whatever rights the test runs with.
  std::filesystem::create_directories(path_);
  auto log = open_request_log(path_, 100);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().kind, IoError::Kind::IsADirectory);
}

TEST_F(RequestLogFiles, ConcurrentRequestsNeverInterleaveLines) {
  // The 1600 lines come to nearly 200,000 bytes, so the file rotates repeatedly while all eight
  // threads write. A full generation holds at least 162 lines of up to 124 bytes, which is why
  // more than 100 must remain.
  auto log = open(20000);
  ASSERT_TRUE(log);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) request(*log, "/t" + std::to_string(t) + "/" + std::to_string(i));
    });
  }
  // The files and the counters are read only after every thread has finished.
  for (std::thread& t : threads) t.join();
  std::vector<std::string> lines = lines_of(read(path_ + ".1"));
  std::vector<std::string> live = lines_of(read(path_));
  lines.insert(lines.end(), live.begin(), live.end());
  // Rotation happened several times, so only the last two generations remain;
  // every line in them is whole.
  EXPECT_GT(lines.size(), 100u);
  for (const std::string& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  EXPECT_EQ(metrics_.requests_total.load(), 1600u);
}

TEST(RequestLogEnabledLine, NamesThePathAndLimit) {
  // Only the first path is filled in; "<path>.1" is literal text. The returned line ends with its
  // own line feed.
  EXPECT_EQ(request_log_enabled_line("/var/log/orvel.jsonl", 33554432),
            "request log enabled (/var/log/orvel.jsonl; rotates to <path>.1 past 33554432 bytes, and "
            "never records a header, a body or a query string)\n");
}

}  // namespace
}  // namespace orvel::http
