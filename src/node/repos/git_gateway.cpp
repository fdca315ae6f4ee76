#include "node/repos/git_gateway.h"

#include "node/repos/push_settle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/file_text.h"
#include "common/utf8.h"
#include "node/http/client_hangup.h"
#include "node/http/percent_decoding.h"
#include "node/http/request_headers.h"
#include "node/http/request_paths.h"
#include "node/repos/pre_receive_hook.h"
#include "node/repos/repo_names.h"
#include "common/repo_name.h"

namespace orvel {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr size_t kPipeChunk = 64 * 1024;

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) { return http::header_name_equals(a, b); }

std::optional<uint16_t> status_word(std::string_view value) {
  size_t end = value.find_first_of(" \t");
  std::string_view word = value.substr(0, end);
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n < 100 || n > 999) return std::nullopt;
  return static_cast<uint16_t>(n);
}

// Whether the repository's pre-receive hook is the node's own, so that a
// push through it reaches the sequencer.
bool carries_node_hook(const std::string& root, std::string_view relative) {
  std::string path = root + "/" + std::string(relative) + "/hooks/pre-receive";
  // A link is never the node's hook, and a longer file is not read to its end.
  Result<std::string, IoError> text =
      read_file_bytes(path, real_file_system(), {.no_follow = true, .max_bytes = pre_receive_hook_script().size()});
  return text && *text == pre_receive_hook_script();
}

http::SendOutcome send_text(http::RequestPtr request, uint16_t status, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.push_back({"Content-Type", std::string(kTextPlain)});
  const uint64_t length = body.size();
  response.body = std::move(body);
  return http::send_response(std::move(request), std::move(response), status, length);
}

// 503 for a request that found no git slot in time; git shows the line as
// the remote's message.
http::SendOutcome send_git_busy(http::RequestPtr request, const GitSlotGate& slots) {
  const std::string seconds = std::to_string((slots.wait_limit().count() + 999) / 1000);
  http::Response response;
  response.status = 503;
  response.headers.push_back({"Content-Type", std::string(kTextPlain)});
  response.headers.push_back({"Retry-After", std::to_string(kGitBusyRetryAfterSecs)});
  response.body = "this node already runs as many clones, fetches and pushes as it runs at once, and none ended "
                  "within " + seconds + " seconds, so this request was not started; nothing was done, retry in a "
                  "few seconds\n";
  const uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), 503, length);
}

// The `service` an info/refs request names, as git itself reads its query.
enum class AdvertisedService { None, UploadPack, ReceivePack };

// A query name or value as git decodes it: '+' is a space, '%' and two hex
// digits a byte. A '%' without two hex digits gives nothing: git would keep
// it as it stands, and no client of its own sends one.
std::optional<std::string> decode_query_text(std::string_view text) {
  std::string plus_as_space(text);
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return http::percent_decode(plus_as_space);
}

// The service of an info/refs query: None without a `service` piece, or
// nothing when the query must be refused (see the header).
std::optional<AdvertisedService> advertised_service(std::string_view query) {
  std::optional<AdvertisedService> named;
  for (size_t start = 0; start < query.size();) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    const size_t eq = piece.find('=');
    std::optional<std::string> name = decode_query_text(piece.substr(0, eq));
    if (!name) return std::nullopt;
    if (*name != "service") continue;
    // git would take the next piece for this one's value.
    if (eq == std::string_view::npos) return std::nullopt;
    std::optional<std::string> value = decode_query_text(piece.substr(eq + 1));
    if (!value) return std::nullopt;
    AdvertisedService service;
    if (*value == "git-upload-pack") {
      service = AdvertisedService::UploadPack;
    } else if (*value == "git-receive-pack") {
      service = AdvertisedService::ReceivePack;
    } else {
      return std::nullopt;
    }
    if (named && *named != service) return std::nullopt;
    named = service;
  }
  return named.value_or(AdvertisedService::None);
}

// The two limits a request body is held to; 0 is none.
struct BodyLimits {
  uint64_t push = 0;   // the caller's per-request quota
  uint64_t fetch = 0;  // kFetchBodyLimit for a fetch-side request, else 0
};

