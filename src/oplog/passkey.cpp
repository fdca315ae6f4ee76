#include "oplog/passkey.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include <sodium.h>

#include "common/json_reader.h"
#include "common/sigpipe_guard.h"
#include "common/spawn_attributes.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "oplog/sodium_init.h"

extern char** environ;

namespace orvel {

namespace {

constexpr std::string_view kWebauthnGet = "webauthn.get";
// How many names a check tries before it gives up on making a work directory.
constexpr int kWorkDirAttempts = 64;

// Sequence numbers of work directories; one atomic increment per attempt.
std::atomic<uint64_t> g_work_dirs_taken{0};

// ---- Child processes ----------------------------------------------------------

struct ChildOutcome {
  bool exited_zero = false;
  std::string output;  // standard output (and standard error when merged)
};

enum class ChildErr { Inherit, MergeIntoOutput };

// Runs `argv` (argv[0] found through PATH) with explicit arguments and no
// shell. With `input` its standard input is a pipe that receives the bytes and
// is then closed; without, it reads /dev/null. Its standard output is
// collected; its standard error is the node's own or goes with the output.
// The child starts with SIGPIPE at its default action and no blocked signals.
Result<ChildOutcome, IoError> run_child(const std::vector<std::string>& argv, std::optional<std::string_view> input,
                                        ChildErr err_mode) {
  Result<PipeEnds, IoError> out = make_pipe();
  if (!out) return Err(std::move(out.error()));
  UniqueFd stdin_source;  // the child's end of its input
  UniqueFd input_sink;    // our end of the child's input pipe
  if (input) {
    Result<PipeEnds, IoError> in = make_pipe();
    if (!in) return Err(std::move(in.error()));
    stdin_source = std::move(in->read_end);
    input_sink = std::move(in->write_end);
  } else {
    stdin_source = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!stdin_source) return Err(IoError::from_errno(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_source.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out->write_end.get(), 1);
  if (err_mode == ChildErr::MergeIntoOutput) posix_spawn_file_actions_adddup2(&actions, out->write_end.get(), 2);
  SpawnAttributes attributes({SIGPIPE});

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, attributes.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Err(IoError::from_errno(rc));
  stdin_source.reset();
  out->write_end.reset();

  // Feed the input and drain the output together, so neither side can stall
  // on a full pipe.
  std::optional<IoError> failure;
  ChildOutcome outcome;
  {
    SigpipeGuard sigpipe_block;
    size_t written = 0;
    std::string_view data = input.value_or(std::string_view{});
    if (input_sink && data.empty()) input_sink.reset();
    UniqueFd& output = out->read_end;
    while (output || input_sink) {
      pollfd fds[2];
      nfds_t n = 0;
      int out_slot = -1, in_slot = -1;
      if (output) {
        out_slot = static_cast<int>(n);
        fds[n++] = pollfd{output.get(), POLLIN, 0};
      }
      if (input_sink) {
        in_slot = static_cast<int>(n);
        fds[n++] = pollfd{input_sink.get(), POLLOUT, 0};
      }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        failure = IoError::from_errno(errno);
        break;
      }
      if (in_slot >= 0 && fds[in_slot].revents) {
        ssize_t w = ::write(input_sink.get(), data.data() + written, data.size() - written);
        if (w < 0 && errno != EINTR && errno != EAGAIN) {
          if (errno == EPIPE) sigpipe_block.note_epipe();
          if (!failure) failure = IoError::from_errno(errno);
          input_sink.reset();
        } else if (w == 0) {
          if (!failure) failure = IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer");
          input_sink.reset();
        } else if (w > 0) {
          written += static_cast<size_t>(w);
          if (written == data.size()) input_sink.reset();
        }
      }
      if (out_slot >= 0 && fds[out_slot].revents) {
        char buf[4096];
        ssize_t r = ::read(output.get(), buf, sizeof buf);
        if (r > 0) {
          outcome.output.append(buf, static_cast<size_t>(r));
        } else if (r == 0) {
          output.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
          if (!failure) failure = IoError::from_errno(errno);
          output.reset();
        }
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(IoError::from_errno(errno));
  }
  if (failure) return Err(std::move(*failure));
  outcome.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

// ---- The work directory ------------------------------------------------------

std::filesystem::path temp_root() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

// A work directory this check made; removed with its contents on destruction.
class WorkDir {
 public:
  WorkDir(std::filesystem::path path, UniqueFd dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  WorkDir(WorkDir&&) = default;
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() {
    if (path_.empty()) return;
    dir_.reset();
    // Removes links as links; nothing in the directory is followed.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return dir_.get(); }

 private:
  std::filesystem::path path_;
  UniqueFd dir_;
};

// Makes a fresh, private work directory. A name that exists already, whatever
// it is, is left alone and the next sequence number is tried.
Result<WorkDir, IoError> make_work_dir() {
  std::filesystem::path root = temp_root();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return Err(IoError::from_errno(ec.value()));
  for (int attempt = 0; attempt < kWorkDirAttempts; ++attempt) {
    std::filesystem::path path = es256_work_dir(g_work_dirs_taken.fetch_add(1, std::memory_order_relaxed));
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Err(IoError::from_errno(errno));
    }
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      IoError failure = IoError::from_errno(errno);
      ::rmdir(path.c_str());
      return Err(std::move(failure));
    }
    return WorkDir(std::move(path), std::move(dir));
  }
  return Err(IoError::from_errno(EEXIST));
}

// Creates `name` inside the work directory, refusing an existing file or a
// link, and writes all of `bytes`.
Status<IoError> write_new_file(const WorkDir& dir, const char* name, std::string_view bytes) {
  UniqueFd fd(::openat(dir.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Err(IoError::from_errno(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::from_errno(errno));
    }
    if (w == 0) return Err(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(w);
  }
  return Ok{};
}

// ---- Client data -------------------------------------------------------------

struct ClientData {
  std::optional<std::string> type;       // set when the member is a string
  std::optional<std::string> challenge;  // set when the member is a string
  std::optional<std::string> origin;     // set when the member is a string
};

// Reads the client data as one JSON object followed by nothing but JSON white
// space. `type`, `challenge` and `origin` each appear at most once: a second
// one fails the read, since two readers of the same text could take different
// ones. JSON text is UTF-8 throughout, the members skipped unread included.
std::optional<ClientData> read_client_data(std::string_view text) {
  if (!utf8_valid(text)) return std::nullopt;
  json::Reader r(text);
  std::optional<uint8_t> peek = r.peek_token();
  if (!peek || *peek != '{') return std::nullopt;
  if (!r.enter()) return std::nullopt;
  ClientData data;
  bool seen[3] = {false, false, false};
  bool first = true;
  bool failed = false;
  while (true) {
    Result<bool, json::Error> more = r.has_next_key(first);
    if (!more) {
      failed = true;
      break;
    }
    if (!*more) break;
    Result<std::string_view, json::Error> key = r.parse_string();
    if (!key) {
      failed = true;
      break;
    }
    std::optional<std::string>* const slots[3] = {&data.type, &data.challenge, &data.origin};
    constexpr std::string_view kNames[3] = {"type", "challenge", "origin"};
    std::optional<std::string>* slot = nullptr;
    for (size_t m = 0; m < 3; ++m) {
      if (*key != kNames[m]) continue;
      if (seen[m]) failed = true;
      seen[m] = true;
      slot = slots[m];
    }
    if (failed) break;
    if (!r.object_colon()) {
      failed = true;
      break;
    }
    if (slot) {
      peek = r.peek_token();
      if (peek && *peek == '"') {
        Result<std::string_view, json::Error> value = r.parse_string();
        if (!value) {
          failed = true;
          break;
        }
        *slot = std::string(*value);
        continue;
      }
      slot->reset();
    }
    if (!r.skip_value()) {
      failed = true;
      break;
    }
  }
  r.leave();
  if (failed || !r.end_object() || !r.end()) return std::nullopt;
  return data;
}

// SHA-256 through libsodium, for the relying-party id.
std::string sha256_bytes(std::string_view data) {
  ensure_sodium_initialized();
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// What an assertion made for someone else is refused with: `what` names the
// part and both values (the whole text is quoted where it is shown).
SignatureError foreign(std::string_view what, std::string_view found, std::string_view expected) {
  std::string text(what);
  text += " is `";
  text += found;
  text += "`, not this node's `";
  text += expected;
  text += "`";
  return SignatureError::foreign_assertion(std::move(text));
}

}  // namespace

// ---- Public operations -------------------------------------------------------

std::string expected_challenge(const ContentHash& digest) { return base64url_encode(digest_text(digest)); }

std::optional<RelyingParty> relying_party_of(std::string_view scheme, std::string_view host) {
  std::optional<WebOrigin> origin = web_origin(scheme, host);
  if (!origin) return std::nullopt;
  return RelyingParty{std::move(origin->origin), std::move(origin->host)};
}

SignatureError openssl_failure(const IoError& error) { return SignatureError::verifier(error.text()); }

std::filesystem::path es256_work_dir(uint64_t n) {
  return temp_root() / ("orvel-es256-" + std::to_string(::getpid()) + "-" + std::to_string(n));
}

uint64_t es256_work_dirs_taken() { return g_work_dirs_taken.load(std::memory_order_relaxed); }

Result<std::string, SignatureError> sha256_with_openssl(std::string_view data) {
  Result<ChildOutcome, IoError> run = run_child({"openssl", "dgst", "-sha256", "-binary"}, data, ChildErr::Inherit);
  if (!run) return Err(openssl_failure(run.error()));
  if (!run->exited_zero || run->output.size() != 32) return Err(SignatureError::verifier("openssl dgst failed"));
  return std::move(run->output);
}

Status<SignatureError> verify_es256_with_openssl(std::string_view public_key, std::string_view message,
                                                 std::string_view signature) {
  Result<WorkDir, IoError> made = make_work_dir();
  if (!made) return Err(openssl_failure(made.error()));
  const WorkDir& dir = *made;
  if (Status<IoError> s = write_new_file(dir, "key.der", public_key); !s) return Err(openssl_failure(s.error()));
  if (Status<IoError> s = write_new_file(dir, "message.bin", message); !s) return Err(openssl_failure(s.error()));
  if (Status<IoError> s = write_new_file(dir, "signature.der", signature); !s)
    return Err(openssl_failure(s.error()));

  const std::string key_der = (dir.path() / "key.der").string();
  const std::string key_pem = (dir.path() / "key.pem").string();
  const std::string message_bin = (dir.path() / "message.bin").string();
  const std::string signature_der = (dir.path() / "signature.der").string();

  Result<ChildOutcome, IoError> pkey = run_child(
      {"openssl", "pkey", "-pubin", "-inform", "DER", "-in", key_der, "-out", key_pem}, std::nullopt,
      ChildErr::MergeIntoOutput);
  if (!pkey) return Err(openssl_failure(pkey.error()));
  if (!pkey->exited_zero) return Err(SignatureError::bad_signature());

  Result<ChildOutcome, IoError> verify = run_child(
      {"openssl", "dgst", "-sha256", "-verify", key_pem, "-signature", signature_der, message_bin}, std::nullopt,
      ChildErr::MergeIntoOutput);
  if (!verify) return Err(openssl_failure(verify.error()));
  if (!verify->exited_zero) return Err(SignatureError::bad_signature());
  return Ok{};
}

Status<SignatureError> check_passkey_assertion(std::string_view public_key, const ContentHash& digest,
                                               const Witness& witness, const RelyingParty* party) {
  if (!witness.scheme) return Err(SignatureError::unsupported_scheme(1));
  if (*witness.scheme != kPasskeyScheme) return Err(SignatureError::unsupported_scheme(*witness.scheme));
  if (!witness.authenticator_data || !witness.client_data_json) return Err(SignatureError::bad_signature());

  std::optional<ClientData> client = read_client_data(*witness.client_data_json);
  if (!client) return Err(SignatureError::bad_signature());
  if (!client->type || *client->type != kWebauthnGet) return Err(SignatureError::bad_signature());
  if (!client->challenge) return Err(SignatureError::bad_signature());

  if (!party) {
    return Err(SignatureError::foreign_assertion(
        "the request did not name this node's address (no Host), so no origin can be checked"));
  }
  if (client->origin != party->origin) {
    return Err(foreign("the client data's origin", client->origin.value_or("(none)"), party->origin));
  }
  const std::string& authenticator = *witness.authenticator_data;
  if (authenticator.size() < kAuthenticatorDataMin) {
    return Err(SignatureError::foreign_assertion("the authenticator data is " + std::to_string(authenticator.size()) +
                                                 " bytes, fewer than the 37 of its fixed part"));
  }
  if (authenticator.compare(0, crypto_hash_sha256_BYTES, sha256_bytes(party->id)) != 0) {
    return Err(SignatureError::foreign_assertion("the authenticator data's relying-party hash is not that of `" +
                                                 party->id + "`, this node's relying-party id"));
  }
  if ((static_cast<uint8_t>(authenticator[32]) & kUserPresentFlag) == 0) {
    return Err(SignatureError::foreign_assertion(
        "the authenticator data's flags do not say the user was present (bit 0 of byte 32 is clear)"));
  }
  if (*client->challenge != expected_challenge(digest)) return Err(SignatureError::challenge_mismatch());

  Result<std::string, SignatureError> client_hash = sha256_with_openssl(*witness.client_data_json);
  if (!client_hash) return Err(std::move(client_hash.error()));
  std::string message;
  message.reserve(witness.authenticator_data->size() + client_hash->size());
  message += *witness.authenticator_data;
  message += *client_hash;
  return verify_es256_with_openssl(public_key, message, witness.signature);
}

}  // namespace orvel
