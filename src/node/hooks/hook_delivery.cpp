/*
 * Delivers one landed-ref event to one subscription by running curl, and journals the outcome.
 * deliver_hook_event checks the target first, then builds the payload, arguments, environment and
 * secret line once and reuses them for its attempts. An attempt stages the payload in a file, lets
 * run_curl feed the secret through standard input and collect the output, and takes the HTTP
 * status from that output. Attempts share one payload path, so they must run one after another,
 * with the file in place until curl has ended.
 */
#include "node/hooks/hook_delivery.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/sigpipe_guard.h"
#include "common/spawn_attributes.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "node/hooks/hook_journal.h"

// POSIX leaves declaring environ to the program.
extern char** environ;

namespace orvel {

namespace {

using Json = nlohmann::json;

// A pipe may take fewer bytes than offered, so the rest is offered again until none is left. A
// write of 0 bytes counts as failure, which keeps the loop from spinning.
bool write_whole(int fd, std::string_view bytes, SigpipeGuard& sigpipe) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The guard is told of the broken pipe because the failed write also raised a SIGPIPE for it
      // to deal with.
      if (errno == EPIPE) sigpipe.note_epipe();
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// An interrupted waitpid has not reaped the child, so it is repeated; giving up there would leave
// a zombie.
bool wait_for(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Ends a curl that must not go on (its configuration is incomplete, or its
// output cannot be read) and reaps it.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  (void)wait_for(pid, status);
}

struct CurlRun {
  int exit_code = 0;  // -1 when ended by a signal
  std::string output;
};

// "15 s", or "250 ms" for a limit that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Runs curl with `args`, writes `config` on its standard input and closes it,
// collects its standard output and waits for it. The error is the attempt's.
Result<CurlRun, std::string> run_curl(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env, std::string_view config,
                                      std::chrono::milliseconds time_limit) {
  Result<PipeEnds, IoError> in = make_pipe();
  if (!in) return Err(std::string("could not start curl"));
  // UniqueFd owns all four pipe ends, so the early error returns below close whatever is still
  // open.
  UniqueFd in_read = std::move(in->read_end), in_write = std::move(in->write_end);
  Result<PipeEnds, IoError> out = make_pipe();
  if (!out) return Err(std::string("could not start curl"));
  UniqueFd out_read = std::move(out->read_end), out_write = std::move(out->write_end);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  SpawnAttributes attributes({SIGPIPE});

  // argv and envp only borrow the strings' buffers, so program, args and env must stay unchanged
  // until the spawn returns. The two extra argv slots are for the program name and the closing
  // null.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Err(std::string("could not start curl"));
  // The parent must drop the child's ends. While it held out_write, reading would not reach end of
  // file after curl exits; while it held in_read, writing to a dead curl would not fail with
  // EPIPE.
  in_read.reset();
  out_write.reset();

  bool configured;
  {
    SigpipeGuard sigpipe;
    configured = write_whole(in_write.get(), config, sigpipe);
  }
  // Closing the pipe marks the end of the configuration, which curl reads because of "--config -".
  in_write.reset();
  if (!configured) {
    out_read.reset();
    kill_and_reap(pid);
    return Err(std::string("could not configure curl"));
  }

  // Its output, read to the end: at most kHookCurlOutputBytes of it, and no
  // later than `time_limit` from now. A curl past either bound is not the
  // one request the node asked for; it is stopped.
  CurlRun run;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  char buf[4096];
  for (;;) {
    // The cast drops fractions, so less than a millisecond left counts as expired. That also keeps
    // negative timeouts, which mean waiting without limit, away from poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out_read.reset();
      kill_and_reap(pid);
      return Err("curl did not finish within " + duration_text(time_limit) + " and was stopped");
    }
    pollfd ready{out_read.get(), POLLIN, 0};
    // The 60-second cap keeps the value within int for a long limit; waking early merely starts
    // another round.
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;  // the deadline is looked at again
    if (polled < 0) {
      out_read.reset();
      kill_and_reap(pid);
      return Err(std::string("could not wait for curl"));
    }
    // The returned event flags need no look: a hang-up wakes poll too, and read then gives the
    // remaining bytes or 0 at the end.
    ssize_t n = ::read(out_read.get(), buf, sizeof buf);
    if (n > 0) {
      // Tested before appending, so the stored output never exceeds the bound, while output of
      // exactly that size is accepted.
      if (run.output.size() + static_cast<size_t>(n) > kHookCurlOutputBytes) {
        out_read.reset();
        kill_and_reap(pid);
        return Err("curl wrote more than " + std::to_string(kHookCurlOutputBytes) + " bytes and was stopped");
      }
      run.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out_read.reset();
      kill_and_reap(pid);
      return Err(std::string("could not wait for curl"));
    }
  }
  out_read.reset();
  // Its exit, which follows the end of its output; by the same deadline.
  int status = 0;
  // Curl can close its output before it exits, so a blocking wait could overrun the deadline.
  // Polling starts at 100 microseconds and doubles, 200, 400 and so on, up to 10 milliseconds, so
  // a quick exit is noticed quickly and a slow one costs little CPU.
  for (auto nap = std::chrono::microseconds(100);; nap = std::min(nap * 2, std::chrono::microseconds(10'000))) {
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) break;
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0) return Err(std::string("could not wait for curl"));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_and_reap(pid);
      return Err("curl did not finish within " + duration_text(time_limit) + " and was stopped");
    }
    std::this_thread::sleep_for(nap);
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Writes the payload file whole and sets its mode to 0600.
Status<IoError> stage_payload(FileSystem& fs, const std::string& path, std::string_view payload) {
  Result<FileHandle, IoError> file = fs.open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!file) return Err(std::move(file.error()));
  if (Status<IoError> s = write_all(fs, file->fd(), payload); !s) return s;
  // The mode given to open applies only when the file is created, and the umask can reduce it;
  // fchmod sets it on a file that was already there as well.
  if (Status<IoError> s = fs.fchmod(file->fd(), 0600); !s) return s;
  // The result of close is passed on, since a write error may surface only then.
  return file->close();
}

// The fields common to the refused, delivered and failed records; callers add the reason, or the
// attempt and its result.
Json base_record(const char* kind, const HookEvent& event, const HookSubscription& sub) {
  Json record = Json::object();
  record["entry"] = event.entry;
  record["event"] = kind;
  record["format_version"] = 1;
  record["ref_key"] = event.ref_key;
  record["seq"] = event.seq;
  record["url"] = sub.url;
  return record;
}

// An absent value becomes an explicit null, so the payload has the same keys for every event.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::string hook_payload_text(const HookEvent& event) {
  Json payload = Json::object();
  payload["actor"] = event.actor;
  payload["entry"] = event.entry;
  payload["event"] = "ref-landed";
  payload["format_version"] = 1;
  payload["key_id"] = optional_text(event.key_id);
  payload["new"] = optional_text(event.new_value);
  payload["old"] = optional_text(event.old_value);
  // Splits at the first colon: "demo:refs/heads/main" gives repo "demo" and ref "refs/heads/main",
  // and later colons stay in the ref. A key without a colon is all ref, with a null repo.
  size_t colon = event.ref_key.find(':');
  if (colon == std::string::npos) {
    payload["ref"] = event.ref_key;
    payload["repo"] = nullptr;
  } else {
    payload["ref"] = event.ref_key.substr(colon + 1);
    payload["repo"] = event.ref_key.substr(0, colon);
  }
  payload["ref_key"] = event.ref_key;
  payload["seq"] = event.seq;
  return json_text(payload);
}

// The process id separates processes that share a journal directory. Within one process the name
// is fixed, so two deliveries for the same directory must not overlap.
std::string hook_payload_path(const std::string& journal_path) {
  return parent_directory(journal_path) + "/hook-delivery-" + std::to_string(::getpid()) + ".json";
}

std::vector<std::string> hook_curl_arguments(const HookTarget& target, const std::string& payload_path,
                                             const std::string& url) {
  // The address list must not be empty. Pinning the connection to an address from the checked
  // target matters because curl would otherwise look the host up again and might get a different
  // one. The URL keeps its host name, which curl still uses for the Host header and the
  // certificate check.
  const IpAddress& pinned = target.addresses.front();
  // An IPv6 address needs brackets, or its colons would be taken for the separators of the host
  // and port fields.
  std::string address = pinned.v6 ? "[" + pinned.text() + "]" : pinned.text();
  std::string port = std::to_string(target.port);
  // The response body is discarded and the status is written after a newline, so standard output
  // carries just what parse_curl_status needs. Turning proxies off keeps a proxy from making the
  // connection in place of curl, which would bypass the pinned address.
  std::vector<std::string> args = {
      "-q",  // first, or it is not honoured: no .curlrc
      "--noproxy", "*",
      "-s",
      "-w", "\n%{http_code}",
      "-o", "/dev/null",
      "-X", "POST",
      "--max-redirs", "0",
      "--proto", "=http,https",
      "--max-time", std::to_string(kHookCurlMaxSeconds),
  };
  // curl cannot parse a --resolve entry whose host holds a colon (an IPv6
  // literal) and gives up with exit status 49; such a host is an address
  // already and needs no entry.
  if (target.host.find(':') == std::string::npos) {
    args.insert(args.end(), {"--resolve", target.host + ":" + port + ":" + address});
  }
  args.insert(args.end(), {
      // Any host, any port: connect to the checked address, whatever host
      // text curl's URL parser makes of the URL.
      "--connect-to", "::" + address + ":" + port,
      "-H", "Content-Type: application/json",
      "--config", "-",
      "--data-binary", "@" + payload_path,
      // One URL, taken as written: no [a-b] or {x,y} expanded into many.
      "--globoff",
      "--url", url,
  });
  return args;
}

// Copies only the listed variables, so proxy settings and the node's other variables do not reach
// curl. The "=" in each prefix makes the whole name match: "PATHEXT=x" is not taken for PATH. A
// null environment gives an empty list.
std::vector<std::string> hook_curl_environment(char** environment) {
  static constexpr std::string_view kKept[] = {"PATH=", "SSL_CERT_FILE=", "SSL_CERT_DIR=", "CURL_CA_BUNDLE="};
  std::vector<std::string> out;
  for (char** e = environment; e && *e; ++e) {
    std::string_view entry(*e);
    for (std::string_view prefix : kKept) {
      if (entry.starts_with(prefix)) out.emplace_back(entry);
    }
  }
  return out;
}

// The secret travels in a configuration line on standard input because command-line arguments can
// be seen in process listings. It is inserted without escaping, so it must contain nothing that
// ends or alters a quoted curl value.
std::string hook_secret_config_line(std::string_view secret) {
  std::string line = "header = \"X-Orvel-Hook-Secret: ";
  line.append(secret);
  line.append("\"\n");
  return line;
}

// Reads what follows the last newline, so "\n204" gives 204. White space around the number and one
// leading plus are accepted. The result can be any 16-bit number, not just a real HTTP status:
// "000", which curl prints when it got no response, parses as 0 and the caller counts it as a
// failure.
Result<uint16_t, std::string> parse_curl_status(std::string_view output) {
  size_t lf = output.rfind('\n');
  if (lf == std::string_view::npos) return Err(std::string("curl returned no HTTP status"));
  std::string_view text = output.substr(lf + 1);
  auto invalid = [] { return Err(std::string("curl returned an invalid HTTP status")); };
  // Bytes that are not UTF-8 would decode to U+FFFD, which is no digit.
  if (!utf8_valid(text)) return invalid();
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return invalid();
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps value from overflowing however long the text is: 65535 * 10
    // + 9 still fits in 32 bits. "65536" reaches 6553 * 10 + 6 and is rejected.
    if (value > 65535) return invalid();
  }
  return static_cast<uint16_t>(value);
}

