// /account/token: an issued account replaces its token for git and the
// command line. The handler makes a fresh token, keeps only its digest, and
// answers with a page that shows the token once, with the line that hands it
// to git's credential helper. Every other way of reaching the address gets a
// notice with the code "token".
//
// The token page is sent "private, no-store": it is the only place the token
// ever appears.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "node/access/grant_table.h"
#include "node/accounts/account_store.h"
#include "node/accounts/account_token.h"
#include "node/http/http_request.h"
#include "node/http/response_senders.h"
#include "node/http/session_store.h"

namespace orvel {

struct TokenRequest {
  std::shared_ptr<AccountStore> store;  // absent on a node without an accounts file
  std::string user;
  const GrantTable* grants = nullptr;  // absent without an ACL; borrowed for the call
  std::string root;                    // the repository root (for the documentation link)
  std::string scheme = "http";         // the node's public scheme
  // The replacement ends every session of the account; a browser that asked
  // through a session of its own gets a fresh one with the page, so only the
  // other sessions (whoever else held the old token) are signed out.
  http::SessionStore* sessions = nullptr;  // borrowed for the call
  bool via_session = false;
};

// Sends exactly one response: 405 for any method but POST, 403 for a foreign
// Origin, 503 without a store, 404 for a credential that is not an issued
// account, 500 when the accounts file cannot be written (the old token keeps
// working), else 200 with the token page.
http::SendOutcome handle_account_token(http::RequestPtr request, const TokenRequest& in);

// The token page, from the doctype to </html>. `host` is the request's Host
// value; the credential line is shown only when it is a plain host.
std::string render_token_page(std::string_view user, const NewAccountToken& made, std::optional<std::string_view> host,
                              std::string_view scheme, std::optional<std::string_view> theme,
                              std::optional<std::string_view> docs_url, bool operator_view);

// The git credential line: printf '...' | git credential approve, with "\n"
// as the two characters printf reads as a line break.
std::string credential_approve_line(std::string_view scheme, std::string_view host, std::string_view user,
                                    std::string_view token);

}  // namespace orvel