// The refusal of a body of `bytes` bytes, or nothing when it is within both
// limits. `whole` tells whether `bytes` is the body's whole size (declared
// by Content-Length) or what had arrived when a limit was passed.
std::optional<std::string> over_limit_text(const BodyLimits& limits, uint64_t bytes, bool whole) {
  auto amount = [&](uint64_t limit) { return whole ? std::to_string(bytes) : "more than " + std::to_string(limit); };
  if (limits.push != 0 && bytes > limits.push) {
    return "push refused: " + amount(limits.push) + " bytes, and this node's per-user limit is " +
           std::to_string(limits.push) +
           " bytes per request\npush fewer objects at a time, or ask the operator to raise the limit\n";
  }
  if (limits.fetch != 0 && bytes > limits.fetch) {
    return "fetch refused: " + amount(limits.fetch) + " bytes of negotiation, and this node's limit is " +
           std::to_string(limits.fetch) + " bytes per request\n";
  }
  return std::nullopt;
}

// A Content-Length value: decimal digits only.
std::optional<uint64_t> parse_length(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<GitRequest, GitRefusal> classify_git_request(std::string_view method, std::string_view url) {
  const GitRefusal not_git{404, "no such repository"};
  const size_t q = url.find('?');
  const std::string_view path = url.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : url.substr(q + 1);

  // No piece of the path may begin with '.': "..", ".orvel", hidden names.
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start && path[start] == '.') return Err(not_git);
    start = slash + 1;
  }

  std::optional<std::string> repo_path = http::split_git_path(url);
  if (!repo_path || !repo_pieces_are_plain(*repo_path)) return Err(not_git);

  // The tail after "/<repo_path>", leading slashes removed.
  std::string_view tail = path.size() > repo_path->size() + 1 ? path.substr(repo_path->size() + 1) : std::string_view();
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);

  // Only the paths of git http-backend's service table: anything else would
  // let it pick another directory than the one that was checked, or answer
  // nothing useful.
  GitRequest git;
  if (method == "GET" && tail == "info/refs") {
    std::optional<AdvertisedService> service = advertised_service(query);
    if (!service) {
      return Err(GitRefusal{403, "unsupported git service: git asks for service=git-upload-pack or "
                                 "service=git-receive-pack"});
    }
    git.is_push = *service == AdvertisedService::ReceivePack;
    git.query = *service == AdvertisedService::UploadPack    ? "service=git-upload-pack"
                : *service == AdvertisedService::ReceivePack ? "service=git-receive-pack"
                                                             : "";
  } else if (method == "GET" && http::is_git_fetch_file(tail)) {
    git.is_push = false;
  } else if (method == "POST" && tail == "git-upload-pack") {
    git.is_push = false;
  } else if (method == "POST" && tail == "git-receive-pack") {
    git.is_push = true;
  } else {
    return Err(not_git);
  }
  git.repo = strip_git_suffix(*repo_path);
  git.repo_path = std::move(*repo_path);
  git.service = std::string(tail);
  return git;
}

std::optional<size_t> find_cgi_header_end(std::string_view bytes) {
  size_t at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<CgiSplit> split_cgi_output(std::string_view output, bool ended) {
  if (std::optional<size_t> at = find_cgi_header_end(output)) return CgiSplit{*at, *at + 4};
  if (!ended && output.size() < kCgiHeaderLimit) return std::nullopt;
  std::string_view decided = ended ? output : output.substr(0, kCgiHeaderLimit);
  size_t lf = decided.find("\n\n");
  if (lf != std::string_view::npos) return CgiSplit{lf, lf + 2};
  return CgiSplit{0, 0};
}

CgiHead parse_cgi_header_block(std::string_view block) {
  CgiHead head;
  const std::string text = utf8_lossy(block);
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim_ascii(line.substr(0, colon));
    std::string_view value = trim_ascii(line.substr(colon + 1));
    if (ascii_iequals(name, "status")) {
      head.status = 200;
      if (std::optional<uint16_t> s = status_word(value)) head.status = *s;
      continue;
    }
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    if (ascii_iequals(name, "transfer-encoding") || ascii_iequals(name, "connection")) continue;
    head.headers.push_back({std::string(name), std::string(value)});
  }
  return head;
}

