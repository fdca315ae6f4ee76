/*
 * Gathers the node's readiness facts and renders them, along with liveness and the request
 * counters, as HTTP answers. serve_health chooses by path: liveness reads just the platform's
 * stopped flag, while the other answers take their facts from shared_readiness, which goes through
 * the flight when there is one and otherwise calls check_readiness directly. check_readiness runs
 * the separate checks in turn and derives the verdicts last, so a new check must be placed before
 * them. The probe counter and the log verifier outlive a call and are shared by all checks in the
 * process.
 */
#include "node/frontdoor/health.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_system.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "node/frontdoor/platform_hooks.h"
#include "node/http/client_hangup.h"
#include "node/repos/git_child.h"
#include "oplog/log_prefix_verifier.h"

namespace orvel {

namespace {

// Names the probe files of concurrent checks apart.
std::atomic<uint64_t> probe_counter{0};

// The op log's verified prefix, kept for the life of the process.
LogPrefixVerifier& log_verifier() {
  // Built on the first call, by one thread even if several arrive together; later calls get the
  // same object and with it the prefix already verified.
  static LogPrefixVerifier verifier;
  return verifier;
}

// An empty dir returns the bare name, which also keeps back() from being called on an empty
// string. "/srv" and "/srv/" both give "/srv/x".
std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// A fixed ASCII set: isspace would follow the locale and may not be passed a negative char, which
// a byte of a UTF-8 path can be.
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

// With a second line "/dev/sda1 100 60 40 60% /" the fields split on runs of white space,
// fields[3] is "40" and the result is 40 * 1024 = 40960.
std::optional<uint64_t> free_bytes_of_df_output(std::string_view output) {
  if (!utf8_valid(output)) return std::nullopt;
  size_t first_end = output.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view second = output.substr(first_end + 1);
  // A last line without a line feed still counts: find then gives npos and substr keeps the whole
  // rest.
  second = second.substr(0, second.find('\n'));
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < second.size()) {
    while (i < second.size() && is_white(second[i])) ++i;
    size_t start = i;
    while (i < second.size() && !is_white(second[i])) ++i;
    // Trailing white space leaves start equal to i at the end of the line, and no empty field is
    // added.
    if (i > start) fields.push_back(second.substr(start, i - start));
  }
  if (fields.size() < 4) return std::nullopt;
  std::string_view blocks = fields[3];
  if (blocks.empty() || blocks.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : blocks) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so value is below 2^54 before the next multiplication and cannot
    // wrap. The same bound keeps the final product with 1024 below 2^64.
    if (value >= (uint64_t{1} << 54)) return std::nullopt;
  }
  return value * 1024;
}

std::optional<uint64_t> measure_free_bytes(const std::string& root) {
  // Bounded like every other part of the check: a df that waits on a
  // stalled mount is killed and leaves the free space unmeasured.
  GitCommand df;
  df.program = "df";
  df.args = {"-Pk", root};
  df.out = ChildStream::Capture;
  df.err = ChildStream::Discard;
  Result<GitRun, IoError> run =
      run_git_child(df, {}, GitRunLimits{std::chrono::steady_clock::now() + kReadinessWait, 1u << 20});
  // The output of a failed or cut-short run is not parsed: a count broken off midway would still
  // read as a smaller, valid number.
  if (!run || run->exit_code != 0 || run->timed_out || run->too_large) return std::nullopt;
  return free_bytes_of_df_output(run->out);
}

