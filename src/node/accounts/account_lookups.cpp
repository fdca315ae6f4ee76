/*
 * Answers questions about accounts, passkeys, invites and requests without changing the state. The
 * store lookups copy what they need out of a store.read callback, so their results do not depend
 * on the state afterwards; account_redeemed_from instead takes a state its caller already holds
 * and points into it. Secrets are compared as digests, and passkey public keys are decoded from
 * their stored text where a caller needs the bytes. AccountStoreLookup offers part of this to the
 * HTTP side by translating the results into its types.
 */
#include "node/accounts/account_lookups.h"

#include <nlohmann/json.hpp>

#include "node/accounts/account_fields.h"
#include "node/accounts/account_tokens.h"

namespace orvel {

namespace {

using Check = AccountAuthentication;

// A key not found and a key that does not decode both come out as nothing, so callers cannot tell
// them apart.
std::optional<std::string> decode_key(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return decode_passkey_base64(*text);
}

}  // namespace

Check authenticate_account_token(const AccountStore& store, std::string_view name, std::string_view secret) {
  const std::string digest = secret_digest_text(secret);
  const uint64_t now = store.now();
  return store.read([&](const AccountsState& s) -> Check {
    if (auto a = s.accounts.find(name); a != s.accounts.end()) {
      // An account by this name settles the matter: a wrong secret does not fall through to the
      // invites, and an account without a token hash refuses every secret.
      if (!a->second.token_hash || !digest_texts_match(digest, *a->second.token_hash)) return Check{};
      return Check{Check::Kind::Account, a->first};
    }
    auto i = s.invites.find(name);
    if (i == s.invites.end()) {
      // A redeemed invite (a granted request's as much as an operator's)
      // still names the holder who may retry its redemption, while the
      // account it made keeps the token it derived.
      if (!is_invite_id(name)) return Check{};
      // Only within the invite's own life: after it, the credential opens
      // nothing, as an expired invite's does not.
      const auto* made = account_redeemed_from(s, name);
      if (!made) return Check{};
      const Account& account = made->second;
      const Redemption& r = *account.redemption;
      if (now >= r.expires_at) return Check{};
      if (!digest_texts_match(digest, r.secret_hash)) return Check{};
      // The token the redemption gave out is derived again from secret and salt. Once the
      // account's token hash is another one or gone, the old invite credential is refused. With an
      // empty salt this comparison is skipped.
      if (!r.token_salt.empty()) {
        if (!account.token_hash ||
            !digest_texts_match(secret_digest_text(redemption_token(secret, r.token_salt)), *account.token_hash)) {
          return Check{};
        }
      }
      return Check{Check::Kind::Invite, r.invite_id};
    }
    // An invite expiring at 100 is accepted at 99 and refused at 100.
    if (now >= i->second.expires_at) return Check{};
    if (!digest_texts_match(digest, i->second.secret_hash)) return Check{};
    return Check{Check::Kind::Invite, i->first};
  });
}

// The pointer refers into the state passed in, so it must not outlive it or a change that removes
// the account; authenticate_account_token uses it only inside its read callback.
const std::pair<const std::string, Account>* account_redeemed_from(const AccountsState& state,
                                                                   std::string_view invite_id) {
  auto indexed = state.redeemed_invites.find(invite_id);
  if (indexed == state.redeemed_invites.end()) return nullptr;
  auto made = state.accounts.find(indexed->second);
  // The account's own record decides; the index only finds it.
  if (made == state.accounts.end() || !made->second.redemption || made->second.redemption->invite_id != invite_id) {
    return nullptr;
  }
  return &*made;
}

std::optional<PasskeyAccount> find_passkey_account(const AccountStore& store, std::string_view credential_id) {
  std::optional<std::string> user;
  std::optional<std::string> key_text = store.read([&](const AccountsState& s) -> std::optional<std::string> {
    for (const auto& [name, account] : s.accounts) {
      for (const Passkey& p : account.passkeys) {
        if (p.credential_id == credential_id) {
          // The first match ends the search, and user is set together with the key, which is why
          // user can be dereferenced below once the key has decoded.
          user = name;
          return p.public_key;
        }
      }
    }
    return std::nullopt;
  });
  std::optional<std::string> key = decode_key(key_text);
  if (!key) return std::nullopt;
  return PasskeyAccount{std::move(*user), std::move(*key)};
}

std::optional<std::string> passkey_public_key(const AccountStore& store, std::string_view user,
                                              std::string_view credential_id) {
  std::optional<std::string> key_text = store.read([&](const AccountsState& s) -> std::optional<std::string> {
    // The search stays within one user's passkeys: a credential enrolled by somebody else gives
    // nothing.
    auto a = s.accounts.find(user);
    if (a == s.accounts.end()) return std::nullopt;
    for (const Passkey& p : a->second.passkeys) {
      if (p.credential_id == credential_id) return p.public_key;
    }
    return std::nullopt;
  });
  return decode_key(key_text);
}

bool is_issued_account(const AccountStore& store, std::string_view name) {
  return store.read([&](const AccountsState& s) { return s.accounts.contains(name); });
}

nlohmann::json passkey_rows(const std::vector<Passkey>& passkeys) {
  nlohmann::json rows = nlohmann::json::array();
  for (const Passkey& p : passkeys) {
    rows.push_back({{"created_at", p.created_at},
                    {"credential_id", p.credential_id},
                    {"label", p.label},
                    {"public_key", p.public_key}});
  }
  return rows;
}

nlohmann::json account_passkey_rows(const AccountStore& store, std::string_view name) {
  return store.read([&](const AccountsState& s) {
    auto a = s.accounts.find(name);
    // An unknown name gives the same empty list as an account without passkeys;
    // account_passkey_count tells them apart, with nothing for the first and 0 for the second.
    if (a == s.accounts.end()) return nlohmann::json::array();
    return passkey_rows(a->second.passkeys);
  });
}

std::optional<PendingRequest> find_pending_request(const AccountStore& store, std::string_view request_id,
                                                   std::string_view secret) {
  const std::string digest = secret_digest_text(secret);
  const uint64_t now = store.now();
  return store.read([&](const AccountsState& s) -> std::optional<PendingRequest> {
    auto r = s.requests.find(request_id);
    // Unknown, expired and wrong-secret requests all give nothing, without a reason.
    if (r == s.requests.end() || now >= r->second.expires_at) return std::nullopt;
    if (!digest_texts_match(digest, r->second.secret_hash)) return std::nullopt;
    const AccessRequest& q = r->second;
    return PendingRequest{r->first, q.display_name, q.about, q.asked_at, q.expires_at};
  });
}

// Only existence and expiry are checked here. No secret is asked for; authenticate_account_token
// is what compares one with the invite's digest.
std::optional<LiveInvite> find_live_invite(const AccountStore& store, std::string_view invite_id) {
  const uint64_t now = store.now();
  return store.read([&](const AccountsState& s) -> std::optional<LiveInvite> {
    auto i = s.invites.find(invite_id);
    if (i == s.invites.end() || now >= i->second.expires_at) return std::nullopt;
    const Invite& v = i->second;
    return LiveInvite{v.grants, v.issued_by, v.user, v.display_name, v.expires_at};
  });
}

http::AccountTokenCheck AccountStoreLookup::authenticate_account_token(std::string_view user,
                                                                      std::string_view secret) const {
  // The orvel:: prefix is needed because the member of the same name hides the free function.
  AccountAuthentication a = orvel::authenticate_account_token(*store_, user, secret);
  using K = http::AccountTokenCheck::Kind;
  // Any kind other than Account and Invite becomes Refused.
  K kind = a.kind == AccountAuthentication::Kind::Account  ? K::Account
           : a.kind == AccountAuthentication::Kind::Invite ? K::Invite
                                                           : K::Refused;
  return http::AccountTokenCheck{kind, std::move(a.name)};
}

bool AccountStoreLookup::is_issued_account(std::string_view name) const {
  return orvel::is_issued_account(*store_, name);
}

std::optional<size_t> AccountStoreLookup::account_passkey_count(std::string_view name) const {
  return store_->read([&](const AccountsState& s) -> std::optional<size_t> {
    auto a = s.accounts.find(name);
    if (a == s.accounts.end()) return std::nullopt;
    return a->second.passkeys.size();
  });
}

}  // namespace orvel
