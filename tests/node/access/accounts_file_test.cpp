/*
 * Tests the JSON text form of the account store in both directions. A state built in memory is
 * serialized and parsed back, and hand-written JSON shows which defects refuse the whole text and
 * which cost only the faulty part. The parser returns either a state or a message, so tests check
 * the result before they read one of the two; parsed() does this for text that has to load. The
 * AccountsFileOnDisk fixture covers what reading from a path adds: a missing file, a UTF-8 check
 * and the path in front of the message.
 */
#include "node/access/accounts_file.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace orvel {
namespace {

// The prefix plus 64 characters. Nothing here depends on that shape: other cases load hashes as
// short as `h`, so the text is carried through, not checked.
const std::string kHash(std::string("1e-") + std::string(64, 'a'));

// Reports a failed parse without ending the test: ASSERT_* needs a function returning void, so
// this uses ADD_FAILURE and hands back an empty state. A later at() on that state throws.
AccountsState parsed(const std::string& text) {
  Result<AccountsState, std::string> s = parse_accounts_text(text);
  if (!s) ADD_FAILURE() << s.error();
  return s ? *s : AccountsState{};
}

// Holds every kind of record, with optional parts both set and unset. Other tests count on details
// here, such as ada being the one account with grants, so a change reaches beyond the round trip.
AccountsState full_state() {
  AccountsState s;
  Account ada;
  ada.token_hash = kHash;
  ada.grants = {"acme/site write", "* read until=1800000000"};
  ada.ssh_keys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA"};
  // The second label is empty on purpose: it has to come back empty and not as `passkey`, the
  // label given when the member is absent.
  ada.passkeys = {Passkey{"q83v", "MFkw", "laptop", 1700000100}, Passkey{"cred2", "MFkx", "", 7}};
  ada.actor_key = ActorKeyBinding{"ada/ci", std::string(64, 'b')};
  ada.display_name = "Ada Lovelace";
  ada.created_at = 1700000000;
  s.accounts.emplace("ada", ada);
  Account bob;  // made with a passkey: no token
  bob.passkeys = {Passkey{"zz", "MFky", "phone", 3}};
  s.accounts.emplace("bob", bob);
  Invite seat;
  seat.secret_hash = kHash;
  seat.grants = {"* read"};
  seat.issued_by = "ops";
  seat.display_name = "Cy";
  seat.expires_at = 1700086400;
  seat.issued_at = 1700000000;
  s.invites.emplace("invite-1e-01", seat);
  // Differs from the first invite in two fields only: it names a user and has no display name, so
  // both optional members are seen set and unset.
  Invite named = seat;
  named.user = "dee";
  named.display_name.reset();
  s.invites.emplace("invite-1e-02", named);
  s.requests.emplace("ask-1e-03", AccessRequest{kHash, "Eve", "I fix docs", 1, 2592001});
  s.retired = {"zed", "mallory"};
  return s;
}

// The single checks come first so that a failure names its field. Comparing whole states then
// covers the fields not listed, and serializing again has to give the same text byte for byte.
TEST(AccountsFile, ReadsBackFieldByField) {
  const AccountsState state = full_state();
  const std::string text = serialize_accounts_state(state);
  AccountsState back = parsed(text);
  ASSERT_EQ(back.accounts.size(), 2u);
  const Account& ada = back.accounts.at("ada");
  EXPECT_EQ(ada.token_hash, kHash);
  EXPECT_EQ(ada.grants, (std::vector<std::string>{"acme/site write", "* read until=1800000000"}));
  EXPECT_EQ(ada.ssh_keys, state.accounts.at("ada").ssh_keys);
  EXPECT_EQ(ada.passkeys, state.accounts.at("ada").passkeys);  // an empty label stays empty
  ASSERT_TRUE(ada.actor_key);
  EXPECT_EQ(ada.actor_key->channel, "ada/ci");
  EXPECT_EQ(ada.actor_key->key, std::string(64, 'b'));
  EXPECT_EQ(ada.display_name, "Ada Lovelace");
  EXPECT_EQ(ada.created_at, 1700000000u);
  EXPECT_FALSE(back.accounts.at("bob").token_hash);
  EXPECT_EQ(back.invites.at("invite-1e-01").user, std::nullopt);
  EXPECT_EQ(back.invites.at("invite-1e-01").display_name, "Cy");
  EXPECT_EQ(back.invites.at("invite-1e-02").user, "dee");
  EXPECT_EQ(back.requests.at("ask-1e-03"), state.requests.at("ask-1e-03"));
  EXPECT_EQ(back.retired, (std::set<std::string, std::less<>>{"mallory", "zed"}));
  EXPECT_EQ(back, state);
  EXPECT_EQ(serialize_accounts_state(back), text);
}

// Pins the exact bytes. Each map key moves into its record as `user`, `invite_id` or `request_id`,
// and maps become lists. Unset members such as the actor key or an invite's user are left out, but
// an unset token hash is written as null, and an empty `about` stays as an empty string.
TEST(AccountsFile, LayoutIsOneCompactLineWithSortedKeysAndNullTokenHash) {
  AccountsState s;
  Account bob;
  bob.passkeys = {Passkey{"zz", "MFky", "phone", 3}};
  bob.created_at = 9;
  s.accounts.emplace("bob", bob);
  Invite open;
  open.secret_hash = "1e-s";
  open.grants = {"* read"};
  open.issued_by = "ops";
  open.expires_at = 20;
  open.issued_at = 10;
  s.invites.emplace("invite-x", open);
  s.requests.emplace("ask-y", AccessRequest{"1e-t", "Cy", "", 1, 2});
  // Given as b, a and written as a, b, because the set keeps its names sorted.
  s.retired = {"b", "a"};
  EXPECT_EQ(serialize_accounts_state(s),
            R"({"accounts":[{"created_at":9,"grants":[],"passkeys":[{"created_at":3,"credential_id":"zz",)"
            R"("label":"phone","public_key":"MFky"}],"ssh_keys":[],"token_hash":null,"user":"bob"}],)"
            R"("format_version":1,"invites":[{"expires_at":20,"grants":["* read"],"invite_id":"invite-x",)"
            R"("issued_at":10,"issued_by":"ops","secret_hash":"1e-s"}],"requests":[{"about":"","asked_at":1,)"
            R"("display_name":"Cy","expires_at":2,"request_id":"ask-y","secret_hash":"1e-t"}],"retired":["a","b"]})"
            "\n");
}

// The version is checked as an integer that is not negative: `"1"`, 1.0 and -1 all count as
// missing, while 0 and 2 are read and refused for not being 1. After that, one record without its
// required members refuses the whole text, so no partial state is returned.
TEST(AccountsFile, LoadErrorsNameTheFirstProblem) {
  const std::string newer =
      " is newer than this binary understands (1); refusing to load rather than drop the fields it does not know";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"[]", "missing format_version"},
      {"{}", "missing format_version"},
      {R"({"format_version":"1"})", "missing format_version"},
      {R"({"format_version":1.0})", "missing format_version"},
      {R"({"format_version":-1})", "missing format_version"},
      {R"({"format_version":2})", "format_version 2" + newer},
      {R"({"format_version":0})", "format_version 0" + newer},
      {R"({"format_version":1,"accounts":[{"user":7}]})", "an account record is missing `user`"},
      {R"({"format_version":1,"accounts":["ada"]})", "an account record is missing `user`"},
      {R"({"format_version":1,"invites":[{"invite_id":"invite-x"}]})",
       "an invite record is missing `invite_id` or `secret_hash`"},
      {R"({"format_version":1,"requests":[{"request_id":"ask-x","secret_hash":"h"}]})",
       "a request record is missing `request_id`, `secret_hash` or `display_name`"},
      {R"({"format_version":1,"requests":[{}]})",
       "a request record is missing `request_id`, `secret_hash` or `display_name`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<AccountsState, std::string> s = parse_accounts_text(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.message);
  }
  // Only the start of the message is compared, as the rest is detail about the syntax error. This
  // text ends after a comma.
  Result<AccountsState, std::string> s = parse_accounts_text("{\"format_version\":1,");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("not JSON: ", 0), 0u) << s.error();
  // A complete object followed by a second one is refused too: nothing but one value may stand in
  // the text.
  s = parse_accounts_text("{\"format_version\":1} {}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("not JSON: ", 0), 0u) << s.error();
}

