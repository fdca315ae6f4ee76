// The way in without an account: GET /join (the link of an invite or of an
// access request), POST /join (the claim form, handle_join_post) and, for a
// visitor without credentials on a node that asks for them, "/" and
// "/index.html" (the front door). The router hands all of them here without
// authentication and behind the public limiter.
//
// A join link is "{base}/join?i={id}&k={secret}". While its access request
// waits, it shows the request as the operator sees it ("You asked"); once the
// request is granted the store holds an open-seat invite under the same id
// and secret, and the same link shows the invite. Every link that does not
// work, for whatever reason, shows the one invalid-invite page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "node/accounts/account_store.h"
#include "node/http/http_request.h"
#include "node/http/response_senders.h"
#include "node/http/session_store.h"
#include "node/pages/task_page.h"

namespace orvel {

// The largest claim form body POST /join reads.
inline constexpr uint64_t kJoinFormLimitBytes = 8192;

struct JoinPageInputs {
  std::shared_ptr<AccountStore> store;  // none without --accounts-file
  std::string_view path;                // the request path without its query
  bool ssh_keys = false;                // --ssh-authorized-keys is given
  bool passkeys = false;                // --passkeys
  http::SessionStore* sessions = nullptr;
  std::string_view scheme;  // the node's public scheme
  std::string root;         // the repository root
};

// Answers the request once: the front door for any path but "/join"; for
// "/join" a POST redeems (after the same-origin check, a cross-site form
// getting the 403 "cross_origin" notice), anything else shows the link's page.
http::SendOutcome handle_join_page(http::RequestPtr request, const JoinPageInputs& in);

// GET /join for the link's `i` and `k` at `now`.
struct JoinLinkPage {
  std::optional<std::string_view> theme;
  std::optional<std::string> base_url;  // scheme "://" a plain Host; none otherwise
  bool ssh_keys = false;
  bool passkeys = false;
};
JoinPageResult render_join_link_page(const AccountStore* store, std::string_view url, const JoinLinkPage& page,
                                     uint64_t now);

// What one grant text ("acme/site.git write until=1700003600") lets its holder
// do, as a sentence ("push to acme/site, until in about 60 minutes").
std::string grant_sentence(std::string_view grant, uint64_t now);

}  // namespace orvel
