// The git smart-HTTP gateway: clone, fetch and push through `git http-backend`,
// run once per request as a CGI child.
//
// Every request the router hands here is classified first, with or without
// an ACL, and that one parse decides everything after it: the repository the
// grant check names, the repository directory that must exist under the
// root, the PATH_INFO and QUERY_STRING the child sees and the ORVEL_REPO the
// pre-receive hook reports. A request that is not one of git's own (below)
// is answered 404 "no such repository" and no child starts.
//
//   GET  /team/site.git/info/refs?service=git-upload-pack   fetch  (read)
//   GET  /team/site.git/info/refs?service=git-receive-pack  push   (propose)
//   GET  /team/site.git/info/refs                           fetch  (dumb HTTP)
//   POST /team/site.git/git-upload-pack                     fetch
//   POST /team/site.git/git-receive-pack                    push
//   GET  /team/site.git/HEAD, /team/site.git/objects/info/packs,
//        /team/site.git/objects/ab/<38 hex>, .../objects/pack/pack-<hex>.pack|.idx   fetch (dumb HTTP)
//   repo "team/site" for the grant check, "team/site.git" for ORVEL_REPO,
//   PATH_INFO "/team/site.git/<service>"
//
// The advertisement's `service` is read the way git reads it: each query
// piece's name and value percent-decoded, '+' as a space, so
// "service=git%2dreceive-pack" is a push. A `service` that names neither
// service, a `service` piece without '=', two that disagree or a piece that
// does not decode is answered 403 "unsupported git service". The child is
// then given a QUERY_STRING rebuilt from the classification
// ("service=git-upload-pack", "service=git-receive-pack" or empty; empty for
// every other request, whose query git does not read), so no spelling can
// make git serve another service than the one whose grant was checked.
//
// No path piece and no repository piece may begin with '.', so "..", the
// node's own ".orvel" and every hidden directory are never served. The
// service tail must be exactly one of the forms git http-backend serves, so
// the directory it serves is always the repository that was checked.
//
// Bodies stream both ways. The request body goes to the child as it arrives,
// one 64 KiB piece at a time, and is counted on the way: against the
// caller's push limit (every request of a caller under quota) and, for
// every fetch-side request, against kFetchBodyLimit. A body whose
// Content-Length is over a limit is refused before git starts; a chunked
// body that goes over one ends git at once (before it has the end of a
// pack, so a push moves no ref) and is answered 413, or has its answer cut
// when that had already begun. While the body is still arriving the child's
// output is held (up to 64 KiB) rather than answered, so a refusal can
// still be a clean 413; after that its header block (status and headers)
// becomes the reply's head and the rest is written through a streamed body.
// So a request holds at most a few 64 KiB pieces in memory, whatever the
// size of the body or the clone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"
#include "node/access/grant_table.h"
#include "node/access/repository_on_disk.h"
#include "node/http/http_request.h"
#include "node/http/response_senders.h"
#include "node/repos/git_child.h"
#include "node/repos/git_slot_gate.h"

namespace orvel {

// The largest request body a fetch-side request may send (a git-upload-pack
// negotiation; git's own negotiations stay far below it), counted in bytes
// as received, so a gzip body counts compressed. Past it: 413.
inline constexpr uint64_t kFetchBodyLimit = 32ull * 1024 * 1024;

struct GitRequest {
  std::string repo;       // grant name: "team/site"
  std::string repo_path;  // directory under the root, ".git" kept: "team/site.git" (ORVEL_REPO)
  std::string service;    // the tail after the repository: "info/refs", "git-receive-pack", ...
  std::string query;      // the QUERY_STRING the child gets, rebuilt from the classification (above)
  bool is_push = false;   // receive-pack (its advertisement included)