// Counterpart of the refusals above: a member that is not required and has the wrong type falls
// back to its default, a bad list element is skipped, and unknown members are ignored.
TEST(AccountsFile, ReadsLenientlyWhereItCanGoOn) {
  AccountsState s = parsed(R"({"format_version":1,"extra":true,"accounts":[
      {"user":"ada","grants":["* read",5,null],"ssh_keys":"nope","created_at":-4,
       "passkeys":[{"credential_id":"a"},{"credential_id":"b","public_key":"k"},7],
       "actor_key_channel":"ada/agent","token_hash":5,"unknown":1},
      {"user":"ada","grants":["acme/site write"],"token_hash":"1e-later"}],
    "invites":{"not":"a list"},
    "requests":[{"request_id":"ask-1","secret_hash":"h","display_name":"Cy","about":9}],
    "retired":["b",3,"a","b"]})");
  ASSERT_EQ(s.accounts.size(), 1u);  // the later record of a name wins
  // The second record replaces the first as a whole. Its single grant stands alone, and `* read`
  // from the first is not merged in.
  const Account& ada = s.accounts.at("ada");
  EXPECT_EQ(ada.grants, std::vector<std::string>{"acme/site write"});
  EXPECT_EQ(ada.token_hash, "1e-later");

  // The first ada record again, alone this time, since above the later one hides how its faulty
  // members were read.
  AccountsState first = parsed(R"({"format_version":1,"accounts":[
      {"user":"ada","grants":["* read",5,null],"ssh_keys":"nope","created_at":-4,
       "passkeys":[{"credential_id":"a"},{"credential_id":"b","public_key":"k"},7],
       "actor_key_channel":"ada/agent","token_hash":5}]})");
  const Account& a = first.accounts.at("ada");
  EXPECT_EQ(a.grants, std::vector<std::string>{"* read"});
  EXPECT_TRUE(a.ssh_keys.empty());
  // -4 does not fit an unsigned time, so the field keeps 0.
  EXPECT_EQ(a.created_at, 0u);
  // One of three entries survives: `a` has no public key and 7 is not an object. `b` gets the
  // default label `passkey` and time 0.
  EXPECT_EQ(a.passkeys, (std::vector<Passkey>{Passkey{"b", "k", "passkey", 0}}));
  EXPECT_FALSE(a.actor_key);  // a channel without a key binds nothing
  EXPECT_FALSE(a.token_hash);
  // Written back: no actor key, a null token hash, nothing of the unknown members.
  const std::string back = serialize_accounts_state(first);
  EXPECT_EQ(back.find("actor_key"), std::string::npos);
  EXPECT_NE(back.find(R"("token_hash":null)"), std::string::npos);

  // An object where a list belongs reads as no invites, and the load goes on.
  EXPECT_TRUE(s.invites.empty());
  EXPECT_EQ(s.requests.at("ask-1").about, "");
  // From b, 3, a, b the number is skipped and the repeated b collapses in the set.
  EXPECT_EQ(s.retired, (std::set<std::string, std::less<>>{"a", "b"}));
}