void deliver_hook_event(HookWorker& worker, const HookEvent& event, const HookSubscription& sub) {
  const HookRuntime& rt = worker.runtime;
  // Checked once per delivery, so retries go to the same address. A refusal is journaled without
  // an attempt number and is not retried.
  Result<HookTarget, std::string> target = check_hook_target(sub, *rt.resolver);
  if (!target) {
    Json record = base_record("refused", event, sub);
    record["reason"] = target.error();
    append_hook_journal(worker.journal_path, record, rt);
    return;
  }
  const std::string payload = hook_payload_text(event);
  const std::string payload_path = hook_payload_path(worker.journal_path);
  const std::vector<std::string> args = hook_curl_arguments(*target, payload_path, sub.url);
  const std::vector<std::string> env = hook_curl_environment(environ);
  const std::string config = hook_secret_config_line(sub.secret);

  for (int attempt = 1; attempt <= kHookAttempts; ++attempt) {
    // Both are fresh for each attempt, and just one gets filled: status when curl exited with 0
    // and printed a readable number, error otherwise.
    std::optional<uint16_t> status;
    std::string error;
    // A staging failure uses up an attempt like a curl failure does. The next attempt truncates
    // the file, so leftover bytes cannot mix into its payload.
    if (Status<IoError> staged = stage_payload(*rt.fs, payload_path, payload); !staged) {
      error = "could not stage the payload: " + staged.error().text();
    } else {
      Result<CurlRun, std::string> run = run_curl(rt.curl_program, args, env, config, rt.curl_time_limit);
      if (!run) {
        error = std::move(run.error());
      } else if (run->exit_code != 0) {
        error = "curl exited " + std::to_string(run->exit_code);
      } else if (Result<uint16_t, std::string> s = parse_curl_status(run->output); !s) {
        error = std::move(s.error());
      } else {
        status = *s;
      }
      (void)rt.fs->unlink(payload_path);
    }

    // Redirects are not followed, so a 302 is a failure here and is retried like a 500.
    bool delivered = status && *status >= 200 && *status <= 299;
    Json record = base_record(delivered ? "delivered" : "failed", event, sub);
    record["attempt"] = attempt;
    if (status) {
      record["status"] = *status;
    } else {
      record["error"] = error;
    }
    // Only failed records carry this field; true tells a journal reader that no further attempt
    // follows.
    if (!delivered) record["final"] = attempt == kHookAttempts;
    append_hook_journal(worker.journal_path, record, rt);
    report_dropped_events(worker);
    if (delivered || attempt == kHookAttempts) return;
    // The wait grows with the attempt number, 100 ms after the first failure and 200 ms after the
    // second. The return above means the last attempt is not followed by a pause.
    rt.pauser->pause(std::chrono::milliseconds(100 * attempt));
  }
}

}  // namespace orvel
