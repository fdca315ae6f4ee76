/*
 * Pins the rules for usernames, free names, display names and passkey registrations, mostly
 * through tables that pair an input with the exact message expected, or with no message when it is
 * accepted. The username rules come in layers: spelling alone, then the accounts, operators and
 * retired names, then the names borne by trusted keys, which are asked through a store. Several
 * inputs break two rules at once, and the message they expect fixes which rule is judged first.
 * Rewording a message or reordering the checks therefore fails here just as a changed rule does.
 */
#include "node/accounts/account_fields.h"

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "common/base64.h"

namespace orvel {
namespace {

using nlohmann::json;
using testing::spki_bytes;

// Reserved words are compared exactly and with letter case: `anon`, `git` and `open-seat` are
// refused while `ANON`, `Git` and `open-seats` pass. The prefix rules need the hyphen, so `invite`
// and `ask` are ordinary names but `invite-` and `ask-`, even with nothing after them, are not.
TEST(AccountFieldRules, Usernames) {
  const std::string chars = "a username may hold only ASCII letters, digits, `-`, `_` and `.`";
  const std::string length = "a username must be 1 to 32 characters";
  // Only the end of the name counts for `.lock`: `a.lock` is refused and `a.lock.b` passes. Single
  // dots inside or at the end are accepted; a leading dot or two in a row are not.
  const std::string ref_part =
      "a username must be a part of a git ref name: it may not begin with `.`, hold `..` or end in `.lock`";
  struct Case {
    std::string name;
    // Holds the whole refusal text; nullopt means the name is accepted.
    std::optional<std::string> message;
  } cases[] = {
      {"ada", std::nullopt},
      {"Ada.Lovelace_1-x", std::nullopt},
      {std::string(32, 'a'), std::nullopt},
      {"", length},
      {std::string(33, 'a'), length},
      {std::string(33, '!'), length},  // length is judged before the characters
      {"ad a", chars},
      {"caf\xC3\xA9", chars},
      {"ada/ci", chars},
      {"anon", "`anon` is the name an unauthenticated request already has"},
      {"ANON", std::nullopt},
      {"invite", std::nullopt},
      {"ask", std::nullopt},
      {"invite-", "a username may not start with `invite-`"},
      {"invite-1e-00", "a username may not start with `invite-`"},
      {"ask-", "a username may not start with `ask-`"},
      {"ask-me", "a username may not start with `ask-`"},
      {"open-seat", "`open-seat` is reserved"},
      {"open-seats", std::nullopt},
      // The operators of the node's own channels.
      {"git", "`git` is reserved"},
      {"key", "`key` is reserved"},
      {"node", "`node` is reserved"},
      {"nodes", std::nullopt},
      {"Git", std::nullopt},
      // A part of a ref git would refuse.
      {"..", ref_part},
      {".git", ref_part},
      {".", ref_part},
      {"a..b", ref_part},
      {"a.lock", ref_part},
      {"a.lock.b", std::nullopt},
      {"a.", std::nullopt},
      {"a.b.c", std::nullopt},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT line, so the trace is what tells which name failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_username(c.name), c.message);
  }
}

// Puts one name in each source, and `ops` in two of them, so the message shows which source
// answered.
TEST(AccountFieldRules, NameFreeChecksAccountsThenOperatorsThenRetired) {
  AccountsState state;
  state.accounts.emplace("ada", Account{});
  state.accounts.emplace("ops", Account{});  // an account and an operator: "taken" comes first
  // A retired name has no account any more and is refused all the same, because the op log still
  // ties its history to the former holder.
  state.retired = {"eve"};
  NameSet operators = {"ops", "root"};
  EXPECT_EQ(check_name_free(operators, state, "ada"), "`ada` is taken");
  EXPECT_EQ(check_name_free(operators, state, "ops"), "`ops` is taken");
  EXPECT_EQ(check_name_free(operators, state, "root"),
            "`root` is already an operator credential; the auth file owns that name");
  EXPECT_EQ(check_name_free(operators, state, "eve"),
            "`eve` was held by somebody else and is never reused: the op log still attributes that name's "
            "history to whoever had it. Choose another.");
  EXPECT_EQ(check_name_free(operators, state, "bob"), std::nullopt);
}

// The names the key lines bear, and their operator parts, exactly: not the
// part after the '/', not another letter case. The store asks the registry in
// force at each call.
TEST(AccountFieldRules, ANameATrustedKeyBearsIsNotIssuable) {
  // 31 zero bytes and a 0x01 make 32 bytes. The lines share this one key because only their names
  // matter to the check.
  const std::string key = std::string(31, '\0') + '\x01';
  TrustedKeys lines = {{"1e-01", std::string("ops"), key},
                       {"1e-02", std::string("ci/agent"), key},
                       {"1e-03", std::string("ci/bot"), key}};
  // The test and the store hold the same registry object, which is what lets the later `replace`
  // reach a store that is already built.
  auto registry = std::make_shared<SharedKeyRegistry>(build_key_registry(lines));
  AccountStoreConfig config;
  // The test only asks this store questions and makes no update through it, so the path need not
  // exist.
  config.file_path = "/nonexistent/accounts.json";
  config.key_names = registry;
  AccountStore store(std::move(config));
  AccountsState state;
  const std::string ops_refusal =
      "`ops` is the name of a trusted key in this node's keys file; an account of that name could pass for that key. "
      "Choose another.";
  // A name without a '/' is refused as the key's own name; for `ci/agent` it is the part before
  // the '/' that is refused, under a different message.
  EXPECT_EQ(check_name_issuable(store, state, "ops"), ops_refusal);
  // The first key name bearing the operator stands for all of them.
  EXPECT_EQ(check_name_issuable(store, state, "ci"),
            "`ci` is the operator of the trusted key `ci/agent` in this node's keys file; an account of that name "
            "could pass for that key's operator. Choose another.");
  // Near misses that must stay free: other letter case (`Ci`, `Ops`), a longer name (`ops2`), the
  // part after the '/' (`agent`, `bot`), and the key name with a different separator (`ci.agent`).
  for (const char* free : {"Ci", "Ops", "ops2", "agent", "bot", "ci.agent"}) {
    EXPECT_EQ(check_name_issuable(store, state, free), std::nullopt) << free;
  }

  // A key line added later counts from the next call on, its operator too.
  lines.push_back({"1e-04", std::string("late"), key});
  lines.push_back({"1e-05", std::string("crew/bot"), key});
  // Replaces the whole table, so the new one is built from the old lines plus the two added.
  // `crew` becomes unavailable only through the operator part of `crew/bot`.
  registry->replace(build_key_registry(lines));
  EXPECT_NE(check_name_issuable(store, state, "late"), std::nullopt);
  EXPECT_NE(check_name_issuable(store, state, "crew"), std::nullopt);
  // The other rules still come first.
  state.accounts.emplace("ops", Account{});
  // `ops` is now both an account and a key name; the answer changes from the key message to
  // "taken".
  EXPECT_EQ(check_name_issuable(store, state, "ops"), "`ops` is taken");
  // Without a keys file only the other rules apply.
  AccountStore keyless(AccountStoreConfig{});
  // A default config carries no registry, and the same name that was refused above is then
  // issuable.
  EXPECT_EQ(check_name_issuable(keyless, AccountsState{}, "ops"), std::nullopt);
}

// The id searched for sits in the second account, so a search that stopped after the first would
// fail. Ids are compared with letter case: `Two` is not `two`.
TEST(AccountFieldRules, CredentialEnrolledLooksAtEveryAccount) {
  AccountsState state;
  Account a;
  a.passkeys = {Passkey{"one", "k", "l", 0}};
  Account b;
  b.passkeys = {Passkey{"two", "k", "l", 0}};
  state.accounts.emplace("a", a);
  state.accounts.emplace("b", b);
  EXPECT_TRUE(credential_enrolled(state, "two"));
  EXPECT_FALSE(credential_enrolled(state, "Two"));
  EXPECT_FALSE(credential_enrolled(state, "three"));
}

// Lengths are counted after trimming and in characters, not bytes. The handle rule also works on
// the trimmed text: 12 hexadecimal digits in either case are refused, while 11 or 13 digits, or 12
// characters with a `g` among them, pass.
TEST(AccountFieldRules, DisplayNames) {
  const std::string length = "a display name must be 1 to 64 characters";
  const std::string control = "a display name must not contain control characters";
  const std::string handle = "a display name must not be spelled like an account handle (12 hexadecimal characters)";
  std::string greek64;
  // Builds 64 characters in 128 bytes, which must pass. One more alpha gives 65 characters and is
  // refused, so a limit counted in bytes would fail the first of the two cases.
  for (int i = 0; i < 64; ++i) greek64 += "\xCE\xB1";  // U+03B1, two bytes each
  struct Case {
    std::string text;
    std::optional<std::string> message;
  } cases[] = {
      {"Ada Lovelace", std::nullopt},
      {"  Ada  ", std::nullopt},
      {"   ", length},
      {"", length},
      {greek64, std::nullopt},
      {greek64 + "\xCE\xB1", length},
      {std::string(65, 'x'), length},
      {"Ada\tLovelace", control},
      {"Ada\xC2\x85Lovelace", control},  // U+0085 inside
      {"\tAda\xC2\x85", std::nullopt},   // at the ends it is white space, trimmed first
      {"Ada\x7f", control},
      {"0123456789ab", handle},
      {"0123456789AB", handle},
      {" 0123456789ab ", handle},
      {"0123456789a", std::nullopt},
      {"0123456789abc", std::nullopt},
      {"0123456789ag", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(check_display_name(c.text), c.message);
  }
}

// The cases follow one registration through its checks: required members, then id, label and key.
// A value that is missing, blank or not a string counts as absent for the id and the key. The id
// of 1365 `*` breaks two rules and must report its length, as that is judged before the alphabet.
TEST(AccountFieldRules, PasskeyRegistrations) {
  const std::string key = base64url_encode(spki_bytes());
  const std::string required = "`credential_id` and `public_key` are required";
  struct Case {
    const char* what;
    json body;
    // The key cases each get one check further. Dropping 26 bytes of 91 leaves the 65-byte point
    // and fails on length; changing only the first byte keeps 91 bytes and fails on the header;
    // passing 0x02 to the helper keeps length and header and fails on the point's form.
    std::string message;
  } cases[] = {
      {"not an object", json::array(), required},
      {"null", nullptr, required},
      {"blank id", {{"credential_id", "  "}, {"public_key", key}}, required},
      {"numeric key", {{"credential_id", "abc"}, {"public_key", 5}}, required},
      {"id too long, even though not base64",
       {{"credential_id", std::string(1365, '*')}, {"public_key", key}},
       "credential id is longer than 1364 characters"},
      {"id not base64", {{"credential_id", "ab c"}, {"public_key", key}}, "credential id is not base64url"},
      {"label too long", {{"credential_id", "abc"}, {"public_key", key}, {"label", std::string(65, 'l')}},
       "label is longer than 64 characters"},
      {"label with a tab", {{"credential_id", "abc"}, {"public_key", key}, {"label", "my\tkey"}},
       "label contains a control character"},
      {"key not base64", {{"credential_id", "abc"}, {"public_key", "!!"}}, "public key is not base64url"},
      {"raw point",
       {{"credential_id", "abc"}, {"public_key", base64url_encode(spki_bytes().substr(26))}},
       "public key is 65 bytes; a P-256 SubjectPublicKeyInfo is 91"},
      {"wrong header",
       {{"credential_id", "abc"}, {"public_key", base64url_encode("\x31" + spki_bytes().substr(1))}},
       "public key is not a P-256 SubjectPublicKeyInfo"},
      {"compressed point",
       {{"credential_id", "abc"}, {"public_key", base64url_encode(spki_bytes(0x02))}},
       "public key is not an uncompressed point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Passkey, std::string> p = check_passkey_registration(c.body, 42);
    // Must stop the test here on success, since `error()` is read next.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.message);
  }
}

// Shows what an accepted registration stores: id and label trimmed, the key as text in whichever
// base64 alphabet it came, and the time passed in.
TEST(AccountFieldRules, PasskeyRegistrationKeepsTrimmedTextsAndDefaultsTheLabel) {
  const std::string standard = base64_encode(spki_bytes());  // '+' and '/' and padding
  const std::string url = base64url_encode(spki_bytes());
  // The id arrives as 1366 characters and fits the limit of 1364 only because the spaces are
  // trimmed before it is measured. At 6 bits a character, 1364 characters carry 1023 bytes.
  Result<Passkey, std::string> p =
      check_passkey_registration({{"credential_id", " " + std::string(1364, 'A') + " "},
                                  {"public_key", "\t" + standard},
                                  {"label", "   "}},
                                 42);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->credential_id, std::string(1364, 'A'));
  EXPECT_EQ(p->public_key, standard);  // the text as sent, not the bytes
  EXPECT_EQ(p->label, "passkey");
  EXPECT_EQ(p->created_at, 42u);

  // A label that is not a string falls back to the default, unlike a key of the wrong type, which
  // is refused. The id `q8-_` uses the two characters that only the URL alphabet has.
  p = check_passkey_registration({{"credential_id", "q8-_"}, {"public_key", url}, {"label", 7}}, 1);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->label, "passkey");
  // `q8` is accepted without padding. U+0085 at the end of the label counts as white space, so it
  // is trimmed before the control character check could refuse it.
  p = check_passkey_registration({{"credential_id", "q8"}, {"public_key", url}, {"label", " Phone\xC2\x85"}}, 1);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->label, "Phone");
}

}  // namespace
}  // namespace orvel
