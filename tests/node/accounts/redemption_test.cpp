// Redemption and the whole road of an account: invite or paid access request,
// redemption, authentication with the token shown once, revocation.
#include <openssl/sha.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>

#include "accounts_api_fixture.h"
#include "support/fault_file_system.h"
#include "node/accounts/access_requests.h"
#include "node/accounts/account_lookups.h"
#include "node/accounts/account_tokens.h"
#include "node/accounts/redeem_invite.h"
#include "node/accounts/retirements.h"
#include "node/http/proof_of_work.h"
#include "node/http/session_store.h"
#include "common/hex.h"
#include "oplog/content_hash.h"
#include "oplog/signatures.h"

namespace orvel {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::kT0;
using testing::passkey_body;
using testing::ssh_ed25519_key;
using Kind = AccountAuthentication::Kind;

const std::string kActorKey = "FC51CD8E6218A1A38DA47ED00230F0580816ED13BA3303AC5DEB911548908025";
const std::string kActorKeyLower = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const std::string kNodeKey = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

class Redemption : public testing::AccountsApiFixture {
 protected:
  void SetUp() override {
    AccountsApiFixture::SetUp();
    Options options;
    options.bind_keys = true;
    options.node_key_hex = kNodeKey;
    make_store(std::move(options));
  }
};

TEST_F(Redemption, InviteRedeemAuthenticateWithTheTokenShownOnceThenRevoke) {
  const std::string credential =
      invite({{"user", "bob"}, {"grants", {"acme/site   write", "* read until=1800000000"}}});
  ASSERT_EQ(authenticate_account_token(*store_, id_of(credential), secret_of(credential)).kind, Kind::Invite);

  Answer a = redeem(credential, {{"ssh_key", ssh_ed25519_key('b') + " laptop"}});
  ASSERT_EQ(a.status, 200) << a.body;
  json j = a.json();
  const std::string token = j["token"];
  EXPECT_EQ(j, json({{"actor_key_bound", false},
                     {"channel", nullptr},
                     {"format_version", 1},
                     {"grants", {"acme/site write", "* read until=1800000000"}},
                     {"note", "a token, when there is one, is shown once; the node stores only its hash."},
                     {"token", token},
                     {"user", "bob"}}));
  EXPECT_EQ(token.size(), 67u);

  // The token authenticates; the file and the listing hold only its digest or nothing.
  EXPECT_EQ(authenticate_account_token(*store_, "bob", token), (AccountAuthentication{Kind::Account, "bob"}));
  // The invite still names its holder, who may only retry the redemption.
  EXPECT_EQ(authenticate_account_token(*store_, id_of(credential), secret_of(credential)).kind, Kind::Invite);
  EXPECT_EQ(authenticate_account_token(*store_, id_of(credential), "1e-wrong").kind, Kind::Refused);
  const std::string file = read_file(accounts_path());
  EXPECT_EQ(file.find(token), std::string::npos);
  EXPECT_NE(file.find(secret_digest_text(token)), std::string::npos);
  EXPECT_EQ(call(context("ops"), "GET", "/api/accounts").body.find(token), std::string::npos);
  // The key is stored without its comment, and sshd lets it in as bob.
  EXPECT_EQ(store_->read([](const AccountsState& s) { return s.accounts.at("bob").ssh_keys; }),
            std::vector<std::string>{ssh_ed25519_key('b')});
  EXPECT_NE(read_file(keys_path()).find(ssh_ed25519_key('b') + " bob\n"), std::string::npos);
  // The invite is spent: asked for another account, it is refused.
  a = redeem(credential, json::object());
  EXPECT_EQ(a.status, 409);
  EXPECT_NE(a.error().find("already redeemed, as `bob`"), std::string::npos) << a.body;

  ASSERT_EQ(post("ops", "/api/accounts/revoke", {{"user", "bob"}}).status, 200);
  EXPECT_EQ(authenticate_account_token(*store_, "bob", token).kind, Kind::Refused);
  EXPECT_EQ(authenticate_account_token(*store_, id_of(credential), secret_of(credential)).kind, Kind::Refused);
  EXPECT_EQ(read_file(keys_path()).find(" bob\n"), std::string::npos);
}

// SHA-256 of "{challenge}:{nonce}" begins with 18 zero bits.
std::string find_stamp(const std::string& challenge) {
  for (uint64_t n = 0;; ++n) {
    const std::string nonce = std::to_string(n);
    const std::string text = challenge + ":" + nonce;
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    if (d[0] == 0 && d[1] == 0 && d[2] < 0x40) return nonce;
  }
}

TEST_F(Redemption, AnAccessRequestPaidWithAStampIsGrantedThenRedeemed) {
  // What the front door does for POST /api/access/challenge and POST /api/access.
  http::SessionStore sessions;
  const std::string challenge = digest_text(sessions.issue_challenge(http::Ceremony::AccessRequest));
  const std::string nonce = find_stamp(challenge);
  ASSERT_TRUE(http::check_proof_of_work(challenge, nonce));
  std::optional<ContentHash> parsed = parse_digest_text(challenge);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(sessions.consume_challenge(http::Ceremony::AccessRequest, *parsed));
  ApiReply asked = add_join_url(
      create_access_request(*store_, {{"challenge", challenge}, {"nonce", nonce}, {"display_name", "Cy"}}),
      "http://node.test", "request");
  ASSERT_EQ(asked.status, 200) << asked.body;
  const std::string credential = testing::body_of(asked)["request"];
  EXPECT_EQ(testing::body_of(asked)["join_url"],
            "http://node.test/join?i=" + id_of(credential) + "&k=" + secret_of(credential));
  EXPECT_FALSE(sessions.consume_challenge(http::Ceremony::AccessRequest, *parsed));  // a stamp is spent once

  // Before the grant the credential is no invite.
  EXPECT_EQ(authenticate_account_token(*store_, id_of(credential), secret_of(credential)).kind, Kind::Refused);
  Answer a = post("ops", "/api/accounts/request/grant", {{"request_id", id_of(credential)}, {"grants", {"* read"}}});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(authenticate_account_token(*store_, id_of(credential), secret_of(credential)).kind, Kind::Invite);

  // An open seat: the holder names the account, trimmed.
  a = redeem(credential, json::object());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "`user` is required: this invite lets you pick your name");
  a = redeem(credential, {{"user", "  cy  "}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["user"], "cy");
  EXPECT_EQ(a.json()["grants"], json({"* read"}));
  EXPECT_EQ(authenticate_account_token(*store_, "cy", a.json()["token"].get<std::string>()).kind, Kind::Account);
  EXPECT_EQ(store_->read([](const AccountsState& s) { return s.accounts.at("cy").display_name; }), "Cy");

  // Redeemed, its `ask-` credential still names the holder who may retry,
  // as an operator's invite's does, and the retry answers the same token.
  EXPECT_EQ(authenticate_account_token(*store_, id_of(credential), secret_of(credential)),
            (AccountAuthentication{Kind::Invite, id_of(credential)}));
  EXPECT_EQ(authenticate_account_token(*store_, id_of(credential), "1e-wrong").kind, Kind::Refused);
  Answer again = redeem(credential, {{"user", "cy"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json(), a.json());
}

TEST_F(Redemption, BodyChecksComeBeforeTheInviteIsLookedUp) {
  const std::string actor_hex = "an actor key is 64 hex characters (an ed25519 public key)";
  std::string blob52("\x00\x00\x00\x0bssh-ed25519\x00\x00\x00\x20", 19);
  blob52.append(33, 'x');
  struct Case {
    const char* what;
    json body;
    std::string error;
  } cases[] = {
      {"actor key not a string", {{"actor_key", 5}}, "`actor_key` must be a string"},
      {"short actor key", {{"actor_key", std::string(63, 'a')}}, actor_hex},
      {"non-hex actor key", {{"actor_key", std::string(63, 'a') + "g"}}, actor_hex},
      {"ssh key not a string", {{"ssh_key", true}}, "`ssh_key` must be a string"},
      {"two lines", {{"ssh_key", ssh_ed25519_key('a') + "\n"}}, "an ssh key must be one line"},
      {"one word", {{"ssh_key", "ssh-ed25519"}}, "an ssh key is `ssh-ed25519 <base64>`"},
      {"rsa", {{"ssh_key", "ssh-rsa AAAAB3NzaC1yc2E"}}, "`ssh-rsa` keys are not registered here; this node uses ssh-ed25519"},
      {"not base64", {{"ssh_key", "ssh-ed25519 AAAA-_"}}, "the key blob is not base64"},
      {"52 bytes", {{"ssh_key", "ssh-ed25519 " + base64_encode(blob52)}}, "that is not an ssh-ed25519 public key"},
      {"bad passkey", {{"passkey", {{"credential_id", "x"}}}}, "`credential_id` and `public_key` are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = call(context("invite-none", "invite-none"), "POST", "/api/accounts/redeem", c.body.dump());
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.error(), c.error);
  }
  // null counts as absent
  Answer a = call(context("invite-none", "invite-none"), "POST", "/api/accounts/redeem",
                  R"({"actor_key":null,"ssh_key":null,"passkey":null})");
  EXPECT_EQ(a.status, 404);
}

TEST_F(Redemption, ANodeThatBindsNoKeysRefusesAnActorKey) {
  make_store();
  const std::string credential = invite({{"user", "bob"}, {"grants", {"* read"}}});
  Answer a = redeem(credential, {{"actor_key", kActorKey}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(),
            "this node does not bind actor keys at redemption; ask the operator to register your key, or to start "
            "the daemon with --invite-binds-keys");
}

TEST_F(Redemption, AnExpiredInviteIsConsumedByTheAttempt) {
  const std::string credential = invite({{"user", "bob"}, {"grants", {"* read"}}, {"expires_in_secs", 60}});
  set_now(kT0 + 60);
  Answer a = redeem(credential, json::array());
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.error(), "this invite has expired");
  a = redeem(credential, json::array());
  EXPECT_EQ(a.status, 404);
  EXPECT_TRUE(read_accounts_file(accounts_path())->invites.empty());
}

TEST_F(Redemption, NameRefusals) {
  const std::string open = invite({{"grants", {"* read"}}});
  invite({{"user", "dee"}, {"grants", {"* read"}}});
  ASSERT_TRUE(store_->update([](AccountsState& s) {
    Account taken;
    taken.passkeys = {Passkey{"cred-taken", "k", "l", 0}};
    s.accounts.emplace("bob", taken);
    s.retired.insert("eve");
    return AccountStore::Edit::Keep;
  }));
  struct Case {
    json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"user", "git"}}, 400, "`git` is reserved"},
      {{{"user", "a b"}}, 400, "a username may hold only ASCII letters, digits, `-`, `_` and `.`"},
      {{{"user", "bob"}}, 409, "`bob` is taken"},
      {{{"user", "ops"}}, 409, "`ops` is already an operator credential; the auth file owns that name"},
      {{{"user", "eve"}}, 409,
       "`eve` was held by somebody else and is never reused: the op log still attributes that name's history to "
       "whoever had it. Choose another."},
      {{{"user", "cy"}, {"passkey", passkey_body("cred-taken")}}, 409, "that credential is already enrolled"},
      {{{"user", "dee"}}, 409, "`dee` is spoken for by an invite not yet redeemed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Answer a = redeem(open, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.error);
  }
  // None of them spent the invite.
  EXPECT_EQ(authenticate_account_token(*store_, id_of(open), secret_of(open)).kind, Kind::Invite);
}

TEST_F(Redemption, WithAPasskeyThereIsNoToken) {
  const std::string credential = invite({{"user", "bob"}, {"grants", {"* read"}}});
  Answer a = redeem(credential, {{"passkey", passkey_body("cred-1", " laptop ")}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["token"], nullptr);
  EXPECT_NE(read_file(accounts_path()).find(R"("token_hash":null,"user":"bob")"), std::string::npos);
  EXPECT_EQ(store_->read([](const AccountsState& s) { return s.accounts.at("bob").passkeys.at(0).label; }), "laptop");
  EXPECT_EQ(authenticate_account_token(*store_, "bob", "").kind, Kind::Refused);
}

// The binding is the account's, written with it; the operator's trusted-keys
// file is never written, whatever it holds: its bytes, inode and mode stay.
TEST_F(Redemption, AnActorKeyIsBoundInLowerCaseWithItsAccountAndTheKeysFileIsLeftAlone) {
  const std::string credential = invite({{"user", "bob"}, {"grants", {"* read"}}});
  Answer a = redeem(credential, {{"actor_key", kActorKey}, {"channel", "bob/ci-1"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["actor_key_bound"], true);
  EXPECT_EQ(a.json()["channel"], "bob/ci-1");
  EXPECT_FALSE(exists(trusted_keys_path()));
  std::optional<ActorKeyBinding> bound =
      store_->read([](const AccountsState& s) { return s.accounts.at("bob").actor_key; });
  EXPECT_EQ(bound, (ActorKeyBinding{"bob/ci-1", kActorKeyLower}));
  EXPECT_NE(read_file(accounts_path()).find("\"actor_key\":\"" + kActorKeyLower + "\""), std::string::npos);

  // Without a channel the key is bound to "<user>/agent".
  const std::string operators = "ops " + kNodeKey.substr(0, 63) + "1";
  write_file(trusted_keys_path(), operators);
  ASSERT_EQ(::chmod(trusted_keys_path().c_str(), 0444), 0);
  struct stat before {};
  ASSERT_EQ(::stat(trusted_keys_path().c_str(), &before), 0);
  const std::string other = invite({{"user", "cy"}, {"grants", {"* read"}}});
  a = redeem(other, {{"actor_key", std::string(64, 'c')}, {"channel", nullptr}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["channel"], "cy/agent");
  struct stat after {};
  ASSERT_EQ(::stat(trusted_keys_path().c_str(), &after), 0);
  EXPECT_EQ(read_file(trusted_keys_path()), operators);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(mode_of(trusted_keys_path()), 0444u);
}

TEST_F(Redemption, ChannelAndBindingRefusalsLeaveTheInviteOutstanding) {
  const std::string credential = invite({{"user", "bob"}, {"grants", {"* read"}}});
  const NodeKeyPair ops = node_signing_key(std::string(32, '\x22'));
  write_file(trusted_keys_path(), "# operators\nops/agent " + hex_lower(ops.public_key()) + "\n# bob/x " +
                                      kActorKeyLower + "\n");
  read_trusted_keys();
  const std::string before = read_file(trusted_keys_path());
  Answer cy = redeem(invite({{"user", "cy"}, {"grants", {"* read"}}}),
                     {{"actor_key", std::string(64, 'c')}, {"channel", "cy/bot"}});
  ASSERT_EQ(cy.status, 200) << cy.body;
  const std::string channel_rule = "`channel` must be `bob/<name>`, where <name> is letters, digits, `-` or `_`";
  struct Case {
    const char* what;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"channel not a string", {{"actor_key", kActorKey}, {"channel", 5}}, 400, "`channel` must be a string"},
      {"another user's prefix", {{"actor_key", kActorKey}, {"channel", "ops/agent"}}, 400, channel_rule},
      {"33 characters", {{"actor_key", kActorKey}, {"channel", "bob/" + std::string(33, 'a')}}, 400, channel_rule},
      {"empty name", {{"actor_key", kActorKey}, {"channel", "bob/"}}, 400, channel_rule},
      {"a dot", {{"actor_key", kActorKey}, {"channel", "bob/a.b"}}, 400, channel_rule},
      {"the node's own key", {{"actor_key", kNodeKey}}, 409,
       "that key is the node's own key; it cannot be bound to an account"},
      {"a key listed under another name", {{"actor_key", upper(hex_lower(ops.public_key()))}}, 409,
       "the trusted-keys file already lists that key under another name"},
      {"a key another account bound", {{"actor_key", std::string(64, 'C')}}, 409,
       "that key is already bound to another account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = redeem(credential, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_EQ(authenticate_account_token(*store_, id_of(credential), secret_of(credential)).kind, Kind::Invite);
  // A commented-out line binds nothing: the key goes to bob/x.
  Answer a = redeem(credential, {{"actor_key", kActorKey}, {"channel", "bob/x"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(read_file(trusted_keys_path()), before);
}

// Revocation keeps the account's binding as revoked, in the same write that
// takes the account out, and never touches the keys file: a keys file that
// cannot be read changes nothing. When the accounts file cannot be written
// the revocation is refused and the account keeps its key and its token.
TEST_F(Redemption, RevokingAnAccountRevokesItsBindingWhateverTheKeysFileIs) {
  testing::FaultFileSystem fs;
  Options options;
  options.bind_keys = true;
  options.node_key_hex = kNodeKey;
  options.fs = &fs;
  make_store(std::move(options));
  std::filesystem::create_directory(trusted_keys_path());  // a keys file that cannot be read
  Answer a = redeem(invite({{"user", "bob"}, {"grants", {"* read"}}}), {{"actor_key", kActorKey}, {"channel", "bob/x"}});
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string token = a.json()["token"];
  const RetirementEntry entry{"bob", "bob/x", kActorKeyLower};
  auto revoked = [&] { return store_->read([&](const AccountsState&) { return store_->retirements_locked().holds(entry); }); };
  const std::string retirements = retirements_path_for(accounts_path());

  fs.fail(testing::FsOp::Rename, 1, ENOSPC, "accounts.json");
  a = post("ops", "/api/accounts/revoke", {{"user", "bob"}});
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(authenticate_account_token(*store_, "bob", token).kind, Kind::Account);
  EXPECT_FALSE(revoked());
  EXPECT_EQ(read_file(retirements), "");  // its line was taken back

  a = post("ops", "/api/accounts/revoke", {{"user", "bob"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(authenticate_account_token(*store_, "bob", token).kind, Kind::Refused);
  EXPECT_TRUE(revoked());
  // It is kept in the retirements file, which a load reads.
  EXPECT_EQ(read_file(retirements), retirement_line(entry));
  Result<AccountsState, std::string> loaded = read_accounts_file(accounts_path(), real_file_system());
  ASSERT_TRUE(static_cast<bool>(loaded)) << loaded.error();
  EXPECT_TRUE(loaded->accounts.empty());
  EXPECT_TRUE(std::filesystem::is_directory(trusted_keys_path()));
}

// A redemption whose answer was lost is finished by its retry: the same
// invite with the same body answers as the first did, with the same token,
// and writes nothing; any other body, a wrong secret, or an account changed
// since (its token replaced, or revoked) is refused. The token is never in
// the file: it is derived again from the invite's secret.
TEST_F(Redemption, ARetryOfARedemptionGetsItsAnswerWhileTheAccountStandsUnchanged) {
  const std::string credential = invite({{"grants", {"* read"}}});  // an open seat
  const json body = {{"user", " cy "}, {"ssh_key", ssh_ed25519_key('c')}, {"actor_key", kActorKey}, {"channel", "cy/x"}};
  Answer first = redeem(credential, body);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = first.json()["token"];
  const std::string file = read_file(accounts_path());
  EXPECT_EQ(file.find(token), std::string::npos);
  EXPECT_EQ(file.find(secret_of(credential)), std::string::npos);
  const uint64_t generation = store_->generation();

  Answer again = redeem(credential, body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json(), first.json());
  EXPECT_EQ(store_->generation(), generation);
  EXPECT_EQ(read_file(accounts_path()), file);
  EXPECT_EQ(authenticate_account_token(*store_, "cy", token).kind, Kind::Account);

  struct Case {
    const char* what;
    json body;
  };
  auto with = [&](const char* key, json value) {
    json b = body;
    if (value.is_null()) b.erase(key);
    else b[key] = std::move(value);
    return b;
  };
  const std::vector<Case> others = {
      {"another name", with("user", "cyd")},
      {"no name", with("user", nullptr)},
      {"another ssh key", with("ssh_key", ssh_ed25519_key('d'))},
      {"no ssh key", with("ssh_key", nullptr)},
      {"another actor key", with("actor_key", std::string(64, 'a'))},
      {"no actor key", with("actor_key", nullptr)},
      {"another channel", with("channel", "cy/y")},
      {"a passkey", with("passkey", passkey_body("cred-9"))},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.what);
    Answer a = redeem(credential, c.body);
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_NE(a.error().find("already redeemed, as `cy`"), std::string::npos) << a.body;
  }
  Answer wrong = call(context(id_of(credential), id_of(credential), "1e-not-the-secret"), "POST",
                      "/api/accounts/redeem", body.dump());
  EXPECT_EQ(wrong.status, 404) << wrong.body;
  EXPECT_EQ(store_->generation(), generation);

  // A token replaced since: the account changed, and the invite no longer authenticates.
  ASSERT_TRUE(store_->update([](AccountsState& s) {
    s.accounts.at("cy").token_hash = secret_digest_text(new_token());
    return AccountStore::Edit::Keep;
  }));
  EXPECT_EQ(authenticate_account_token(*store_, id_of(credential), secret_of(credential)).kind, Kind::Refused);
  EXPECT_EQ(redeem(credential, body).status, 409);
}

// A passkey redemption's retry answers as it did: no token.
TEST_F(Redemption, ARetryOfAPasskeyRedemptionAnswersWithoutAToken) {
  const std::string credential = invite({{"user", "bob"}, {"grants", {"* read"}}});
  const json body = {{"passkey", passkey_body("cred-1", " laptop ")}};
  Answer first = redeem(credential, body);
  ASSERT_EQ(first.status, 200) << first.body;
  Answer again = redeem(credential, body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json(), first.json());
  EXPECT_EQ(again.json()["token"], nullptr);
  EXPECT_EQ(redeem(credential, {{"passkey", passkey_body("cred-2")}}).status, 409);
  EXPECT_EQ(redeem(credential, json::object()).status, 409);
}

// A redeemed invite's retry answers within the invite's own life only: from
// its expires_at on, the credential is refused as an expired invite's is,
// and so is one whose account an earlier build made without keeping that
// life. The account is untouched either way.
TEST_F(Redemption, ARetryAnswersOnlyWithinTheInvitesOwnLife) {
  const std::string credential = invite({{"user", "ada"}, {"grants", {"* read"}}, {"expires_in_secs", 100}});
  Answer first = redeem(credential, json::object());
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = first.json()["token"];
  advance(99);
  EXPECT_EQ(authenticate_account_token(*store_, id_of(credential), secret_of(credential)).kind, Kind::Invite);
  const RedemptionOutcome retried = redeem_invite_outcome(*store_, id_of(credential), secret_of(credential), {});
  EXPECT_EQ(retried.reply.status, 200) << retried.reply.body;
  EXPECT_TRUE(retried.retry);
  advance(1);
  EXPECT_EQ(authenticate_account_token(*store_, id_of(credential), secret_of(credential)).kind, Kind::Refused);
  const RedemptionOutcome late = redeem_invite_outcome(*store_, id_of(credential), secret_of(credential), {});
  EXPECT_EQ(late.reply.status, 403) << late.reply.body;
  EXPECT_EQ(late.reply.body.find(token), std::string::npos);
  EXPECT_EQ(authenticate_account_token(*store_, "ada", token).kind, Kind::Account);

  // The same account as an earlier build wrote it: no life kept, so none left.
  set_now(kT0);
  json file = json::parse(read_file(accounts_path()));
  file["accounts"][0]["redemption"].erase("expires_at");
  Result<AccountsState, std::string> older = parse_accounts_text(file.dump());
  ASSERT_TRUE(older) << older.error();
  Options options;
  options.state = std::move(*older);
  make_store(std::move(options));
  EXPECT_EQ(authenticate_account_token(*store_, "ada", token).kind, Kind::Account);
  EXPECT_EQ(authenticate_account_token(*store_, id_of(credential), secret_of(credential)).kind, Kind::Refused);
}

// The account an invite made is found through the index kept with the
// accounts: after a reload, and not after the account's revocation; an
// invite id no redemption made is refused whatever it is beside.
TEST_F(Redemption, TheAccountAnInviteMadeIsFoundByItsIndex) {
  const std::string ada = invite({{"user", "ada"}, {"grants", {"* read"}}});
  const std::string bob = invite({{"user", "bob"}, {"grants", {"* read"}}});
  ASSERT_EQ(redeem(ada, json::object()).status, 200);
  ASSERT_EQ(redeem(bob, json::object()).status, 200);
  Result<AccountsState, std::string> loaded = read_accounts_file(accounts_path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->redeemed_invites,
            (std::map<std::string, std::string, std::less<>>{{id_of(ada), "ada"}, {id_of(bob), "bob"}}));
  store_->read([&](const AccountsState& s) {
    const auto* made = account_redeemed_from(s, id_of(bob));
    EXPECT_TRUE(made && made->first == "bob");
    EXPECT_EQ(account_redeemed_from(s, "invite-" + new_token()), nullptr);
    EXPECT_EQ(account_redeemed_from(s, id_of(ada) + "x"), nullptr);
    return 0;
  });
  EXPECT_EQ(authenticate_account_token(*store_, "invite-" + new_token(), secret_of(ada)).kind, Kind::Refused);
  ASSERT_EQ(post("ops", "/api/accounts/revoke", {{"user", "bob"}}).status, 200);
  store_->read([&](const AccountsState& s) {
    EXPECT_FALSE(s.redeemed_invites.contains(id_of(bob)));
    EXPECT_EQ(account_redeemed_from(s, id_of(bob)), nullptr);
    return 0;
  });
  EXPECT_EQ(authenticate_account_token(*store_, id_of(bob), secret_of(bob)).kind, Kind::Refused);
  EXPECT_EQ(authenticate_account_token(*store_, id_of(ada), secret_of(ada)).kind, Kind::Invite);
}

// A line that gives exactly the binding a redemption asks for (one an
// earlier version wrote before its redemption failed) is the account's own
// key: the invite redeems with that key, and with no other.
TEST_F(Redemption, ALineGivingTheAskedBindingIsTheAccountsOwn) {
  const std::string credential = invite({{"user", "bob"}, {"grants", {"* read"}}});
  write_file(trusted_keys_path(), "# bound by hand\nbob/agent   " + kActorKeyLower + "  \n");
  read_trusted_keys();
  ASSERT_EQ(::chmod(trusted_keys_path().c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(::stat(trusted_keys_path().c_str(), &before), 0);
  Answer other = redeem(credential, {{"actor_key", std::string(64, 'c')}});
  EXPECT_EQ(other.status, 409) << other.body;
  EXPECT_EQ(other.error(),
            "`bob` is the operator of the trusted key `bob/agent` in this node's keys file; an account of that name "
            "could pass for that key's operator. Choose another.");
  Answer a = redeem(credential, {{"actor_key", kActorKey}});
  ASSERT_EQ(a.status, 200) << a.body;
  struct stat after {};
  ASSERT_EQ(::stat(trusted_keys_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(mode_of(trusted_keys_path()), 0644u);
}

TEST_F(Redemption, AGrantThatNoLongerNormalizesRefusesTheRedemption) {
  ASSERT_TRUE(store_->update([](AccountsState& s) {
    Invite i;
    i.secret_hash = secret_digest_text("secret");
    i.grants = {"* read", "acme/site auditor"};
    i.user = "bob";
    i.expires_at = kT0 + 100;
    s.invites.emplace("invite-hand-made", i);
    return AccountStore::Edit::Keep;
  }));
  Answer a = redeem("invite-hand-made:secret", json::object());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "line 1: `auditor` is a node-wide role; on a repository write `read`");
}

}  // namespace
}  // namespace orvel
