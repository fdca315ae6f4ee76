/*
 * Sorts the words of the command line into an offline mode with its paths or a root, a port and
 * the remaining options, and holds the usage text. The offline modes live in one table that both
 * the parser and the usage lookup walk. A first word that names no offline mode is not an error
 * there but an empty result, which leaves the same words free to be read as serving arguments.
 * Nothing here opens a file or interprets an option's value; the functions keep no state and
 * report refusals as text.
 */
#include "node/startup/command_line.h"

#include <string_view>

#include "node/startup/unsigned_decimal.h"

namespace orvel {

namespace {

// One row for each offline mode. The parser checks the words against the name and the count, and
// gives the usage text back as the error when the count is wrong, so the three must agree within a
// row.
struct OfflineModeSpec {
  std::string_view name;
  OfflineCommand::Mode mode;
  size_t argument_count;  // the mode's name included
  std::string_view usage;
};

// Each count is the mode's name plus its paths: `--export <repo-root> <export-dir>` is 3 and
// `--verify-log <op-log>` is 2. A new row is picked up by both the parser and offline_mode_usage,
// but the summary at the end of the file spells the modes out again and has to be extended by
// hand.
constexpr OfflineModeSpec kOfflineModes[] = {
    {"--export", OfflineCommand::Mode::Export, 3, "usage: orvel-node --export <repo-root> <export-dir>"},
    {"--import", OfflineCommand::Mode::Import, 3, "usage: orvel-node --import <export-dir> <repo-root>"},
    {"--verify-export", OfflineCommand::Mode::VerifyExport, 2, "usage: orvel-node --verify-export <export-dir>"},
    {"--verify-log", OfflineCommand::Mode::VerifyLog, 2, "usage: orvel-node --verify-log <op-log>"},
};

}  // namespace

// Three outcomes: a command when the first word names a mode and the count fits, an error when the
// count does not fit, and an empty success when there are no words or the first one names no mode.
// Only the first word is compared, so a mode's name further along is not recognised here.
Result<std::optional<OfflineCommand>, std::string> parse_offline_command(const std::vector<std::string>& args) {
  if (args.empty()) return std::optional<OfflineCommand>();
  for (const OfflineModeSpec& spec : kOfflineModes) {
    if (args[0] != spec.name) continue;
    // The count must match exactly, so extra words are refused as well as missing ones: `--import
    // a` has 2 words and `--import a b c` has 4, and neither equals 3.
    if (args.size() != spec.argument_count) {
      // A bare `--verify-log` gets a message of its own; with too many words, as in `--verify-log
      // a b`, it falls through to the usage line like the other modes.
      if (spec.mode == OfflineCommand::Mode::VerifyLog && args.size() == 1)
        return Err(std::string("--verify-log needs an op-log path"));
      return Err(std::string(spec.usage));
    }
    // The words after the name are copied in the order given and their meaning depends on the
    // mode: for `--export r d` they are {r, d}, root first, while `--import d r` has the export
    // directory first.
    return std::optional<OfflineCommand>(OfflineCommand{spec.mode, {args.begin() + 1, args.end()}});
  }
  return std::optional<OfflineCommand>();
}

// The view returned points at a string literal in the table, so it stays valid for the whole run.
// A name that is in no row gives nothing.
std::optional<std::string_view> offline_mode_usage(std::string_view name) {
  for (const OfflineModeSpec& spec : kOfflineModes) {
    if (spec.name == name) return spec.usage;
  }
  return std::nullopt;
}

namespace {

// A port as written on the command line: one or more decimal digits, at most
// 65535. The "+" the option numbers allow is not a port's spelling.
std::optional<uint16_t> parse_port(std::string_view text) {
  // The sign has to be turned away here because the shared number parser accepts it: `+80` would
  // otherwise pass as 80.
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::optional<uint64_t> port = parse_unsigned_decimal(text, 65535);
  if (!port) return std::nullopt;
  // The bound of 65535 given to the parser is the largest uint16_t, so the cast loses nothing.
  return static_cast<uint16_t>(*port);
}

}  // namespace

// Reads by position: word 0 is the root, word 1 the port, and everything from word 2 on is handed
// over unread as options. An option can therefore follow only when both places are filled. Parts
// that are not given keep the values ServingArgs starts with.
Result<ServingArgs, std::string> parse_serving_args(const std::vector<std::string>& args) {
  // A word beginning with "-" in the root's place is an option written too
  // early or mistyped (`orvel-node -p 23456` would otherwise serve a directory
  // named "-p"); in the port's place, "--" begins an option and any other word
  // that is no number ("-p", "-1") is refused as no port below.
  for (size_t i = 0; i < args.size() && i < 2; ++i) {
    // The prefix differs by place. `-p` as word 0 is refused here, and so is `--bind` as word 1,
    // but `-1` as word 1 passes this test and is refused by parse_port with the message about the
    // number range. The hint about `./` is added only for a single dash in the root's place.
    if (std::string_view(args[i]).starts_with(i == 0 ? "-" : "--"))
      return Err("`" + args[i] +
                 "` is not a repository root or a port; options come after them: orvel-node [root] [port] [options]" +
                 (i == 0 && !args[i].starts_with("--") ? " (a root whose name begins with `-` is written ./" + args[i] + ")"
                                                       : std::string()));
  }
  ServingArgs out;
  if (!args.empty()) out.root = args[0];
  if (args.size() >= 2) {
    std::optional<uint16_t> port = parse_port(args[1]);
    if (!port) {
      // An empty word, such as an unset shell variable in quotes, is named in words because a pair
      // of backticks with nothing between them would tell the reader little.
      const std::string what = args[1].empty() ? std::string("the port argument is empty")
                                               : "`" + args[1] + "` is not a port";
      return Err(what + ": give a number from 0 to 65535 (0 lets the system choose)");
    }
    out.port = *port;
  }
  // The size test also keeps `begin() + 2` inside the vector when fewer than two words were given.
  // For `repos 8417 --bind ::1` the options become {`--bind`, `::1`}.
  if (args.size() > 2) out.options.assign(args.begin() + 2, args.end());
  return out;
}

// Looks at every word, whatever its place, so `repos 80 -h` counts and so does a `-h` standing
// where an option's value would. It has to be asked before the two parsers' refusals are acted on:
// parse_serving_args turns away `--help` or `-h` as the first word, and `--export --help` fails
// the count of its mode.
bool asks_for_usage(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

// The text is a constant with static storage, so the view may be kept and printed at any time. The
// defaults and limits in it are typed in as words, not taken from the constants that apply them,
// so a changed default must be changed here too.
std::string_view usage_summary() {
  static constexpr std::string_view kUsage =
      "usage: orvel-node [root] [port] [options]\n"
      "  root                              repository root (default ./repos)\n"
      "  port                              listening port (default 8417; 0: the system chooses)\n"
      "       orvel-node --export <repo-root> <export-dir>\n"
      "       orvel-node --import <export-dir> <repo-root>\n"
      "       orvel-node --verify-export <export-dir>\n"
      "       orvel-node --verify-log <op-log>\n"
      "       orvel-node --help | -h\n"
      "\n"
      "Options come after the root and the port; a value option takes the next argument. Every argument is\n"
      "checked: an unknown option, a repeated one (only --create repeats) or one with no effect without the\n"
      "options it needs stops the start. Every value is checked by what it is before anything is created: a\n"
      "<file> the node reads exists and every line of it reads; a <file> it writes is no other option's file;\n"
      "a <dir> is a directory (or missing, made when needed); a <program> is an absolute path it can run.\n"
      "\n"
      "Listening:\n"
      "  --bind <address>                  numeric listen address (default 127.0.0.1; others, or a host name, need TLS)\n"
      "  --tls-cert <pem>                  TLS certificate (with --tls-key)\n"
      "  --tls-key <pem>                   TLS private key (with --tls-cert)\n"
      "  --behind-tls-proxy                a TLS proxy in front: https URLs and cookies, forwarded client address\n"
      "\n"
      "Credentials and access:\n"
      "  --auth-file <file>                user:token lines; without it every request is anon\n"
      "  --acl-file <file>                 grants per user and repository (needs --auth-file)\n"
      "  --accounts-file <file>            accounts, invites and tokens (needs --auth-file, --acl-file)\n"
      "  --passkeys                        passkey enrolment and browser signing (needs --accounts-file)\n"
      "  --invite-binds-keys               a redeemed invite may bind one actor key (needs --accounts-file, --keys-file)\n"
      "  --ssh-authorized-keys <file>      authorized_keys file to generate for sshd (needs --ssh-handoff)\n"
      "  --ssh-shim <program>              forced command in those lines, an absolute path (default orvel-ssh beside\n"
      "                                    this program)\n"
      "  --ssh-handoff <file>              handoff file for git over ssh\n"
      "\n"
      "Signed op log and platform API:\n"
      "  --keys-file <file>                trusted keys; enables the op log and the platform API\n"
      "  --require-scope                   signed ops must be scoped to this node\n"
      "  --api-body-limit <bytes>          bytes per API request body (default 1048576, at most 67108864)\n"
      "  --batch-limit <ops>               operations per submit-batch (default 256; needs --keys-file)\n"
      "  --push-ref-limit <refs>           ref updates in one git push (default 10000; needs --keys-file)\n"
      "  --repo-ref-limit <refs>           refs one repository may hold, proposals included (default 10000;\n"
      "                                    needs --keys-file)\n"
      "  --account-proposal-limit <refs>   proposals (refs/for/...) one account may hold in one repository\n"
      "                                    (default 1000; needs --keys-file)\n"
      "  --ref-state-limit <bytes>         log-line bytes of the attestation of every ref (default 201326592, at\n"
      "                                    most 267386880; needs --keys-file)\n"
      "  --journal <file>                  lag journal of the sequencer (needs --keys-file)\n"
      "  --hooks-file <file>               webhook subscriptions (needs --keys-file)\n"
      "\n"
      "Reviews and protected refs (each needs --keys-file):\n"
      "  --protected-refs <file>           protected refs: owner/name.git:refs/... lines, a final * a prefix\n"
      "  --require-review                  protected refs need approval to land (needs --protected-refs)\n"
      "  --reviewers-file <file>           reviewer pool for assignment\n"
      "  --require-assignment              self-named reviewers refused\n"
      "  --reviewer-conflict-graph <file>  conflict graph (with --reviewer-conflict-distance)\n"
      "  --reviewer-conflict-distance <n>  graph distance (with --reviewer-conflict-graph)\n"
      "  --review-retention <n>            live reviews kept\n"
      "  --review-lapse-after-secs <n>     seconds before an incomplete review lapses\n"
      "  --newcomer-audit <file>           newcomer audit (with --newcomer-adjudications)\n"
      "  --newcomer-adjudications <file>   newcomer adjudications (with --newcomer-audit)\n"
      "  --review-adjudications <file>     review adjudications\n"
      "\n"
      "Merge queue (needs --keys-file):\n"
      "  --ci-command <file>               CI command file (with --queue-tree)\n"
      "  --queue-tree <dir>                directory for queue worktrees (with --ci-command)\n"
      "  --queue-checkout-bytes <bytes>    disk one proposal's checkout may take (default 1073741824; needs\n"
      "                                    --ci-command)\n"
      "  --queue-job-uids <first-last>     uids kept for CI jobs, one per job at once (root only; default:\n"
      "                                    nobody, one job at a time)\n"
      "\n"
      "Repositories and browser:\n"
      "  --create <owner/name.git>         create the repository at start (repeatable)\n"
      "  --site-repo <owner/name>          present this repository (no .git) and no repository index\n"
      "  --read-only-browser               no authorship from the browser (needs --keys-file)\n"
      "  --page-git-limit <n>              pages and searches reading git at once (default 2 per usable core)\n"
      "  --git-write-stall-secs <n>        seconds of waiting over which a git client must move 4 KiB/s, or\n"
      "                                    lose its git (default 10)\n"
      "\n"
      "Limits, quotas and logs:\n"
      "  --rate-limit-api <n>              API requests per minute per user (needs --auth-file)\n"
      "  --rate-limit-git <n>              git requests per minute per user (needs --auth-file)\n"
      "  --quota-push-bytes <bytes>        bytes in one git request per user (needs --auth-file)\n"
      "  --last-commit-cache-bytes <bytes> pages' cache of each directory's last commits (default 67108864)\n"
      "  --quota-workspaces <n>            workspaces held per user (needs --auth-file, --keys-file)\n"
      "  --request-log <file>              one JSON line per request (needs --auth-file)\n"
      "  --request-log-max-bytes <bytes>   request log rotation size (default 33554432; needs --request-log)\n"
      "  --ready-min-free-bytes <bytes>    free bytes /readyz requires (default 1073741824)\n"
      "  --body-memory-limit <bytes>       request bodies held in memory at once (default 268435456)\n"
      "  --anon-body-memory-limit <bytes>  of those, bodies without a credential (default 16777216)\n"
      "  --body-time-limit <secs>          time to send a request body the node holds (default 60)\n"
      "  --connections-per-address <n>     open connections of one client address (default 128, at most 512;\n"
      "                                    off with --behind-tls-proxy)\n";
  return kUsage;
}

}  // namespace orvel
