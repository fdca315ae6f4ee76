// What the serving start-up settles from the command line before the HTTP
// server binds its port, in this order:
//   0. every option argument understood (check_option_words, node_options.h);
//   1. the auth file, then the line "auth enabled ({} users)";
//   2. the bind address (default 127.0.0.1);
//   3. the "{} needs a value" checks, the numbers and paths taken before the
//      server is built, then the rules "must be given together" for the
//      conflict graph and the newcomer audit, and "--review-lapse-after-secs
//      needs --review-retention";
//   4. the TLS certificate and key (both or neither, each read whole), and
//      "newcomer instrumentation needs --keys-file";
//   5. the options that have no effect without a keys file
//      (check_rules_without_keys_file), then
//      every later rule between options (check_every_rule, option_rules.h)
//      and every file an option names (check_option_files, option_files.h);
//   6. the root, then every value by its kind (option_values.h): each input
//      file read whole, the queue directory, the shim, the repository names
//      and the listen address;
//   7. every path resolved as the kernel will reach it, and each file the
//      node writes against every file it keeps or runs (option_paths.h),
//   so that a start that fails on its options creates nothing. The root and
//   the paths the node writes or hands on are kept in their resolved form.
// Each later step reads its own options again where it first needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "common/result.h"
#include "node/browse/browse_caches.h"
#include "node/platform/ref_limits.h"
#include "node/startup/auth_file.h"
#include "node/startup/command_line.h"

namespace orvel {

inline constexpr const char* kDefaultBind = "127.0.0.1";
inline constexpr uint64_t kDefaultApiBodyLimit = 1048576;
inline constexpr uint64_t kDefaultGitWriteStallSecs = 10;
inline constexpr uint64_t kDefaultBatchLimit = 256;
inline constexpr uint64_t kDefaultPushRefLimit = 10000;
inline constexpr uint64_t kDefaultReadyMinFreeBytes = 1073741824;
inline constexpr uint64_t kDefaultBodyMemoryLimit = uint64_t{256} << 20;
inline constexpr uint64_t kDefaultAnonBodyMemoryLimit = uint64_t{16} << 20;
inline constexpr uint64_t kDefaultBodyTimeLimitSecs = 60;
inline constexpr uint64_t kDefaultConnectionsPerAddress = 128;

// The PEM files of --tls-cert and --tls-key as read at start. The key is a
// secret: it is never printed or logged.
struct TlsMaterial {
  std::string cert_pem;
  std::string key_pem;
};

struct ServingSettings {
  std::string root;  // absolute and resolved (option_paths.h)
  uint16_t port = kDefaultPort;
  std::vector<std::string> options;  // every later step reads its options here, stored paths resolved

  std::optional<AuthTable> auth;  // present exactly when --auth-file was given
  std::string bind = kDefaultBind;

  std::optional<uint64_t> review_retention;
  std::optional<uint64_t> review_lapse_after_secs;
  std::optional<std::string> reviewer_conflict_graph;  // given with the distance, or neither
  std::optional<uint64_t> reviewer_conflict_distance;
  std::optional<std::string> newcomer_audit;           // given with the adjudications, or neither
  std::optional<std::string> newcomer_adjudications;
  std::optional<std::string> review_adjudications;
  uint64_t api_body_limit = kDefaultApiBodyLimit;
  uint64_t batch_limit = kDefaultBatchLimit;
  uint64_t push_ref_limit = kDefaultPushRefLimit;  // ref updates one push may carry
  RefLimits ref_limits;  // --repo-ref-limit, --account-proposal-limit, --ref-state-limit
  uint64_t ready_min_free_bytes = kDefaultReadyMinFreeBytes;
  // The bodies the HTTP server holds in memory (http_server.h): in all, of
  // requests without a credential, and the time one may take to arrive.
  uint64_t body_memory_limit = kDefaultBodyMemoryLimit;
  uint64_t anon_body_memory_limit = kDefaultAnonBodyMemoryLimit;
  uint64_t body_time_limit_secs = kDefaultBodyTimeLimitSecs;
  // Open connections of one client address; none behind a TLS proxy, where
  // every connection comes from the proxy.
  uint64_t connections_per_address = kDefaultConnectionsPerAddress;
  // The bound of the pages' last-commit cache (browse_caches.h).
  uint64_t last_commit_cache_bytes = kDefaultLastCommitCacheBytes;
  // --page-git-limit; nothing: page_git_limit_for(usable_cores()).
  std::optional<uint64_t> page_git_limit;
  // --git-write-stall-secs: the window of waiting on a git client over
  // which it must move the git floor (http_server.h), or lose its request
  // and its git.
  uint64_t git_write_stall_secs = kDefaultGitWriteStallSecs;

  std::optional<TlsMaterial> tls;

  // The line naming the allocator policy in force (allocator_tuning.h),
  // logged beside the build stamp once the node has bound its port.
  std::string allocator_line;
};

// Settles the serving mode's arguments up to the bind; the auth line goes to
// `log` (the operator's log, standard error). The first failure is returned:
// a rule's text, or the option, the path and what is wrong with a file.
Result<ServingSettings, std::string> settle_serving_settings(const ServingArgs& args, std::ostream& log,
                                                             FileSystem& fs = real_file_system());

}  // namespace orvel
