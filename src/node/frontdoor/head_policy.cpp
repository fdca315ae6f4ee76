#include "node/frontdoor/head_policy.h"

#include "node/browse/browse_route.h"
#include "node/browse/browse_server.h"
#include "node/frontdoor/authentication.h"
#include "node/frontdoor/router.h"
#include "node/http/rate_buckets.h"
#include "node/http/request_headers.h"

namespace orvel {

namespace {

// The repository pages and /api/search: reads whose git work waits behind
// the page gate, so they wait in a pool of their own. "/" is a repository's
// front page on a node that presents a site repository. The repository list
// and a repository's reviews read no git: they are served beside the API and
// never wait behind pages that do.
bool reads_git_for_a_page(std::string_view method, std::string_view target, std::string_view route_path,
                          bool site_repo) {
  if (method != "GET" && method != "HEAD") return false;
  if (route_path == "/api/search" || (site_repo && route_path == "/")) return true;
  if (!route_path.starts_with("/r/")) return false;
  const std::optional<BrowseRoute> route = parse_browse_route(target);
  return !route || route_runs_git(*route);
}

class NodeHeadPolicy final : public http::HeadPolicy {
 public:
  explicit NodeHeadPolicy(HeadPolicyInputs inputs) : in_(std::move(inputs)) {
    if (!in_.sessions) in_.sessions = std::make_shared<http::SessionStore>();  // no session can be live
  }

  http::HeadDecision decide(const http::RequestHead& head) const override {
    using Decision = http::HeadDecision;
    const std::string_view target = head.target;
    const std::string_view log_path = target.substr(0, target.find('?'));
    const std::string_view route_path = target.substr(0, target.find_first_of("?#"));
    Decision buffered{Decision::Body::Buffer, Decision::Pool::Requests, in_.api_body_limit};
    // Every client counts in the shares by its address, and a signed-in one by its account too.
    const bool behind_proxy = in_.public_limiter && in_.public_limiter->trusts_forwarded_address();
    // A forwarded hop that cannot be read is refused from the head, never counted as the proxy.
    if (http::unreadable_forwarded_hop(head.headers, behind_proxy)) {
      return Decision{Decision::Body::AnswerWithoutBody, Decision::Pool::Requests, 0};
    }
    const std::string address = http::client_address_key(head.peer_address, head.headers, behind_proxy);
    buffered.client_address = address;

    if (log_path == "/static/webauthn.js") return buffered;
    // A write from another origin is refused whoever sends it: its body is
    // never read.
    if (is_write_method(head.method) && http::check_same_origin(head.headers, in_.public_scheme)) {
      return Decision{Decision::Body::AnswerWithoutBody, Decision::Pool::Requests, 0};
    }
    const bool credentials_required = in_.auth_users != nullptr;
    const PublicGroupSettings group{in_.passkeys_enabled, in_.accounts != nullptr, credentials_required};
    if (public_endpoint(head.method, route_path, head.headers, group, *in_.sessions) != PublicEndpoint::None) {
      if (in_.public_limiter &&
          in_.public_limiter->would_refuse(address)) {
        return Decision{Decision::Body::AnswerWithoutBody, Decision::Pool::Requests, 0};
      }
      buffered.anonymous = true;
      return buffered;
    }
    // An internal hook callback counts under no share: it is the node's own git.
    const bool internal = is_internal_request(target, head.headers, in_.internal_token);
    if (internal) {
      return Decision{Decision::Body::Buffer, Decision::Pool::Requests,
                      std::max(in_.api_body_limit, in_.hook_body_limit)};
    }
    const Authenticated who = authenticate(head.headers, in_.auth_users.get(), in_.accounts.get(), *in_.sessions);
    // An invite may only redeem itself: it is no signed-in client's credential.
    const bool anonymous = who.credential != Authenticated::Credential::User;
    if (credentials_required && who.credential == Authenticated::Credential::None) {
      return Decision{Decision::Body::AnswerWithoutBody, Decision::Pool::Requests, 0};
    }
    buffered.anonymous = anonymous;
    if (!anonymous) buffered.account = who.user;
    if (http::rate_kind_of(log_path) == http::RateKind::Git) {
      Decision git{Decision::Body::Stream, Decision::Pool::Git, 0};
      git.client_address = address;
      git.account = buffered.account;
      return git;
    }
    if (reads_git_for_a_page(head.method, target, route_path, in_.site_repo)) {
      buffered.pool = Decision::Pool::Pages;
    }
    return buffered;
  }

 private:
  HeadPolicyInputs in_;
};

}  // namespace

std::shared_ptr<const http::HeadPolicy> make_node_head_policy(HeadPolicyInputs inputs) {
  return std::make_shared<NodeHeadPolicy>(std::move(inputs));
}

}  // namespace orvel
