// The accounts as the decider's passkey key source: once attached, an op
// signed by a passkey enrolled on the account its channel names passes the
// signature check; before, or for another account's channel, the key is unknown.
#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "common/base64.h"
#include "node/accounts/account_service.h"
#include "node/platform/decider_fixture.h"
#include "oplog/passkey.h"
#include "support/es256_passkey.h"

namespace orvel {
namespace {

using testing::DeciderRig;

class PasskeyKeySourceTest : public testing::AccountsFixture {};

// A request on `channel` signed by the passkey under `credential_id`.
SequencerRequest passkey_request(const std::string& channel, const std::string& credential_id,
                                 const testing::Es256Passkey& passkey) {
  const std::string payload = encode_view_op(testing::view_op(op::RecordProvenance{"acme/site", "license", "MIT"}));
  testing::PasskeyAssertion a =
      passkey.assert_challenge(expected_challenge(signed_digest(channel, payload)), "https://node.example");
  Witness w;
  w.key_id = credential_id;
  w.signature = a.signature;
  w.scheme = kPasskeyScheme;
  w.authenticator_data = a.authenticator_data;
  w.client_data_json = a.client_data_json;
  return SequencerRequest{channel, payload, std::move(w),
                          std::make_shared<const RelyingParty>(RelyingParty{"https://node.example", "node.example"})};
}

TEST_F(PasskeyKeySourceTest, AnAttachedStoreLetsAnEnrolledPasskeySignOps) {
  testing::Es256Passkey laptop;
  testing::Es256Passkey stranger;
  ASSERT_TRUE(laptop.ok() && stranger.ok());
  Options options;
  Account ada;
  ada.passkeys = {Passkey{"cred-ada", base64url_encode(laptop.spki()), "laptop", testing::kT0}};
  options.state.accounts.emplace("ada", ada);
  options.state.accounts.emplace("bob", Account{});
  make_store(std::move(options));
  auto service = std::make_shared<AccountStoreService>(store_);

  DeciderRig rig;
  const std::string unknown = "signature check failed: UnknownKey(\\\"cred-ada\\\")";
  // Nothing attached yet: the key is unknown.
  EXPECT_NE(rig.check(passkey_request("ada", "cred-ada", laptop)).find(unknown), std::string::npos);

  attach_accounts_to_passkey_store(*rig.cells.passkey_store, service);
  EXPECT_EQ(rig.check(passkey_request("ada", "cred-ada", laptop)), "ok");
  // The credential belongs to ada: on bob's channel it is unknown.
  EXPECT_NE(rig.check(passkey_request("bob", "cred-ada", laptop)).find("UnknownKey"), std::string::npos);
  // Another key under ada's credential id does not verify.
  EXPECT_NE(rig.check(passkey_request("ada", "cred-ada", stranger)).find("bad_signature"), std::string::npos);
}

}  // namespace
}  // namespace orvel
