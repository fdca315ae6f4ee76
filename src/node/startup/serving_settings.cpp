/*
 * Turns the parsed serving arguments into one ServingSettings value, or into the text of the first
 * refusal met. A single function fills a local settings object step by step, and each step returns
 * at once when it fails, so the order of the steps decides which refusal an operator with several
 * mistakes sees. Option words are read twice: first as they were given, for the checks, and again
 * after the paths are resolved, so that the stored paths match the stored words. The TLS files are
 * read and tried here, and their bytes travel on in the result.
 */
#include "node/startup/serving_settings.h"

#include <algorithm>

#include "common/file_text.h"
#include "node/http/tls_context.h"
#include "node/startup/node_options.h"
#include "node/startup/option_files.h"
#include "node/startup/option_paths.h"
#include "node/startup/option_rules.h"
#include "node/startup/option_values.h"

namespace orvel {

namespace {

// Both of a pair given, or neither.
Status<std::string> given_together(OptionArgs options, std::string_view a, std::string_view b,
                                   std::string_view refusal) {
  // Compares presence only, not values: with just --newcomer-audit given this is true != false and
  // refuses, while both or neither compare equal and pass.
  if (has_option(options, a) != has_option(options, b)) return Err(std::string(refusal));
  return Ok{};
}

}  // namespace

Result<ServingSettings, std::string> settle_serving_settings(const ServingArgs& args, std::ostream& log,
                                                             FileSystem& fs) {
  ServingSettings s;
  s.root = args.root;
  s.port = args.port;
  s.options = args.options;
  // Made from the words as given. It serves every check up to the resolving of the paths, where
  // s.options is replaced and a second OptionArgs takes over.
  const OptionArgs options(s.options);

  // Every argument is understood before any file is read.
  if (Status<std::string> st = check_option_words(options); !st) return Err(std::move(st.error()));

  // Two layers: a failed Result is a refusal, while a successful one holding no table means that
  // no auth file was given and the start goes on.
  Result<std::optional<AuthTable>, std::string> auth = read_auth_file(options, fs);
  if (!auth) return Err(std::move(auth.error()));
  s.auth = std::move(*auth);
  // Flushed at once and written before the later checks, so this line can stand in the log of a
  // start that is then refused.
  if (s.auth) log << "auth enabled (" << s.auth->size() << " users)\n" << std::flush;

  s.bind = option_value(options, "--bind").value_or(kDefaultBind);

  // Numbers and paths, in the order they are checked.
  auto number = [&](const NumberOption& option, std::optional<uint64_t>& into) -> Status<std::string> {
    // Three outcomes: a refusal is passed up, an absent option leaves `into` empty, and a given
    // one fills it. Defaults are not applied here, so a caller can still tell a given number from
    // a missing one.
    Result<std::optional<uint64_t>, std::string> value = number_option(options, option);
    if (!value) return Err(std::move(value.error()));
    into = *value;
    return Ok{};
  };
  // Kept as optionals beside the plain fields of `s`, because once value_or has run a given
  // default and a missing option look the same.
  std::optional<uint64_t> api_body_limit, batch_limit, push_ref_limit, ready_min_free_bytes, last_commit_cache_bytes;
  if (auto st = number(kReviewRetention, s.review_retention); !st) return Err(std::move(st.error()));
  if (auto st = number(kReviewLapseAfterSecs, s.review_lapse_after_secs); !st) return Err(std::move(st.error()));
  s.reviewer_conflict_graph = option_value(options, "--reviewer-conflict-graph");
  if (auto st = number(kReviewerConflictDistance, s.reviewer_conflict_distance); !st)
    return Err(std::move(st.error()));
  s.newcomer_audit = option_value(options, "--newcomer-audit");
  s.newcomer_adjudications = option_value(options, "--newcomer-adjudications");
  s.review_adjudications = option_value(options, "--review-adjudications");
  if (auto st = number(kApiBodyLimit, api_body_limit); !st) return Err(std::move(st.error()));
  if (auto st = number(kBatchLimit, batch_limit); !st) return Err(std::move(st.error()));
  if (auto st = number(kPushRefLimit, push_ref_limit); !st) return Err(std::move(st.error()));
  std::optional<uint64_t> repo_ref_limit, account_proposal_limit, ref_state_limit;
  if (auto st = number(kRepoRefLimit, repo_ref_limit); !st) return Err(std::move(st.error()));
  if (auto st = number(kAccountProposalLimit, account_proposal_limit); !st) return Err(std::move(st.error()));
  if (auto st = number(kRefStateLimit, ref_state_limit); !st) return Err(std::move(st.error()));
  s.ref_limits.repo = repo_ref_limit.value_or(kDefaultRepoRefLimit);
  s.ref_limits.account = account_proposal_limit.value_or(kDefaultAccountProposalLimit);
  s.ref_limits.state_bytes = ref_state_limit.value_or(kDefaultRefStateLimitBytes);
  if (auto st = number(kReadyMinFreeBytes, ready_min_free_bytes); !st) return Err(std::move(st.error()));
  if (auto st = number(kPageGitLimit, s.page_git_limit); !st) return Err(std::move(st.error()));
  std::optional<uint64_t> git_write_stall_secs;
  if (auto st = number(kGitWriteStallSecs, git_write_stall_secs); !st) return Err(std::move(st.error()));
  s.git_write_stall_secs = git_write_stall_secs.value_or(kDefaultGitWriteStallSecs);
  s.api_body_limit = api_body_limit.value_or(kDefaultApiBodyLimit);
  s.batch_limit = batch_limit.value_or(kDefaultBatchLimit);
  s.push_ref_limit = push_ref_limit.value_or(kDefaultPushRefLimit);
  s.ready_min_free_bytes = ready_min_free_bytes.value_or(kDefaultReadyMinFreeBytes);
  if (auto st = number(kLastCommitCacheBytes, last_commit_cache_bytes); !st) return Err(std::move(st.error()));
  s.last_commit_cache_bytes = last_commit_cache_bytes.value_or(kDefaultLastCommitCacheBytes);
  std::optional<uint64_t> body_memory_limit, anon_body_memory_limit, body_time_limit, connections_per_address;
  if (auto st = number(kBodyMemoryLimit, body_memory_limit); !st) return Err(std::move(st.error()));
  if (auto st = number(kAnonBodyMemoryLimit, anon_body_memory_limit); !st) return Err(std::move(st.error()));
  if (auto st = number(kBodyTimeLimit, body_time_limit); !st) return Err(std::move(st.error()));
  if (auto st = number(kConnectionsPerAddress, connections_per_address); !st) return Err(std::move(st.error()));
  s.body_memory_limit = body_memory_limit.value_or(kDefaultBodyMemoryLimit);
  // The default shrinks with the total: if the total is 8388608 and no anonymous limit is given,
  // min(16777216, 8388608) yields 8388608. With the bare default, lowering only the total would be
  // refused by the next check.
  s.anon_body_memory_limit = anon_body_memory_limit.value_or(std::min(kDefaultAnonBodyMemoryLimit, s.body_memory_limit));
  // Only an explicit anonymous limit can get here, since the default never exceeds the total.
  // Equal limits pass; 314572800 against the default total of 268435456 is refused.
  if (s.anon_body_memory_limit > s.body_memory_limit) {
    return Err("--anon-body-memory-limit " + std::to_string(s.anon_body_memory_limit) +
               " is more than --body-memory-limit " + std::to_string(s.body_memory_limit) +
               ": bodies without a credential count in the total; give a smaller anonymous limit or a larger total");
  }
  s.body_time_limit_secs = body_time_limit.value_or(kDefaultBodyTimeLimitSecs);
  s.connections_per_address = connections_per_address.value_or(kDefaultConnectionsPerAddress);
  if (has_option(options, "--behind-tls-proxy")) {
    // Asks the local optional, not s.connections_per_address, which already holds the default of
    // 128 by now. An explicit 128 is therefore refused too, while the untouched default is not.
    if (connections_per_address) {
      return Err(std::string("--connections-per-address has no effect with --behind-tls-proxy: every connection "
                             "comes from the proxy; bound the connections per client at the proxy"));
    }
    // Zero stands for no bound per address; bind_and_start hands it to the server's limits and
    // leaves out the connections line when it sees it.
    s.connections_per_address = 0;
  }

  // The pair rules come after the numbers are read, so a distance that does not parse is refused
  // for its own text before a missing graph is mentioned.
  if (auto st = given_together(options, "--reviewer-conflict-graph", "--reviewer-conflict-distance",
                               "--reviewer-conflict-graph and --reviewer-conflict-distance must be given together");
      !st)
    return Err(std::move(st.error()));
  if (auto st = given_together(options, "--newcomer-audit", "--newcomer-adjudications",
                               "--newcomer-audit and --newcomer-adjudications must be given together");
      !st)
    return Err(std::move(st.error()));
  // One direction only: a retention without a lapse is accepted. The test is whether each option
  // was given, not what number it holds.
  if (s.review_lapse_after_secs && !s.review_retention)
    return Err(std::string("--review-lapse-after-secs needs --review-retention"));

  std::optional<std::string> cert = option_value(options, "--tls-cert");
  std::optional<std::string> key = option_value(options, "--tls-key");
  if (cert.has_value() != key.has_value()) return Err(std::string("--tls-cert and --tls-key must be given together"));
  // Testing the certificate alone is enough to dereference both, as the line before has refused a
  // lone key.
  if (cert) {
    auto read_pem = [&](std::string_view option, const std::string& path) -> Result<std::string, std::string> {
      if (Status<std::string> st = check_option_file(option, path, OptionFileUse::Read, fs); !st)
        return Err(std::move(st.error()));
      Result<std::string, IoError> pem = read_file_bytes(path, fs);
      if (!pem) return Err(std::string(option) + " " + path + ": " + pem.error().text());
      // The text is moved into a new Result because the error type differs: the reader fails with
      // an IoError, this lambda with a string that names the option and path.
      return std::move(*pem);
    };
    Result<std::string, std::string> cert_pem = read_pem("--tls-cert", *cert);
    if (!cert_pem) return Err(std::move(cert_pem.error()));
    Result<std::string, std::string> key_pem = read_pem("--tls-key", *key);
    if (!key_pem) return Err(std::move(key_pem.error()));
    // Read as the listener will read them, so that a file it cannot serve
    // is named by its option before anything is made.
    if (Result<http::SslCtxPtr, http::TlsFault> ctx = http::make_tls_server_context({*cert_pem, *key_pem}); !ctx) {
      const std::string what = ctx.error().error.text();
      // The part at fault picks the option to name, so the operator is sent to the right file; a
      // mismatched pair names both paths.
      switch (ctx.error().part) {
        case http::TlsPart::Certificate:
          return Err("--tls-cert " + *cert + ": " + what + "; the file holds the server's PEM certificate, then any "
                     "intermediates");
        case http::TlsPart::PrivateKey:
          return Err("--tls-key " + *key + ": not a private key the node can use (" + what +
                     "); the file holds one PEM private key without a passphrase");
        case http::TlsPart::Pair:
          return Err("--tls-key " + *key + ": not the private key of the certificate in --tls-cert " + *cert + " (" +
                     what + ")");
        case http::TlsPart::Library: return Err("TLS: " + what);
      }
    }
    // Keeps the very bytes the trial context was built from. bind_and_start passes these to the
    // server, so replacing a file on disk after this point does not change what is served.
    s.tls = TlsMaterial{std::move(*cert_pem), std::move(*key_pem)};
  }
  // The audit and its adjudications were already required together, so asking for one covers both.
  if (s.newcomer_audit && !has_option(options, "--keys-file"))
    return Err(std::string("newcomer instrumentation needs --keys-file"));
  // The options that only a keys file gives a meaning to are refused before the port is bound:
  // a node must never start without a protection its operator asked for.
  if (!has_option(options, "--keys-file")) {
    if (Status<std::string> st = check_rules_without_keys_file(options); !st) return Err(std::move(st.error()));
  }
  // Every later rule and every file an option names, before the root, the
  // port or any file is touched.
  if (Status<std::string> st = check_every_rule(options, s.auth.has_value()); !st) return Err(std::move(st.error()));
  // Runs after the rules between options, so a forbidden combination is reported before a problem
  // with a file it names.
  if (Status<std::string> st = check_option_files(options, fs); !st) return Err(std::move(st.error()));
  // Then every value by its kind: the root, the files' lines, the files the
  // node writes against every other, the directory, the program, the names.
  if (Status<std::string> st = check_root_value(s.root); !st) return Err(std::move(st.error()));
  if (Status<std::string> st = check_option_values(options, s.tls.has_value(), fs); !st)
    return Err(std::move(st.error()));
  // Last, every path as the kernel will reach it: each written file against
  // every file the node keeps or runs, and the resolved forms kept from here
  // on, so that what is compared is what is written and handed on.
  Result<SettledPaths, std::string> paths = settle_option_paths(s.root, options);
  if (!paths) return Err(std::move(paths.error()));
  // Root and words are replaced together, from one settling. `options` was made from the earlier
  // words and must not be read past this point.
  s.root = std::move(paths->root);
  s.options = std::move(paths->options);
  const OptionArgs settled(s.options);
  // These fields were first filled from the words as given. Without this second reading they could
  // name a path in its unresolved form while s.options carries the resolved one, and later steps
  // would disagree about the file.
  s.newcomer_audit = option_value(settled, "--newcomer-audit");
  s.newcomer_adjudications = option_value(settled, "--newcomer-adjudications");
  s.review_adjudications = option_value(settled, "--review-adjudications");
  // allocator_line is still empty here; start_after_bind prints it only when something has filled
  // it.
  return s;
}

}  // namespace orvel
