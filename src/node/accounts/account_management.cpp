/*
 * Serves the accounts listing through the store's `read`, and revocation, passkey enrolment and
 * passkey removal through its `update`. A change checks its body, then edits a draft inside a
 * lambda that returns Keep or Discard. A discarded edit still makes `update` return success, so
 * the lambda leaves its reason in `refusal`, and each handler tests the write error first and the
 * refusal second. Sessions are ended only after both tests have passed.
 */
#include "node/accounts/account_management.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "node/accounts/access_requests.h"
#include "node/accounts/account_fields.h"
#include "node/accounts/account_lookups.h"
#include "node/accounts/handler_fields.h"
#include "node/accounts/invites.h"
#include "node/accounts/redeem_invite.h"

namespace orvel {

namespace hf = handler_fields;
using Json = nlohmann::json;

// The whole listing is built inside one `read`, so its parts describe the same moment. `now` is
// taken once, so invites and requests are judged against one time.
Json list_accounts(const AccountStore& store) {
  return store.read([&](const AccountsState& s) {
    const uint64_t now = store.now();
    Json accounts = Json::array();
    for (const auto& [user, a] : s.accounts) {
      accounts.push_back({{"created_at", a.created_at},
                          {"display_name", hf::optional_string_to_json(a.display_name)},
                          {"grants", a.grants},
                          {"passkeys", passkey_rows(a.passkeys)},
                          {"ssh_keys", a.ssh_keys},
                          {"user", user}});
    }
    std::vector<std::string> names = store.retirements_locked().sorted_names();
    // Retirements not yet moved to the retirements file (none once loaded).
    for (const std::string& name : s.retired) names.push_back(name);
    // `unique` drops only neighbouring duplicates, so the sort has to come first: `ada`, `bob`
    // followed by a pending `ada` sorts to `ada`, `ada`, `bob` and ends as `ada`, `bob`.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    Json retired = Json::array();
    for (std::string& name : names) retired.push_back(std::move(name));
    return Json{{"accounts", std::move(accounts)},
                {"format_version", kAccountsFormatVersion},
                {"invites", invite_rows(s.invites, now)},
                {"requests", request_rows(s.requests, now)},
                {"retired", std::move(retired)}};
  });
}

// Removes the account and the invites reserved for its name in one edit. Either alone is enough
// for a 200: a name with two reserved invites and no account answers account_revoked false and
// invites_revoked 2, and is not retired.
ApiReply revoke_account(AccountStore& store, const Json& body) {
  std::optional<std::string> user = hf::string_field(body, "user");
  if (!user) return api_error(400, "`user` is required");
  bool account_revoked = false;
  size_t invites_revoked = 0;
  std::optional<ApiReply> refusal;
  Status<std::string> written = store.update([&](AccountsState& draft) {
    // The key the account's redemption bound goes with it, in the same write:
    // its binding is kept as revoked, so that no line of the trusted-keys
    // file that names it on its channel makes it sign again.
    if (auto it = draft.accounts.find(*user); it != draft.accounts.end()) {
      // `binding` and `made` refer into the account's record, so both have to be used before the
      // erase below destroys it.
      if (const std::optional<ActorKeyBinding>& binding = it->second.actor_key) {
        draft.revoked_actor_keys.emplace(binding->channel, binding->key);
      }
      if (const std::optional<Redemption>& made = it->second.redemption) draft.redeemed_invites.erase(made->invite_id);
    }
    account_revoked = draft.accounts.erase(*user) > 0;
    // An invite without a reserved user stays. Expiry is not looked at, so expired reserved
    // invites are removed and counted too.
    invites_revoked = std::erase_if(draft.invites, [&](const auto& entry) {
      return entry.second.user && *entry.second.user == *user;
    });
    if (!account_revoked && invites_revoked == 0) {
      refusal = api_error(404, "no such account");
      return AccountStore::Edit::Discard;
    }
    if (account_revoked) draft.retired.insert(*user);
    return AccountStore::Edit::Keep;
  });
  if (!written) return api_error(500, written.error());
  if (refusal) return *refusal;
  // A revoked account is signed out everywhere, not only refused its token.
  if (account_revoked) store.end_sessions(*user);
  Json reply = {{"account_revoked", account_revoked},
                {"format_version", kAccountsFormatVersion},
                {"invites_revoked", invites_revoked},
                {"user", *user}};
  return ApiReply{200, hf::compact(reply)};
}

// The registration is checked before the lock is taken. The duplicate and limit tests run on the
// draft, where no other update can come between test and insertion.
ApiReply enrol_passkey(AccountStore& store, std::string_view caller, const Json& body) {
  Result<Passkey, std::string> passkey = check_passkey_registration(body, store.now());
  if (!passkey) return api_error(400, passkey.error());
  size_t enrolled = 0;
  std::optional<ApiReply> refusal;
  Status<std::string> written = store.update([&](AccountsState& draft) {
    // Given the whole draft, not just the caller's account: find_passkey_account stops at the
    // first match in name order, so a second holder of the same id would be passed over.
    if (credential_enrolled(draft, passkey->credential_id)) {
      refusal = api_error(409, "that credential is already enrolled");
      return AccountStore::Edit::Discard;
    }
    auto it = draft.accounts.find(caller);
    if (it == draft.accounts.end()) {
      refusal = api_error(404,
                          "no account record for this credential; passkeys are enrolled on issued accounts, and "
                          "an operator credential from the auth file is not one");
      return AccountStore::Edit::Discard;
    }
    // Tested before the insertion: with the limit at 8, an account holding 7 passkeys gains its
    // eighth, and one holding 8 is refused.
    if (it->second.passkeys.size() >= kMaxPasskeysPerAccount) {
      refusal = api_error(409, "this account already holds the maximum number of passkeys");
      return AccountStore::Edit::Discard;
    }
    it->second.passkeys.push_back(*passkey);
    enrolled = it->second.passkeys.size();
    return AccountStore::Edit::Keep;
  });
  if (!written) return api_error(500, written.error());
  if (refusal) return *refusal;
  Json reply = {{"credential_id", passkey->credential_id},
                {"enrolled", enrolled},
                {"format_version", kAccountsFormatVersion},
                {"label", passkey->label},
                {"user", std::string(caller)}};
  return ApiReply{200, hf::compact(reply)};
}

// Only the caller's own account is searched, so a credential held by another account answers 404.
// The id is trimmed first, and one of nothing but white space counts as not sent.
ApiReply remove_passkey(AccountStore& store, std::string_view caller, const Json& body) {
  std::optional<std::string> sent = hf::string_field(body, "credential_id");
  std::string id = sent ? std::string(trim_unicode_white_space(*sent)) : std::string();
  if (id.empty()) return api_error(400, "`credential_id` is required");
  size_t remaining = 0;
  std::optional<ApiReply> refusal;
  Status<std::string> written = store.update([&](AccountsState& draft) {
    auto it = draft.accounts.find(caller);
    if (it == draft.accounts.end()) {
      refusal = api_error(404, "no account record for this credential");
      return AccountStore::Edit::Discard;
    }
    size_t removed = std::erase_if(it->second.passkeys, [&](const Passkey& p) { return p.credential_id == id; });
    if (removed == 0) {
      refusal = api_error(404, "no such credential on this account");
      return AccountStore::Edit::Discard;
    }
    remaining = it->second.passkeys.size();
    return AccountStore::Edit::Keep;
  });
  if (!written) return api_error(500, written.error());
  if (refusal) return *refusal;
  store.end_passkey_sessions(caller, id);
  Json reply = {{"credential_id", id},
                {"format_version", kAccountsFormatVersion},
                {"remaining", remaining},
                {"user", std::string(caller)}};
  return ApiReply{200, hf::compact(reply)};
}

}  // namespace orvel
