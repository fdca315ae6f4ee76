// The git smart-HTTP gateway: clone, fetch and push through `git http-backend`,
// run once per request as a CGI child.
//
// Every request the router hands here is classified first, with or without
// an ACL, and that one parse decides everything after it: the repository the
// grant check names, the repository directory that must exist under the
// root, the PATH_INFO the child sees and the ORVEL_REPO the pre-receive hook
// reports. A request that is not one of git's own (below) is answered
// 404 "no such repository" and no child starts.
//
//   GET  /team/site.git/info/refs?service=git-upload-pack   fetch  (read)
//   GET  /team/site.git/info/refs?service=git-receive-pack  push   (propose)
//   POST /team/site.git/git-upload-pack                     fetch
//   POST /team/site.git/git-receive-pack                    push
//   GET  /team/site.git/HEAD, /team/site.git/objects/info/packs,
//        /team/site.git/objects/ab/<38 hex>, .../objects/pack/pack-<hex>.pack|.idx   fetch (dumb HTTP)
//   repo "team/site" for the grant check, "team/site.git" for ORVEL_REPO,
//   PATH_INFO "/team/site.git/<service>"
//
// No path piece and no repository piece may begin with '.', so "..", the
// node's own ".orvel" and every hidden directory are never served. The
// service tail must be exactly one of the forms git http-backend serves, so
// the directory it serves is always the repository that was checked.
//
// The child's CGI output is passed to the client as it comes: its header
// block (status and headers) becomes the reply's head, the rest is written
// through a streamed body, so a clone of any size holds at most one 64 KiB
// piece of it in memory. The request body is read whole first (its full size
// is what the per-user push limit is tested against) and is then written to
// the child while the child's output is read, so a child that answers
// before it has read all of its input cannot stall the gateway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"
#include "node/access/grant_table.h"
#include "node/http/http_request.h"
#include "node/http/response_senders.h"
#include "node/repos/git_child.h"

namespace orvel {

struct GitRequest {
  std::string repo;       // grant name: "team/site"
  std::string repo_path;  // directory under the root, ".git" kept: "team/site.git" (ORVEL_REPO)
  std::string service;    // the tail after the repository: "info/refs", "git-receive-pack", ...
  std::string query;      // the text after the first '?', or empty
  bool is_push = false;   // receive-pack (its advertisement included)

  // "/" repo_path "/" service: what git http-backend is given as PATH_INFO.
  std::string path_info() const { return "/" + repo_path + "/" + service; }
};

// The classification of a request, or nothing when it is not a git request
// (see above). `method` is the method's text, `url` the raw request target.
std::optional<GitRequest> classify_git_request(std::string_view method, std::string_view url);

// True when one of the '&'-separated pieces equals "service=git-receive-pack".
bool is_receive_pack_query(std::string_view query);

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
// `push_limit` (0 = none) is answered 413 and no child starts. The error is
// returned, without an answer, when the body cannot be read or the child
// cannot be started, fed, read or waited for before the answer began; an
// error after the head went out ends the streamed body early.
Result<http::SendOutcome, IoError> serve_git_http_backend(const std::string& root, http::RequestPtr request,
                                                          const GitRequest& git, const EnvPairs& hook_env,
                                                          uint64_t push_limit);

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
};

// The router's git branch: classification, the grant check (read for a
// fetch, propose for a push) when grants are in force, the repository on
// disk, the hook environment when the platform is on, then the child.
Result<http::SendOutcome, IoError> route_git_gateway(const GitGatewayContext& context, http::RequestPtr request);

}  // namespace orvel
