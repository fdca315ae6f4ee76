/*
 * Issues invites, lists and prunes them, and turns an issued credential into a join link.
 * issue_invite checks the body before it enters store.update, then tests the name against the
 * draft and adds the invite in that same edit, so the test and the write see one state. The plain
 * secret goes only into the reply, and the draft gets its digest. add_join_url works afterwards on
 * a finished reply, taking the credential out of its JSON text.
 */
#include "node/accounts/invites.h"

#include <nlohmann/json.hpp>

#include "node/access/acl.h"
#include "node/accounts/account_fields.h"
#include "node/accounts/account_tokens.h"
#include "node/accounts/handler_fields.h"

namespace orvel {

namespace hf = handler_fields;
using Json = nlohmann::json;

// An absent or null field gives `fallback`, which is not range-checked. The JSON parser marks only
// non-negative integers as unsigned, so -5, 60.0 and "60" give nothing, as do 0 and 2592001.
std::optional<uint64_t> lifetime_secs(const Json& body, uint64_t fallback) {
  const Json* v = hf::field(body, "expires_in_secs");
  if (!v) return fallback;
  if (!v->is_number_unsigned()) return std::nullopt;
  uint64_t secs = v->get<uint64_t>();
  if (secs < 1 || secs > kMaxLifeSecs) return std::nullopt;
  return secs;
}

void prune_expired_invites(InviteMap& invites, uint64_t now) {
  // An invite is already dead in the second it expires: with expires_at 1000 it goes at now 1000
  // and stays at 999. invite_rows and the redemption use the same boundary.
  std::erase_if(invites, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

bool has_outstanding_invite(const InviteMap& invites, std::string_view name) {
  for (const auto& [id, invite] : invites) {
    // An open-seat invite has no `user`, so it holds no name back.
    if (invite.user && *invite.user == name) return true;
  }
  return false;
}

Json invite_rows(const InviteMap& invites, uint64_t now) {
  Json rows = Json::array();
  for (const auto& [id, i] : invites) {
    if (i.expires_at <= now) continue;
    rows.push_back({{"display_name", hf::optional_string_to_json(i.display_name)},
                    {"expires_at", i.expires_at},
                    {"grants", i.grants},
                    {"invite_id", id},
                    {"issued_at", i.issued_at},
                    {"issued_by", i.issued_by},
                    {"user", hf::optional_string_to_json(i.user)}});
  }
  return rows;
}

ApiReply issue_invite(AccountStore& store, std::string_view caller, const Json& body) {
  std::optional<std::string> user = hf::string_field(body, "user");
  std::optional<std::string> display_name = hf::string_field(body, "display_name");
  if (user && display_name) {
    return api_error(400,
                     "send `user` or `display_name`, not both: they are two different decisions about what the "
                     "log records forever");
  }
  if (user) {
    if (std::optional<std::string> m = check_username(*user)) return api_error(400, *m);
    if (store.operator_names().contains(*user)) {
      return api_error(400, "`" + *user + "` is already an operator credential; the auth file owns that name");
    }
  }
  if (display_name) {
    if (std::optional<std::string> m = check_display_name(*display_name)) return api_error(400, *m);
  }
  const Json* requested = hf::field(body, "grants");
  if (!requested || !requested->is_array() || requested->empty()) return api_error(400, hf::kGrantsRequired);
  // The final holder of an open seat is unknown here, so its grants are normalized for a
  // placeholder; redemption normalizes them again for the name chosen.
  const std::string holder = user ? *user : std::string(kOpenSeatHolder);
  std::vector<std::string> grants;
  for (const Json& g : *requested) {
    if (!g.is_string()) return api_error(400, hf::kGrantNotString);
    Result<std::string, std::string> n = normalize_grant(holder, g.get_ref<const std::string&>());
    if (!n) return api_error(400, n.error());
    grants.push_back(std::move(*n));
  }
  std::optional<uint64_t> life = lifetime_secs(body, kInviteDefaultLifeSecs);
  if (!life) return api_error(400, hf::kLifetimeRange);

  // These outlive the edit: the lambda can return only Keep or Discard, so a refusal and the
  // values for the reply leave through captured variables.
  std::optional<ApiReply> refusal;
  std::string invite_id;
  std::string secret;
  Invite invite;
  Status<std::string> written = store.update([&](AccountsState& draft) {
    // Pruning comes first because has_outstanding_invite does not look at expiry; otherwise an
    // expired invite for `ada` would block a new one.
    prune_expired_invites(draft.invites, store.now());
    if (user) {
      if (std::optional<std::string> m = check_name_issuable(store, draft, *user)) {
        refusal = api_error(409, *m);
        return AccountStore::Edit::Discard;
      }
      if (has_outstanding_invite(draft.invites, *user)) {
        refusal = api_error(409, "`" + *user + "` already has an invite outstanding; revoke it first");
        return AccountStore::Edit::Discard;
      }
    }
    invite_id = std::string(kInvitePrefix) + new_token();
    secret = new_token();
    invite.expires_at = saturating_add(store.now(), *life);
    invite.secret_hash = secret_digest_text(secret);
    invite.issued_at = store.now();
    invite.issued_by = std::string(caller);
    invite.user = user;
    invite.display_name = display_name;
    invite.grants = grants;
    draft.invites.insert_or_assign(invite_id, invite);
    return AccountStore::Edit::Keep;
  });
  // The credential is put in a reply only after the write has succeeded, so a failed write hands
  // out no invite that the store lacks.
  if (!written) return api_error(500, written.error());
  if (refusal) return *refusal;

  Json reply = {{"display_name", hf::optional_string_to_json(display_name)},
                {"expires_at", invite.expires_at},
                {"format_version", kAccountsFormatVersion},
                {"grants", grants},
                {"invite", invite_id + ":" + secret},
                {"invite_id", invite_id},
                {"note", "single use; shown once. The holder redeems it at POST /api/accounts/redeem."},
                {"user", hf::optional_string_to_json(user)}};
  return ApiReply{200, hf::compact(reply)};
}

ApiReply add_join_url(ApiReply reply, const std::optional<std::string>& base_url, std::string_view field) {
  if (reply.status != 200 || !base_url) return reply;
  // With exceptions turned off, a body that does not parse becomes a discarded value, which is no
  // object, and the reply passes unchanged.
  Json body = Json::parse(reply.body, nullptr, false);
  if (!body.is_object()) return reply;
  auto it = body.find(field);
  if (it == body.end() || !it->is_string()) return reply;
  // This refers into `body` and stays valid while "join_url" is added, since the parser's default
  // object is a std::map and inserting there moves no other member.
  const std::string& credential = it->get_ref<const std::string&>();
  size_t colon = credential.find(':');
  if (colon == std::string::npos) return reply;
  body["join_url"] =
      *base_url + "/join?i=" + credential.substr(0, colon) + "&k=" + credential.substr(colon + 1);
  return ApiReply{200, hf::compact(body)};
}

}  // namespace orvel