// Blank text is not JSON, yet it loads, whereas `{}` is refused for its missing version. The last
// case holds a no-break space, so blank means Unicode white space, not just ASCII.
TEST(AccountsFile, EmptyAndWhiteSpaceTextIsAnEmptyStore) {
  for (const char* text : {"", "  \n\t", "\xC2\xA0\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parsed(text), AccountsState{});
  }
}

class AccountsFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvel-accounts-file-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early may have left a directory of this name, and old files would spoil the
    // missing-file case.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // test reads them.
  void write(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

  std::filesystem::path dir_;
};

TEST_F(AccountsFileOnDisk, MissingFileIsEmptyAndOtherFailuresNameThePath) {
  // Absence is a success with an empty state; the other failures below are errors.
  Result<AccountsState, std::string> missing = read_accounts_file(path("absent.json"));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, AccountsState{});

  // The byte 0xFF occurs nowhere in UTF-8. The message lacks the `not JSON: ` prefix, so this
  // check answers before the JSON parser does.
  write(path("bad-utf8"), "{\"format_version\":1,\"retired\":[\"\xff\"]}");
  Result<AccountsState, std::string> bad = read_accounts_file(path("bad-utf8"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), path("bad-utf8") + ": stream did not contain valid UTF-8");

  write(path("newer"), "{\"format_version\":3}\n");
  Result<AccountsState, std::string> newer = read_accounts_file(path("newer"));
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().rfind(path("newer") + ": format_version 3 is newer", 0), 0u) << newer.error();

  // A directory exists but cannot be read as a file, so it must not pass for a missing one. The
  // system's wording after the path is left open.
  Result<AccountsState, std::string> dir = read_accounts_file(dir_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().rfind(dir_.string() + ": ", 0), 0u) << dir.error();
}

// Two grants come out of the full state, both ada's. Bob has none and adds no entry, and grants
// waiting in invites are not counted.
TEST(AccountsFile, AccountGrantsFollowNameOrderThenStoredOrder) {
  AccountsState s = full_state();
  std::vector<AccountGrant> grants = account_grants(s);
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].user, "ada");
  EXPECT_EQ(grants[0].grant, "acme/site write");
  EXPECT_EQ(grants[1].grant, "* read until=1800000000");
}

}  // namespace
}  // namespace orvel
