// /people: the operators' console for who may reach the node. A GET shows
// the access requests waiting (each with a grant and a decline form), the
// form that mints an invite, the issued accounts, the invites not yet
// redeemed and the contact line the front door offers. Every form posts back
// to /people; the answer is a 303 to "/people?said={word}", whose word the
// page then states in its lede, or, for a minted invite, the page that shows
// its link once.
//
// Only an operator (write on @node in the grants in force) sees or uses the
// page. The page works on the store through the account API's operations and
// holds no account logic of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "node/access/grant_table.h"
#include "node/accounts/account_lookups.h"
#include "node/accounts/account_store.h"
#include "node/http/http_request.h"
#include "node/http/response_senders.h"
#include "node/pages/notice_page.h"

namespace orvel {

struct PeoplePageInputs {
  std::shared_ptr<AccountStore> store;  // none without --accounts-file
  const GrantTable* grants = nullptr;   // the grants in force; none without an ACL
  std::string user;                     // the signed-in reader
  std::string root;                     // the repository root
  std::string scheme;                   // the node's public scheme
  uint64_t body_limit = 0;              // the API body limit, for the forms
  bool passkeys = false;                // the node offers the account page
  // The repositories the forms offer, "owner/name" in sorted order; asked
  // only once the reader has passed the operator check.
  std::function<std::vector<std::string>()> repositories;
};

// Store first (503), then the operator (403, also when there is no grants
// table: the page never skips its check), then the page or the POST action.
// Exactly one response is sent, except when the POST body cannot be read:
// then nothing is sent and the read error comes back as a failed outcome.
http::SendOutcome handle_people_page(http::RequestPtr request, const PeoplePageInputs& in);

// The head of the people page and of the invite link page, to the opening
// of main.
void begin_people_page(std::string& page, const RequestChrome& chrome);

// The repository and level selects of a grant; `id_prefix` is inserted as
// given (callers escape it).
void render_grant_form(std::string& page, const std::vector<std::string>& repositories, std::string_view id_prefix);

// Sends a people page with "private, no-store" and the page policy.
http::SendOutcome send_people_response(http::RequestPtr request, std::string page, uint16_t status);

// Oldest request first; equal times by id, bytewise.
bool people_row_less(const PendingRequest& a, const PendingRequest& b);

// The lede of the outcome word after the first "?said=" of the target, if any.
std::optional<std::string_view> people_lede(std::string_view target);

// 303 to "/people?said={word}" with Cache-Control "no-store" and no body.
http::SendOutcome redirect_people_said(http::RequestPtr request, std::string_view word);

// "{repo}.git {level}" from the form's `repo` and `level`; nothing when either is missing.
std::optional<std::string> read_grant_form(std::string_view body);

// The page that shows a new invite's link, once.
std::string render_invite_link(std::string_view join_link, std::string_view name, const RequestChrome& chrome);

// The page a GET shows, from what it reads.
struct PeopleListing {
  std::vector<PendingRequest> requests;  // live, in people_row_less order
  std::vector<std::string> repositories;
  std::optional<std::string> contact;
  std::optional<std::string_view> lede;
};
std::string render_people_page(const PeopleListing& listing, const nlohmann::json& accounts,
                               const RequestChrome& chrome);

}  // namespace orvel