bool probe_storage(const std::string& root) {
  // The counter separates checks within this process and the pid separates processes sharing a
  // root. Both matter because O_EXCL makes the open fail on a name that exists.
  const uint64_t n = probe_counter.fetch_add(1);
  const std::string path =
      join_path(root, ".orvel-ready-probe-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  FileSystem& fs = real_file_system();
  bool writable = false;
  {
    Result<FileHandle, IoError> file = fs.open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (file) {
      // The steps stop at the first failure. fsync and close count too, since a write can succeed
      // into the cache and the device's error surface only there.
      writable = write_all(fs, file->fd(), "ready\n").ok() && fs.fsync(file->fd()).ok() && file->close().ok();
    }
  }
  (void)fs.unlink(path);
  return writable;
}

// A failed check does not end the run, so the answer shows the state of every fact and not just
// the first problem.
ReadinessFacts check_readiness(const HealthInputs& inputs) {
  ReadinessFacts facts;
  facts.log_verified = log_verifier().verify(join_path(join_path(inputs.root, ".orvel"), "ops.jsonl"));
  // Without a platform this is false and the disagreement count is kNoRefAgreement, so ready stays
  // false even though /healthz reports such a node healthy.
  facts.sequencer_live = inputs.platform != nullptr && !platform_stopped(*inputs.platform);
  facts.free_disk_bytes = measure_free_bytes(inputs.root);
  facts.ref_disagreements =
      inputs.platform != nullptr ? count_ref_disagreements(*inputs.platform, inputs.root) : kNoRefAgreement;
  facts.storage_writable = probe_storage(inputs.root);
  // Unmeasured space fails even when the minimum is 0; free space exactly equal to the minimum
  // passes.
  facts.disk_space_ok = facts.free_disk_bytes && *facts.free_disk_bytes >= inputs.min_free_bytes;
  facts.ready = facts.log_verified && facts.sequencer_live && facts.disk_space_ok && facts.ref_disagreements == 0 &&
                facts.storage_writable;
  return facts;
}

ReadinessFacts shared_readiness(const HealthInputs& inputs, const std::function<bool()>& gone) {
  if (!inputs.flight) return check_readiness(inputs);
  // A null result means the wait ended without facts. The default ReadinessFacts then stands in,
  // whose fields all read as failed or unknown. `gone` is consulted on this path only, not when
  // there is no flight.
  std::shared_ptr<const ReadinessFacts> facts =
      inputs.flight->get_within([&inputs] { return check_readiness(inputs); }, kReadinessWait, gone);
  return facts ? *facts : ReadinessFacts{};
}

std::string healthz_body(bool healthy) {
  return healthy ? R"({"format_version":1,"healthy":true})" : R"({"format_version":1,"healthy":false})";
}

// nlohmann::json keeps object keys sorted, so the order of the entries here does not set the order
// in the body. Unmeasured space is written as null to keep it apart from a real 0.
std::string readyz_body(const ReadinessFacts& facts, uint64_t min_free_bytes) {
  nlohmann::json checks = {
      {"disk_space_ok", facts.disk_space_ok},
      {"free_disk_bytes", facts.free_disk_bytes ? nlohmann::json(*facts.free_disk_bytes) : nlohmann::json(nullptr)},
      {"log_verified", facts.log_verified},
      {"minimum_free_disk_bytes", min_free_bytes},
      {"ref_agreement", facts.ref_disagreements == 0},
      {"ref_disagreements", facts.ref_disagreements},
      {"sequencer_live", facts.sequencer_live},
      {"storage_writable", facts.storage_writable},
  };
  nlohmann::json doc = {{"checks", std::move(checks)}, {"format_version", 1}, {"ready", facts.ready}};
  return json_text(doc);
}

std::string metrics_text(const ReadinessFacts& facts, const http::MetricsCounters& metrics, uint64_t started_at) {
  std::string out;
  out.reserve(1024);
  // Appends the type line and the sample line of one metric; a name passed here must be a valid
  // Prometheus metric name, as nothing is escaped.
  auto metric = [&out](std::string_view name, std::string_view type, uint64_t value) {
    out += "# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
  };
  metric("orvel_ready", "gauge", facts.ready ? 1 : 0);
  metric("orvel_log_verified", "gauge", facts.log_verified ? 1 : 0);
  metric("orvel_sequencer_live", "gauge", facts.sequencer_live ? 1 : 0);
  metric("orvel_storage_writable", "gauge", facts.storage_writable ? 1 : 0);
  // A gauge needs a number, so unmeasured space appears as 0 here, the same as a full disk; the
  // readiness body tells the two apart.
  metric("orvel_free_disk_bytes", "gauge", facts.free_disk_bytes.value_or(0));
  metric("orvel_ref_disagreements", "gauge", facts.ref_disagreements);
  metric("orvel_process_start_time_seconds", "gauge", started_at);
  // The counters are loaded one after another, not as one snapshot, so a request ending in between
  // may show in some of them and not in others.
  metric("orvel_requests_total", "counter", metrics.requests_total.load());
  metric("orvel_requests_unauthorized_total", "counter", metrics.unauthorized_total.load());
  metric("orvel_requests_throttled_total", "counter", metrics.throttled_total.load());
  metric("orvel_requests_failed_total", "counter", metrics.failed_total.load());
  metric("orvel_request_duration_microseconds_total", "counter", metrics.duration_us_total.load());
  return out;
}

http::SendOutcome serve_health(http::RequestPtr request, std::string_view path, const HealthInputs& inputs) {
  http::Response response;
  uint16_t status = 200;
  if (path == "/healthz") {
    // No check runs and no flight is waited for, so a slow disk or a long readiness check does not
    // delay this answer.
    bool healthy = inputs.platform == nullptr || !platform_stopped(*inputs.platform);
    status = healthy ? 200 : 503;
    response.headers.push_back({"Content-Type", "application/json"});
    response.body = healthz_body(healthy);
  } else {
    // The reference stays valid during the wait because request is not moved until the final send.
    const http::HttpRequest& asking = *request;
    ReadinessFacts facts = shared_readiness(inputs, [&asking] { return http::client_hung_up(asking); });
    // The status stays 200 when the node is not ready, so a scraper still stores the values that
    // say so.
    if (path == "/metrics") {
      response.headers.push_back({"Content-Type", "text/plain; version=0.0.4; charset=utf-8"});
      static const http::MetricsCounters zero_counters;
      response.body = metrics_text(facts, inputs.metrics ? *inputs.metrics : zero_counters, inputs.started_at);
    } else {
      status = facts.ready ? 200 : 503;
      response.headers.push_back({"Content-Type", "application/json"});
      response.body = readyz_body(facts, inputs.min_free_bytes);
    }
  }
  response.status = status;
  // Taken before the call below: the order in which arguments are evaluated is unspecified, and
  // the body may already have been moved from.
  uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), status, length);
}

}  // namespace orvel
