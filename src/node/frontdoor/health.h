// /healthz, /readyz and /metrics: what a supervisor and a monitoring system
// read of the node. The router hands a request here when its method is GET
// or HEAD (answered without the body) and its whole target is one of the
// three paths; any other method on them is answered 405 with
// `Allow: GET, HEAD`.
//
//   /healthz  200 {"format_version":1,"healthy":true}, or 503 with false once
//             the sequencer stopped accepting writes (a git-only node is healthy)
//   /readyz   200 or 503 with the readiness facts:
//             {"checks":{"disk_space_ok":true,"free_disk_bytes":5368709120,
//               "log_verified":true,"minimum_free_disk_bytes":1073741824,
//               "ref_agreement":true,"ref_disagreements":0,"sequencer_live":true,
//               "storage_writable":true},"format_version":1,"ready":true}
//   /metrics  200, the same facts and the request counters in the Prometheus
//             text format 0.0.4, two lines a metric:
//               # TYPE orvel_ready gauge
//               orvel_ready 1
//
// Every check fails closed into its own fact; none is an error of the endpoint.
// One readiness check runs at a time for all callers (a ReadinessFlight):
// a caller waits for a check that began after it asked, and shares it with
// every other caller that waited, so any number of callers polling cost
// one check after another; the ref agreement inside it is shared the same
// way with GET /api/ref-agreement (repos/ref_agreement_monitor.h).
// A caller waits for another's check at most kReadinessWait, and stops
// waiting as soon as its client has gone (http/client_hangup.h); either way
// it answers at once with the facts unknown: 503, every check false,
// free_disk_bytes null, ref_disagreements 18446744073709551615. The check
// itself is bounded: df within kReadinessWait, each repository's files and
// gits within the repository bound (repos/repo_time_bound.h).
// The op log is verified on every call, but its verified prefix is remembered
// (oplog/log_prefix_verifier.h), so a call reads only what was appended since.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/single_flight.h"
#include "node/http/http_request.h"
#include "node/http/metrics_counters.h"
#include "node/http/response_senders.h"

namespace orvel {

struct PlatformState;

// The number of ref disagreements reported by a node without a platform.
inline constexpr uint64_t kNoRefAgreement = UINT64_MAX;

struct ReadinessFacts {
  bool log_verified = false;
  bool sequencer_live = false;
  bool storage_writable = false;
  std::optional<uint64_t> free_disk_bytes;  // nothing when df gave no usable answer
  bool disk_space_ok = false;
  uint64_t ref_disagreements = kNoRefAgreement;
  bool ready = false;
};

using ReadinessFlight = SingleFlight<ReadinessFacts>;

// How long a caller waits for a readiness check another caller runs, and
// how long df may take.
inline constexpr std::chrono::seconds kReadinessWait{20};

struct HealthInputs {
  std::string root;
  PlatformState* platform = nullptr;  // null on a git-only node
  uint64_t min_free_bytes = 0;
  const http::MetricsCounters* metrics = nullptr;
  uint64_t started_at = 0;
  ReadinessFlight* flight = nullptr;  // null: this call checks on its own
};

// Answers GET or HEAD /healthz, /readyz or /metrics (named by `path`).
http::SendOutcome serve_health(http::RequestPtr request, std::string_view path, const HealthInputs& inputs);

// Runs every readiness check afresh.
ReadinessFacts check_readiness(const HealthInputs& inputs);
// The facts of a check that began after this call, through inputs.flight
// when there is one; the facts unknown (ReadinessFacts{}) when the wait
// passed kReadinessWait or `gone` said the client has left.
ReadinessFacts shared_readiness(const HealthInputs& inputs, const std::function<bool()>& gone = {});

std::string healthz_body(bool healthy);
std::string readyz_body(const ReadinessFacts& facts, uint64_t min_free_bytes);
std::string metrics_text(const ReadinessFacts& facts, const http::MetricsCounters& metrics, uint64_t started_at);

// The free bytes in `df -Pk` output: the fourth field of the second line, a
// count of 1024-byte blocks below 2^54, times 1024; nothing for anything else.
std::optional<uint64_t> free_bytes_of_df_output(std::string_view output);

// Runs `df -Pk <root>` and reads its answer; nothing when df cannot be
// started, fails, or prints something else.
std::optional<uint64_t> measure_free_bytes(const std::string& root);

// Creates ".orvel-ready-probe-{pid}-{n}" under the root exclusively, writes
// "ready\n" and syncs it; true when all of that worked. The file is removed
// afterwards whatever happened.
bool probe_storage(const std::string& root);

}  // namespace orvel
