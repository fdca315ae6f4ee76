// The accounts step of the start-up on a NodeContext: what it installs, and
// the link from the accounts to the decider's passkey keys, which is made by
// whichever of the platform, the passkeys flag and the accounts comes last.
#include <gtest/gtest.h>

#include <sstream>

#include "common/base64.h"
#include "node/access/acl.h"
#include "node/platform/platform_state.h"
#include "node/startup/feature_steps.h"
#include "node/startup/node_context.h"
#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using testing::ScratchDir;
using testing::write_file;

// Runs the accounts, passkeys and platform steps directly on a NodeContext in memory, without a
// node process. SetUp writes an ACL and an accounts file with one account, ada, who has one
// passkey, and prepares the context. The tests then call the steps on that shared context and look
// at what they left in it. decider_key() reads the passkey slot from the decider's side, which
// shows whether the steps were linked.
class AccountsStep : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("acl"), "root @node write\n");
    // The public key is stored base64url-encoded, while decider_key() is expected to return the
    // plain "spki-bytes", so the decoding is covered as well.
    write_file(dir.file("accounts.json"),
               R"({"format_version":1,"accounts":[{"user":"ada","grants":["* read"],"passkeys":[)"
               R"({"credential_id":"cred-ada","public_key":")" + base64url_encode("spki-bytes") + R"("}]}]})");
    node.root = dir.file("repos");
    node.auth_users = std::make_shared<const http::OperatorTokens>(http::OperatorTokens{{"root", "t"}});
    std::FILE* quiet = std::fopen("/dev/null", "w");
    Result<std::shared_ptr<AclState>, std::string> acl = load_acl_file(dir.file("acl"), 0, quiet);
    std::fclose(quiet);
    // A fatal failure in SetUp keeps the test body from running, so no test sees a context without
    // its ACL.
    ASSERT_TRUE(acl) << acl.error();
    node.acl = std::move(*acl);
  }

  Status<std::string> load_accounts(std::optional<AuthorizedKeysSettings> keys = std::nullopt) {
    AccountsLoad load;
    load.accounts_path = dir.file("accounts.json");
    load.authorized_keys = std::move(keys);
    return load_accounts_file(node, load, log);
  }

  // The decider's view: the key of ada's passkey, when the slot holds a source.
  std::optional<std::string> decider_key() {
    // Needs an installed platform, since node.platform is dereferenced here.
    std::shared_ptr<const PasskeyKeySource> source = node.platform->cells.passkey_store->load();
    if (!source) return std::nullopt;
    return source->passkey_public_key("ada", "cred-ada");
  }

  ScratchDir dir;
  NodeContext node;
  std::ostringstream log;
};

TEST_F(AccountsStep, InstallsTheStoreAndSetsTheSshFlag) {
  ASSERT_TRUE(load_accounts(AuthorizedKeysSettings{dir.file("authorized_keys"), "/bin/shim", node.root, "/h"}));
  ASSERT_TRUE(node.accounts);
  EXPECT_TRUE(node.ssh_keys_enabled);
  EXPECT_EQ(log.str(), "accounts enabled (1 issued)\n");
  EXPECT_TRUE(node.accounts->is_issued_account("ada"));
  EXPECT_EQ(node.accounts->account_passkey_count("ada"), 1u);
  EXPECT_EQ(node.accounts->find_passkey_account("cred-ada")->user, "ada");
  ASSERT_EQ(node.accounts->account_grants().size(), 1u);
  // SetUp does not create this file, so its presence shows that the load wrote it.
  EXPECT_TRUE(std::filesystem::exists(dir.file("authorized_keys")));
}

TEST_F(AccountsStep, AFailedLoadInstallsNothing) {
  write_file(dir.file("accounts.json"), R"({"format_version":2})");
  Status<std::string> s = load_accounts();
  ASSERT_FALSE(s);
  // rfind with position 0 matches only at the start, so this is a prefix test and the rest of the
  // message may vary.
  EXPECT_EQ(s.error().rfind(dir.file("accounts.json") + ": format_version 2 is newer", 0), 0u) << s.error();
  EXPECT_FALSE(node.accounts);
  EXPECT_FALSE(node.ssh_keys_enabled);
}

TEST_F(AccountsStep, PasskeysReachTheDeciderWhicheverComesLast) {
  enum Step { Platform, Passkeys, Accounts };
  // Three of the six possible orders are enough for each step to come last once. The trace prints
  // the enum values, so the second order appears as 201.
  const std::vector<std::vector<Step>> orders = {
      {Platform, Passkeys, Accounts}, {Accounts, Platform, Passkeys}, {Passkeys, Accounts, Platform}};
  for (const std::vector<Step>& order : orders) {
    SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2]);
    // All three are cleared so that a link made by the previous order cannot satisfy this one.
    node.platform.reset();
    node.passkeys_enabled = false;
    node.accounts.reset();
    for (Step step : order) {
      if (step == Platform) install_platform_state(node, std::make_shared<PlatformState>());
      if (step == Passkeys) enable_passkeys(node);
      if (step == Accounts) {
        ASSERT_TRUE(load_accounts());
      }
    }
    EXPECT_EQ(decider_key(), "spki-bytes");
  }
  // Without --passkeys the decider gets no accounts.
  node.passkeys_enabled = false;
  node.accounts.reset();
  // A fresh platform state is needed, because the one from the last order still holds ada's key
  // source.
  install_platform_state(node, std::make_shared<PlatformState>());
  ASSERT_TRUE(load_accounts());
  EXPECT_EQ(decider_key(), std::nullopt);
}

}  // namespace
}  // namespace orvel