http::SendOutcome send_git_error(http::RequestPtr request, std::string_view message, uint16_t status) {
  return send_text(std::move(request), status, std::string(message) + "\n");
}

EnvPairs git_hook_environment(std::string_view listen_scheme, uint16_t port, std::string_view repo_path,
                              std::string_view user, std::string_view internal_token) {
  const std::string base = std::string(listen_scheme) + "://127.0.0.1:" + std::to_string(port);
  return {
      {"ORVEL_API", base + "/api/git-update"},
      {"ORVEL_ABORT", base + "/api/git-abort"},
      {"ORVEL_REPO", std::string(repo_path)},
      {"ORVEL_USER", std::string(user)},
      {"ORVEL_INTERNAL", std::string(internal_token)},
  };
}

Result<http::SendOutcome, IoError> serve_git_http_backend(const std::string& root, http::RequestPtr request,
                                                          const GitRequest& git, const EnvPairs& hook_env,
                                                          uint64_t push_limit, uint64_t fetch_limit,
                                                          const std::function<void()>& after_git) {
  const BodyLimits limits{push_limit, git.is_push ? 0 : fetch_limit};
  // The server has already refused a head whose framing it cannot read; a
  // chunked body has no length until its end.
  const bool chunked = http::header_value(request->headers(), "Transfer-Encoding").has_value();
  std::optional<uint64_t> declared = chunked ? std::nullopt : std::optional<uint64_t>(0);
  if (!chunked) {
    if (std::optional<std::string> length = http::header_value(request->headers(), "Content-Length")) {
      declared = parse_length(*length);
      if (!declared) return send_git_error(std::move(request), "bad Content-Length", 400);
    }
  }
  if (declared) {
    if (std::optional<std::string> refusal = over_limit_text(limits, *declared, true)) {
      return send_text(std::move(request), 413, std::move(*refusal));
    }
  }

  // A client that left while the request waited starts no git.
  // Git's clients never shut only their sending side while they wait for
  // an answer: a hang-up is a client gone.
  if (http::client_hung_up(*request)) {
    return Err(IoError::custom(IoError::Kind::UnexpectedEof, "the client closed the connection"));
  }

  GitCommand command;
  command.args = {"http-backend"};
  command.env = hook_env;
  command.env.insert(command.env.end(), {
      {"GIT_PROJECT_ROOT", root},
      {"GIT_HTTP_EXPORT_ALL", "1"},
      {"PATH_INFO", git.path_info()},
      {"QUERY_STRING", git.query},
      {"REQUEST_METHOD", request->method()},
      {"CONTENT_TYPE", http::header_value(request->headers(), "Content-Type").value_or("")},
      // The length the client declared, which the server holds it to; empty
      // for a chunked body, which git then reads to its end.
      {"CONTENT_LENGTH", declared ? std::to_string(*declared) : std::string()},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
  });
  // git compresses large request bodies (fetch negotiations, above 1 KiB);
  // http-backend inflates them only when told how they are encoded.
  if (std::optional<std::string> encoding = http::header_value(request->headers(), "Content-Encoding")) {
    command.env.push_back({"HTTP_CONTENT_ENCODING", *encoding});
  }
  command.in = ChildStream::Capture;
  command.out = ChildStream::Capture;
  command.err = ChildStream::Discard;

  Result<GitChild, IoError> spawned = spawn_git_child(command);
  if (!spawned) return Err(std::move(spawned.error()));
  GitChild child = std::move(*spawned);
  SigpipeGuard sigpipe;
  child.begin_streamed_input();

  std::string piece(kPipeChunk, '\0');  // the last piece of the body read from the client
  std::string_view unsent;              // its part the child has not taken yet
  uint64_t received = 0;                // body bytes read from the client so far
  std::optional<IoError> body_error;    // the client's body could not be read
  bool over = false;                    // the body went over a limit

  std::string pending;  // output not yet sent: held while the body arrives and the head is undecided, then one piece
  http::BodyWriter* writer = nullptr;
  uint16_t status = 200;
  uint64_t sent = 0;
  std::optional<IoError> client_error;
  bool output_ended = false;
  std::string chunk(kPipeChunk, '\0');

  auto start_answer = [&](bool ended) {
    std::optional<CgiSplit> split = split_cgi_output(pending, ended);
    if (!split) return;
    CgiHead head = parse_cgi_header_block(std::string_view(pending).substr(0, split->block_end));
    head.headers.push_back({"X-Content-Type-Options", std::string(http::kNosniff)});
    status = head.status;
    pending.erase(0, split->body_start);
    Result<http::BodyWriter*, IoError> started = request->respond_streaming(status, std::move(head.headers));
    if (!started) {
      client_error = started.error();
    } else {
      writer = *started;
    }
  };
  auto answered = [&] { return writer != nullptr || client_error.has_value(); };
  // While the body may still be refused, the child's answer waits, as far
  // as the held output stays small.
  auto may_answer = [&] { return child.in_fd() < 0 || pending.size() >= kCgiHeaderLimit; };
  auto pass_on = [&] {
    if (pending.empty() || client_error) {
      pending.clear();
      return;
    }
    if (Status<IoError> w = writer->write(pending); !w) {
      client_error = w.error();
    } else {
      sent += pending.size();
    }
    pending.clear();
  };

  while (child.in_fd() >= 0 || !output_ended) {
    // A child whose output has ended answers nothing more to further input.
    if (output_ended) {
      child.close_in();
      break;
    }
    // The next piece of the body, once the child has taken the last one.
    // Waiting here for the client cannot stall the child: what it writes
    // meanwhile waits in its pipe, and the client sends regardless.
    if (child.in_fd() >= 0 && unsent.empty()) {
      Result<size_t, IoError> r = request->body().read(piece.data(), piece.size());
      if (!r) {
        if (r.error().kind == IoError::Kind::Interrupted) continue;
        body_error = r.error();
        break;
      }
      if (*r == 0) {
        child.close_in();
        continue;
      }
      received += *r;
      if (over_limit_text(limits, received, false)) {
        over = true;
        break;
      }
      unsent = std::string_view(piece.data(), *r);
    }

    // A fetch watches its client the whole time, and a push while its body
    // arrives: git and all it started end as soon as the client is gone,
    // whatever git is doing (computing a pack writes nothing for long). A
    // push received whole is finished, so that git and the log end it in the
    // same state.
    const int hangup = (!git.is_push || child.in_fd() >= 0) ? request->hangup_fd() : -1;
    pollfd fds[3];
    nfds_t n = 0;
    int in_slot = -1, out_slot = -1, hangup_slot = -1;
    if (child.in_fd() >= 0) {
      in_slot = static_cast<int>(n);
      fds[n++] = {child.in_fd(), POLLOUT, 0};
    }
    if (!output_ended) {
      out_slot = static_cast<int>(n);
      fds[n++] = {child.out_fd(), POLLIN, 0};
    }
    if (hangup >= 0) {
      hangup_slot = static_cast<int>(n);
      fds[n++] = {hangup, POLLRDHUP, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      const IoError e = IoError::from_errno(errno);
      if (!answered()) return Err(e);
      client_error = client_error.value_or(e);
      break;
    }
    if (hangup_slot >= 0 && (fds[hangup_slot].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      child.kill();
      client_error = client_error.value_or(
          IoError::custom(IoError::Kind::UnexpectedEof, "the client closed the connection"));
      if (!answered()) body_error = *client_error;
      break;
    }
    // A child that stops reading its input still answers: that is the reply.
    if (in_slot >= 0 && fds[in_slot].revents && !child.push_input(unsent, sigpipe, kPipeChunk)) unsent = {};
    if (out_slot >= 0 && fds[out_slot].revents) {
      ssize_t r = ::read(child.out_fd(), chunk.data(), chunk.size());
      if (r > 0) {
        pending.append(chunk.data(), static_cast<size_t>(r));
      } else if (r == 0) {
        output_ended = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        const IoError e = IoError::from_errno(errno);
        if (!answered()) return Err(e);
        client_error = client_error.value_or(e);
        break;
      }
    }
    if (!answered() && may_answer()) start_answer(false);
    if (answered()) pass_on();
    // A fetch whose client has gone is not worth finishing; a push is, so
    // that git and the log end the push in the same state.
    if (client_error && !git.is_push) {
      child.kill();
      break;
    }
  }

  // A body that went over a limit or could not be read ends git before it
  // has all of it: a push it cut short moves no ref.
  if (over || body_error) child.kill();
  child.close_in();
  child.close_out();
  Result<int, IoError> waited = child.wait();
  // Before the client sees the answer end, so that a push it saw end is settled.
  if (after_git) after_git();
  if (body_error) {
    if (!answered()) return Err(std::move(*body_error));
    client_error = client_error.value_or(*body_error);
  } else if (over) {
    if (!answered()) {
      return send_text(std::move(request), 413, *over_limit_text(limits, received, false));
    }
    // The answer has begun: cut it, so the client cannot take it for whole.
    client_error = client_error.value_or(
        IoError::custom(IoError::Kind::InvalidData, "request body over the limit; the answer was cut"));
  } else if (!answered()) {
    if (!waited) return Err(std::move(waited.error()));
    start_answer(true);
    pass_on();
  }
  if (writer && !client_error) {
    if (Status<IoError> f = writer->finish(); !f) client_error = f.error();
  }
  request.reset();
  if (client_error) return http::SendOutcome::failed(*client_error);
  return http::SendOutcome::written(status, sent);
}

Result<http::SendOutcome, IoError> route_git_gateway(const GitGatewayContext& context, http::RequestPtr request) {
  Result<GitRequest, GitRefusal> git = classify_git_request(request->method(), request->target());
  if (!git) return send_git_error(std::move(request), git.error().message, git.error().status);
  if (context.grants) {
    Status<GrantRefusal> allowed =
        require_grant(*context.grants, context.user, GrantTarget::repository(git->repo),
                      git->is_push ? GrantLevel::Propose : GrantLevel::Read);
    if (!allowed) return send_git_error(std::move(request), allowed.error().message, allowed.error().status);
  }
  if (!repository_on_disk(context.root, git->repo_path)) {
    return send_git_error(std::move(request), "no such repository", 404);
  }
  EnvPairs hook_env;
  if (context.platform_on) {
    // A push on a platform node must reach the sequencer through the node's
    // own hook; a repository that does not carry it yet (made on disk while
    // the node runs) is adopted at the next start.
    if (git->is_push && !carries_node_hook(context.root, git->repo_path)) {
      return send_git_error(std::move(request),
                            "this repository is not set up for pushes through this node yet; the node adopts it "
                            "at its next start",
                            503);
    }
    hook_env = git_hook_environment(context.listen_scheme, context.port, git->repo_path, context.user,
                                    context.internal_token);
  }
  // Held until git has ended and its answer is done.
  GitSlotGate::Permit slot;
  if (context.slots) {
    slot = context.slots->enter(request->queued_at(), context.claimant);
    if (!slot) return send_git_busy(std::move(request), *context.slots);
  }
  const bool receive_pack = git->service == "git-receive-pack";
  if (hook_env.empty() || !receive_pack || !context.settle_push) {
    Result<http::SendOutcome, IoError> served =
        serve_git_http_backend(context.root, std::move(request), *git, hook_env, context.push_limit,
                               context.fetch_limit);
    if (receive_pack && context.after_push) context.after_push(git->repo_path);
    return served;
  }
  // A push: whatever git did, the log ends up holding only what git applied.
  const std::string push = make_push_id();
  hook_env.push_back({"ORVEL_PUSH", push});
  if (context.begin_push) context.begin_push(push);
  bool settled = false;
  Result<http::SendOutcome, IoError> served =
      serve_git_http_backend(context.root, std::move(request), *git, hook_env, context.push_limit, context.fetch_limit,
                             [&] {
                               context.settle_push(push);
                               settled = true;
                             });
  // An answer that failed before git ended still settles the push.
  if (!settled) context.settle_push(push);
  if (context.after_push) context.after_push(git->repo_path);
  return served;
}

}  // namespace orvel
