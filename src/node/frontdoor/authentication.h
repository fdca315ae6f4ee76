// Turning a request into a user.
//
// In this order, the first that names somebody wins:
//   1. without an auth file every request is "anon", whatever it carries;
//   2. the `orvel_session` cookie of the first Cookie header naming a live
//      session of an operator of the auth file or of an issued account (a
//      session whose user is neither is removed);
//   3. Basic credentials naming an operator of the auth file whose token
//      equals the secret (compared without revealing where they differ);
//   4. the same credentials presented to the accounts store: an account's
//      token names the account; an unexpired invite's secret names the
//      invite, which may only be redeemed.
// A request left without a credential is "anon"; the router answers it
// (sign-in page or 401) unless it is an internal hook callback.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "node/frontdoor/account_service.h"
#include "node/http/credentials.h"
#include "node/http/http_request.h"
#include "node/http/response_senders.h"
#include "node/http/session_store.h"

namespace orvel {

struct Authenticated {
  enum class Credential { None, User, Invite };
  std::string user = "anon";  // the invite id for an invite
  Credential credential = Credential::None;
  std::string invite_secret;  // the invite's secret, for an invite only
};

Authenticated authenticate(const http::Headers& headers, const http::OperatorTokens* auth_users,
                           const AccountService* accounts, http::SessionStore& sessions);

// The answer to a request without a usable credential: the sign-in page
// (401) for a browser (an Accept header holding "text/html" on a URL without
// ".git"), else 401 "unauthorized" with WWW-Authenticate Basic realm="orvel".
http::SendOutcome answer_unauthenticated(http::RequestPtr request, bool passkeys_enabled);

}  // namespace orvel