  // "/" repo_path "/" service: what git http-backend is given as PATH_INFO.
  std::string path_info() const { return "/" + repo_path + "/" + service; }
};

// Why a request is not served as git, as the client is told.
struct GitRefusal {
  uint16_t status = 404;
  std::string message;  // one line, no "\n"
};

// The classification of a request (see above), or its refusal: 404 "no such
// repository" when it is not a git request, 403 for an advertisement whose
// `service` is not one of git's two. `method` is the method's text, `url`
// the raw request target.
Result<GitRequest, GitRefusal> classify_git_request(std::string_view method, std::string_view url);

// Offset of the first "\r\n\r\n", or nothing.
std::optional<size_t> find_cgi_header_end(std::string_view bytes);

// The reply head a CGI header block asks for. Lines end at "\n" (a trailing
// "\r" removed); a line without ':' is ignored; "Status" (any case) sets the
// status to 200 and then to its first word when that is a decimal from 100
// to 999 (a leading '+' allowed); every other valid header is kept in order,
// except the framing headers the server owns (Transfer-Encoding, Connection).
struct CgiHead {
  uint16_t status = 200;
  http::Headers headers;
};
CgiHead parse_cgi_header_block(std::string_view block);

// Where the header block of a CGI output ends, as far as the bytes read so
// far tell: nothing while more output could still decide it.
//   "\r\n\r\n" found            -> block before it, body after its 4 bytes
//   output ended, "\n\n" found  -> block before it, body after its 2 bytes
//   output ended, neither       -> no block, everything is body
// Output that has not ended and holds no "\r\n\r\n" in its first 64 KiB is
// decided at that point by the same "\n\n" rule: a CGI header block is never
// that long, and the gateway does not hold more than that before it answers.
struct CgiSplit {
  size_t block_end = 0;   // bytes of the header block
  size_t body_start = 0;  // offset of the first body byte
};
inline constexpr size_t kCgiHeaderLimit = 64 * 1024;
std::optional<CgiSplit> split_cgi_output(std::string_view output, bool ended);

// Answers `status` with Content-Type "text/plain; charset=utf-8" and the body
// "{message}\n".
http::SendOutcome send_git_error(http::RequestPtr request, std::string_view message, uint16_t status);

// The five hook variables in their order: ORVEL_API, ORVEL_ABORT (the
// node's own listener on 127.0.0.1), ORVEL_REPO, ORVEL_USER, ORVEL_INTERNAL.
EnvPairs git_hook_environment(std::string_view listen_scheme, uint16_t port, std::string_view repo_path,
                              std::string_view user, std::string_view internal_token);

// Runs git http-backend for a classified request and answers it. An empty
// `hook_env` gives the child no hook variables (a git-only node). A body over
// `push_limit` (0 = none), or a fetch-side body over `fetch_limit`, is
// answered 413 (see above). The error is returned, without an answer, when
// the body cannot be read or the child cannot be started, fed, read or
// waited for before the answer began; an error after the head went out
// ends the streamed body early. `after_git`, when given, is called once the
// child has ended, before the answer ends (its last bytes wait for it).
Result<http::SendOutcome, IoError> serve_git_http_backend(const std::string& root, http::RequestPtr request,
                                                          const GitRequest& git, const EnvPairs& hook_env,
                                                          uint64_t push_limit,
                                                          uint64_t fetch_limit = kFetchBodyLimit,
                                                          const std::function<void()>& after_git = {});

// What the router hands the gateway with a request.
struct GitGatewayContext {
  std::string root;                   // the repository root
  const GrantTable* grants = nullptr; // the grants in force; null without an ACL
  std::string user;                   // "anon" without credentials
  bool platform_on = false;           // --keys-file: pushes go through the sequencer
  std::string listen_scheme = "http"; // the node's own listener
  uint16_t port = 0;
  std::string internal_token;
  uint64_t push_limit = 0;            // --quota-push-bytes when quotas apply to the caller, else 0
  uint64_t fetch_limit = kFetchBodyLimit;  // the bound of a fetch-side body
  // Called with a receive-pack's push id (ORVEL_PUSH) once git has ended and
  // before the client's answer ends, to move back in the log what git did
  // not apply and open the push's reviews (push_settle.h); empty on a node
  // without the platform.
  std::function<void(const std::string& push)> settle_push;
  // Called with a receive-pack's push id before its git starts: only a push
  // begun and not yet settled is recorded when its hook's request arrives
  // (platform/push_ledger.h). Set with settle_push.
  std::function<void(const std::string& push)> begin_push;
  // Called with the repository ("team/site.git") once a receive-pack has
  // ended, whatever it did, so the repository's commit-graph is brought up
  // to date (commit_graph_keeper.h) and a quarantine the push left is swept
  // (push_quarantine.h); must not block. Empty: nothing is called.
  std::function<void(const std::string& repo_path)> after_push;
  // The bound on the gits running at once; a request that gets no permit in
  // time is answered 503 (git_slot_gate.h). Null: no bound of the gateway's.
  GitSlotGate* slots = nullptr;
  // Whom the permit counts for, so that no one client holds more than its
  // share of the gits.
  GitClaimant claimant;
};

// The router's git branch: classification, the grant check (read for a
// fetch, propose for a push) when grants are in force, the repository on
// disk, the hook environment when the platform is on, a git slot (503 with
// Retry-After when none is free within the gate's wait), then the child.
Result<http::SendOutcome, IoError> route_git_gateway(const GitGatewayContext& context, http::RequestPtr request);

}  // namespace orvel
