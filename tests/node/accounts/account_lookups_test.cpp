/*
 * Checks the read-only questions asked of a loaded store: whether a name and secret authenticate,
 * which account a passkey belongs to, and what a pending request or live invite holds. The tests
 * share one seeded state, in which ids, secrets and key encodings overlap on purpose so that a
 * wrong match shows. Time comes from the fixture's clock, and moving it is how the expiry of
 * invites and requests is tested.
 */
#include "node/accounts/account_lookups.h"

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "node/accounts/account_tokens.h"

namespace orvel {
namespace {

using Kind = AccountAuthentication::Kind;
using testing::kT0;
using testing::spki_bytes;

// Seeds a store with two accounts, an invite and an access request, the last two expiring at kT0 +
// 10.
class AccountLookups : public testing::AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    AccountsState s;
    Account ada;
    // The state holds only the digest; the plain token stays in the fixture member for the tests
    // to present.
    ada.token_hash = secret_digest_text(kAdaToken);
    // Three key texts: URL alphabet, standard alphabet, and one that does not decode at all.
    ada.passkeys = {Passkey{"shared", base64url_encode(spki_bytes()), "laptop", 1},
                    Passkey{"std", base64_encode(spki_bytes()), "phone", 2},
                    Passkey{"broken", "!!", "bad", 3}};
    s.accounts.emplace("ada", ada);
    Account bob;  // redeemed with a passkey: no token
    // Has the same credential id as ada's first passkey, so a lookup by id alone must choose
    // between two accounts. The key decodes to plain text that is no P-256 key, and the lookup
    // still returns it.
    bob.passkeys = {Passkey{"shared", base64url_encode("other"), "x", 4}};
    s.accounts.emplace("bob", bob);
    Invite live;
    live.secret_hash = secret_digest_text(kInviteSecret);
    live.grants = {"* read"};
    live.issued_by = "ops";
    live.user = "cy";
    live.expires_at = kT0 + 10;
    s.invites.emplace("invite-live", live);
    // Shares the invite's secret, so a refusal of `ask-1` cannot be put down to a wrong secret.
    s.requests.emplace("ask-1", AccessRequest{secret_digest_text(kInviteSecret), "Dee", "hi", kT0, kT0 + 10});
    Options options;
    options.state = s;
    make_store(std::move(options));
  }

  // Member initializers run before `SetUp`, which already uses both values. GoogleTest builds a
  // new fixture object for each test, so the tokens differ from test to test.
  const std::string kAdaToken = new_token();
  const std::string kInviteSecret = new_token();
};

TEST_F(AccountLookups, TokensAndInviteSecretsAuthenticate) {
  AccountStore& store = *store_;
  EXPECT_EQ(authenticate_account_token(store, "ada", kAdaToken), (AccountAuthentication{Kind::Account, "ada"}));
  EXPECT_EQ(authenticate_account_token(store, "invite-live", kInviteSecret),
            (AccountAuthentication{Kind::Invite, "invite-live"}));

  std::string wrong_same_length = kAdaToken;
  // Swaps the last character for another hexadecimal digit, so the secret keeps its length and
  // form and is still certain to differ.
  wrong_same_length.back() = wrong_same_length.back() == '0' ? '1' : '0';
  struct Case {
    std::string name, secret;
  } refused[] = {
      {"ada", wrong_same_length},
      {"ada", kAdaToken + "0"},
      {"ada", ""},
      {"ada", secret_digest_text(kAdaToken)},  // the stored digest is no credential
      {"bob", ""},                             // no token at all: refused whatever the secret
      {"bob", kAdaToken},
      {"Ada", kAdaToken},
      {"invite-live", kAdaToken},
      {"invite-none", kInviteSecret},
      {"ask-1", kInviteSecret},  // a request is no credential until granted
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name + ":" + c.secret);
    EXPECT_EQ(authenticate_account_token(store, c.name, c.secret).kind, Kind::Refused);
  }

  // The last second in which the invite works; with `expires_at` at kT0 + 10, the comparison has
  // to exclude equality.
  set_now(kT0 + 9);
  EXPECT_EQ(authenticate_account_token(store, "invite-live", kInviteSecret).kind, Kind::Invite);
  set_now(kT0 + 10);  // expires at its own second
  EXPECT_EQ(authenticate_account_token(store, "invite-live", kInviteSecret).kind, Kind::Refused);
  EXPECT_FALSE(find_live_invite(store, "invite-live"));
}

TEST_F(AccountLookups, PasskeysResolveToTheirAccountAndDecodedKey) {
  AccountStore& store = *store_;
  std::optional<PasskeyAccount> a = find_passkey_account(store, "shared");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->user, "ada");  // the first account in name order
  EXPECT_EQ(a->public_key, spki_bytes());
  // The id exists, but its key text does not decode, and the answer is the same as for an unknown
  // id.
  EXPECT_FALSE(find_passkey_account(store, "broken"));
  EXPECT_FALSE(find_passkey_account(store, "none"));

  EXPECT_EQ(passkey_public_key(store, "ada", "std"), spki_bytes());  // standard alphabet, padded
  EXPECT_EQ(passkey_public_key(store, "bob", "shared"), "other");
  EXPECT_FALSE(passkey_public_key(store, "ada", "Shared"));
  // `cy` is named by the invite only and has no account yet.
  EXPECT_FALSE(passkey_public_key(store, "cy", "shared"));
  EXPECT_FALSE(passkey_public_key(store, "ada", "broken"));
}

TEST_F(AccountLookups, AccountsAndTheirPasskeyRows) {
  AccountStore& store = *store_;
  EXPECT_TRUE(is_issued_account(store, "ada"));
  // `ops` appears in the state as the issuer of an invite, which does not make it an account.
  EXPECT_FALSE(is_issued_account(store, "ops"));
  EXPECT_EQ(account_passkey_rows(store, "nobody"), nlohmann::json::array());
  nlohmann::json rows = account_passkey_rows(store, "bob");
  // Compares the whole text, so an extra member would fail too. The keys stand in alphabetical
  // order because nlohmann::json sorts object members.
  EXPECT_EQ(rows.dump(), R"([{"created_at":4,"credential_id":"shared","label":"x","public_key":")" +
                             base64url_encode("other") + "\"}]");
}

TEST_F(AccountLookups, PendingRequestsAndLiveInvites) {
  AccountStore& store = *store_;
  // Needs both the id and the secret: ada's token with the right id finds nothing, nor does the
  // right secret with another id.
  std::optional<PendingRequest> r = find_pending_request(store, "ask-1", kInviteSecret);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request_id, "ask-1");
  EXPECT_EQ(r->display_name, "Dee");
  EXPECT_EQ(r->about, "hi");
  EXPECT_EQ(r->asked_at, kT0);
  EXPECT_EQ(r->expires_at, kT0 + 10);
  EXPECT_FALSE(find_pending_request(store, "ask-1", kAdaToken));
  EXPECT_FALSE(find_pending_request(store, "ask-2", kInviteSecret));

  std::optional<LiveInvite> i = find_live_invite(store, "invite-live");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->user, "cy");
  EXPECT_EQ(i->grants, std::vector<std::string>{"* read"});
  EXPECT_EQ(i->issued_by, "ops");

  set_now(kT0 + 10);
  // Id and secret are right and only the clock has moved: requests, like invites, end at the
  // second of `expires_at`.
  EXPECT_FALSE(find_pending_request(store, "ask-1", kInviteSecret));
}

}  // namespace
}  // namespace orvel
