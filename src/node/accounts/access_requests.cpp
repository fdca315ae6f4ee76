/*
 * Queues strangers' requests for an account and lets an operator turn one into an invite or drop
 * it. Each change runs in a store.update callback that edits a draft and returns Keep or Discard;
 * a refusal met inside is carried out through a captured variable and answered once the write
 * itself is known not to have failed. Creation stores a digest of the secret, and granting moves
 * that digest into an invite under the same id, so the credential handed out at the start keeps
 * working.
 */
#include "node/accounts/access_requests.h"

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "node/access/acl.h"
#include "node/accounts/account_fields.h"
#include "node/accounts/account_tokens.h"
#include "node/accounts/handler_fields.h"
#include "node/accounts/invites.h"

namespace orvel {

namespace hf = handler_fields;
using Json = nlohmann::json;

namespace {

// Grant and decline share this wording because a request that expired or was declined is gone from
// the map, and its id then looks like one never issued.
constexpr std::string_view kNoSuchRequest = "no such request; it may have expired or been declined";

}  // namespace

void prune_expired_requests(RequestMap& requests, uint64_t now) {
  // An entry expiring at 100 stays at now 99 and goes at now 100, the boundary
  // find_pending_request also uses.
  std::erase_if(requests, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

Json request_rows(const RequestMap& requests, uint64_t now) {
  Json rows = Json::array();
  for (const auto& [id, r] : requests) {
    // Listing does not prune, so an expired request may still sit in the map.
    if (r.expires_at <= now) continue;
    rows.push_back({{"about", r.about},
                    {"asked_at", r.asked_at},
                    {"display_name", r.display_name},
                    {"expires_at", r.expires_at},
                    {"request_id", id}});
  }
  return rows;
}

ApiReply create_access_request(AccountStore& store, const Json& body) {
  std::optional<std::string> display_name = hf::string_field(body, "display_name");
  if (!display_name) return api_error(400, "`display_name` is required: say what to call you");
  // The check judges trimmed text but returns only a message, so the name is trimmed again before
  // it is stored.
  if (std::optional<std::string> m = check_display_name(*display_name)) return api_error(400, *m);
  std::string about(trim_unicode_white_space(hf::string_field(body, "about").value_or("")));
  if (count_chars(about) > kMaxAboutChars) {
    return api_error(400, "`about` must be at most " + std::to_string(kMaxAboutChars) + " characters");
  }
  if (holds_control_character(about)) return api_error(400, "`about` must not contain control characters");
  const uint64_t now = store.now();

  std::optional<ApiReply> refusal;
  std::string request_id;
  std::string secret;
  AccessRequest request;
  Status<std::string> written = store.update([&](AccountsState& draft) {
    // Pruning comes before the count so that expired requests do not hold places in the queue;
    // with 64 live ones the next is refused.
    prune_expired_requests(draft.requests, now);
    if (draft.requests.size() >= kMaxPendingRequests) {
      refusal = api_error(503, "this node's request queue is full; try again once the operator has worked through it");
      return AccountStore::Edit::Discard;
    }
    request_id = std::string(kRequestPrefix) + new_token();
    secret = new_token();
    // Only the digest is kept, so the reply below is the one chance to hand out the secret.
    request.secret_hash = secret_digest_text(secret);
    request.display_name = std::string(trim_unicode_white_space(*display_name));
    request.about = about;
    request.asked_at = now;
    request.expires_at = saturating_add(now, kRequestLifeSecs);
    draft.requests.insert_or_assign(request_id, request);
    return AccountStore::Edit::Keep;
  });
  if (!written) return api_error(500, written.error());
  if (refusal) return *refusal;

  Json reply = {{"expires_at", request.expires_at},
                {"format_version", kAccountsFormatVersion},
                {"note", "keep the link; it becomes an invite if the operator grants it."},
                {"request", request_id + ":" + secret},
                {"request_id", request_id}};
  return ApiReply{200, hf::compact(reply)};
}

ApiReply grant_access_request(AccountStore& store, std::string_view caller, const Json& body) {
  std::optional<std::string> request_id = hf::string_field(body, "request_id");
  if (!request_id) return api_error(400, "`request_id` is required");
  std::optional<uint64_t> life = lifetime_secs(body, kGrantedInviteDefaultLifeSecs);
  if (!life) return api_error(400, hf::kLifetimeRange);
  Result<std::vector<std::string>, std::string> requested = hf::grant_strings(body);
  if (!requested) return api_error(400, requested.error());
  const uint64_t now = store.now();

  std::optional<ApiReply> refusal;
  Invite invite;
  Status<std::string> written = store.update([&](AccountsState& draft) {
    // Pruned first, an expired request gets the same 404 as an unknown id.
    prune_expired_requests(draft.requests, now);
    auto it = draft.requests.find(*request_id);
    if (it == draft.requests.end()) {
      refusal = api_error(404, kNoSuchRequest);
      return AccountStore::Edit::Discard;
    }
    std::vector<std::string> grants;
    for (const std::string& g : *requested) {
      // The invite names no user yet, so the grants are normalized for the open-seat holder. One
      // bad grant refuses them all and discards the draft, leaving the request waiting.
      Result<std::string, std::string> n = normalize_grant(kOpenSeatHolder, g);
      if (!n) {
        refusal = api_error(400, n.error());
        return AccountStore::Edit::Discard;
      }
      grants.push_back(std::move(*n));
    }
    // Erasing invalidates the iterator, so the request is moved out first.
    AccessRequest request = std::move(it->second);
    draft.requests.erase(it);
    prune_expired_invites(draft.invites, now);
    invite.secret_hash = std::move(request.secret_hash);
    invite.display_name = std::move(request.display_name);
    invite.grants = std::move(grants);
    invite.issued_by = std::string(caller);
    invite.issued_at = now;
    invite.expires_at = saturating_add(now, *life);
    draft.invites.insert_or_assign(*request_id, invite);
    return AccountStore::Edit::Keep;
  });
  if (!written) return api_error(500, written.error());
  if (refusal) return *refusal;

  Json reply = {{"display_name", hf::optional_string_to_json(invite.display_name)},
                {"expires_at", invite.expires_at},
                {"format_version", kAccountsFormatVersion},
                {"grants", invite.grants},
                {"invite_id", *request_id},
                {"note", "the link the asker already holds now works."},
                {"user", nullptr}};
  return ApiReply{200, hf::compact(reply)};
}

ApiReply decline_access_request(AccountStore& store, const Json& body) {
  std::optional<std::string> request_id = hf::string_field(body, "request_id");
  if (!request_id) return api_error(400, "`request_id` is required");
  std::optional<ApiReply> refusal;
  Status<std::string> written = store.update([&](AccountsState& draft) {
    // No pruning happens here, so an expired request still in the map can be declined with
    // success.
    if (draft.requests.erase(*request_id) == 0) {
      refusal = api_error(404, kNoSuchRequest);
      return AccountStore::Edit::Discard;
    }
    return AccountStore::Edit::Keep;
  });
  if (!written) return api_error(500, written.error());
  if (refusal) return *refusal;
  return ApiReply{200, R"({"declined":true})"};
}

}  // namespace orvel
