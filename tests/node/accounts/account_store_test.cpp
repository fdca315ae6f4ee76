/*
 * Covers the path an account change takes to disk: the atomic file write, the token and digest
 * texts, the store's updates, the start-up load, and the merging of account grants with those of
 * the ACL file. An update edits a state, writes the accounts file and authorized_keys, and only
 * then becomes visible and raises the generation. Injected file system faults check that a failure
 * at several points leaves memory and both files unchanged. The load tests check what must be
 * configured before a store is opened and which lines the operator sees.
 */
#include "node/accounts/account_store.h"

#include <sstream>

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "node/accounts/account_tokens.h"
#include "node/accounts/write_file_atomically.h"
#include "support/fault_file_system.h"

namespace orvel {
namespace {

using testing::FaultFileSystem;
using testing::FsOp;

class WriteFileAtomically : public testing::AccountsFixture {};

// Two properties matter together: readers find either the old or the new content under the target
// name, and the file is private from before its first byte.
TEST_F(WriteFileAtomically, ReplacesTheFileWithAPrivateOneAndSyncsAroundTheRename) {
  const std::string target = path("sub/dir/accounts.json");
  write_file(path("stale"), "");
  FaultFileSystem fs;
  // Nothing in the test creates `sub/dir`, so the write has to make missing parent directories
  // itself.
  ASSERT_TRUE(write_file_atomically(target, "first\n", fs));
  EXPECT_EQ(read_file(target), "first\n");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(exists(target + ".tmp"));
  // The first sync puts the content on disk before the name points at it; the second makes the
  // rename itself last through a crash.
  EXPECT_EQ(fs.calls(FsOp::Fsync), 2);  // the temporary file, then the directory
  EXPECT_EQ(fs.calls(FsOp::Rename), 1);

  // A stale temporary file readable by everybody is tightened before any byte lands.
  write_file(target + ".tmp", "leftover");
  // Sets the mode outright, because the mode of a newly created file depends on the umask.
  ASSERT_EQ(::chmod((target + ".tmp").c_str(), 0644), 0);
  ASSERT_TRUE(write_file_atomically(target, "second\n", fs));
  EXPECT_EQ(read_file(target), "second\n");
  EXPECT_EQ(mode_of(target), 0600u);
}

// Breaks one step at a time up to and including the rename, the step that replaces the old file.
TEST_F(WriteFileAtomically, AFailureLeavesTheOldFileWholeAndNoTemporaryFile) {
  const std::string target = path("accounts.json");
  write_file(target, "old\n");
  struct Case {
    FsOp op;
    // Steps on the temporary file blame its path; the rename blames the target.
    std::string blamed;  // the path the message names
  } cases[] = {
      {FsOp::Open, target + ".tmp"},   {FsOp::Fchmod, target + ".tmp"}, {FsOp::Write, target + ".tmp"},
      {FsOp::Fsync, target + ".tmp"},  {FsOp::Rename, target},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    FaultFileSystem fs;
    // Arms the first call only. For Fsync that is the one on the temporary file, before the
    // rename; the one on the directory comes when the new content is already in place.
    fs.fail(c.op, 1, EIO);
    Status<std::string> s = write_file_atomically(target, "a much longer new content\n", fs);
    ASSERT_FALSE(s);
    // `rfind` with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(s.error().rfind(c.blamed + ": ", 0), 0u) << s.error();
    EXPECT_EQ(read_file(target), "old\n");
    EXPECT_FALSE(exists(target + ".tmp"));
  }
}

// With the trailing slash the path names a directory, leaving no name to rename onto.
TEST_F(WriteFileAtomically, PathsWithoutAFileNameAreRefused) {
  Status<std::string> s = write_file_atomically(path("dir") + "/", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), path("dir") + "/: not a file path");
}

TEST(AccountTokens, TokensAndDigestsHaveTheDigestTextForm) {
  std::string a = new_token();
  std::string b = new_token();
  EXPECT_NE(a, b);
  for (const std::string& t : {a, b, secret_digest_text(a)}) {
    // 3 characters of prefix and 64 hexadecimal digits, which spell 32 bytes. Tokens and digests
    // look alike, so the form does not tell which of the two a text is.
    ASSERT_EQ(t.size(), 67u);
    EXPECT_EQ(t.substr(0, 3), "1e-");
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  }
  // The digest depends on the text alone. A presented secret can therefore be hashed again and
  // compared with the stored one.
  EXPECT_EQ(secret_digest_text(a), secret_digest_text(a));
  EXPECT_NE(secret_digest_text(a), secret_digest_text(b));
}

// Texts of different length do not match, even when one begins with the other. Two empty texts do
// match, so a caller must refuse a missing digest before comparing.
TEST(AccountTokens, DigestTextsMatchOnlyWhenEqual) {
  EXPECT_TRUE(digest_texts_match("1e-abc", "1e-abc"));
  EXPECT_FALSE(digest_texts_match("1e-abc", "1e-abd"));
  EXPECT_FALSE(digest_texts_match("1e-abc", "1e-ab"));   // a prefix
  EXPECT_FALSE(digest_texts_match("1e-abc", "1e-abc0"));
  EXPECT_FALSE(digest_texts_match("", "x"));
  EXPECT_TRUE(digest_texts_match("", ""));
}

class AccountStoreChanges : public testing::AccountsFixture {
 protected:
  // Puts an account in place, replacing one of the same name, and asks for the edit to be kept.
  // The SSH key is there so that the account also gets a line in authorized_keys.
  static AccountStore::Edit add(AccountsState& s, const std::string& user) {
    Account a;
    // 3 + 64 = 67 characters, the form a stored digest has.
    a.token_hash = "1e-" + std::string(64, '0');
    a.ssh_keys = {testing::ssh_ed25519_key('k')};
    s.accounts.insert_or_assign(user, a);
    return AccountStore::Edit::Keep;
  }
};

TEST_F(AccountStoreChanges, AKeptChangeIsWrittenThenInstalledAndRaisesTheGeneration) {
  AccountStore& store = make_store();
  EXPECT_EQ(store.generation(), 0u);
  // The callback edits the state it is handed and says by its return value whether the edit is to
  // be kept. The three places checked next are memory, the accounts file read back from disk, and
  // authorized_keys, where a line ends in the account name.
  ASSERT_TRUE(store.update([](AccountsState& s) { return add(s, "ada"); }));
  EXPECT_EQ(store.generation(), 1u);
  EXPECT_TRUE(store.read([](const AccountsState& s) { return s.accounts.contains("ada"); }));
  Result<AccountsState, std::string> on_disk = read_accounts_file(accounts_path());
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->accounts.contains("ada"));
  EXPECT_NE(read_file(keys_path()).find(" ada\n"), std::string::npos);

  // A discarded edit changes nothing and writes nothing.
  const std::string before = read_file(accounts_path());
  // Empties the state before discarding it. The account is still there afterwards, so the callback
  // cannot be working on the state readers see.
  ASSERT_TRUE(store.update([](AccountsState& s) {
    s.accounts.clear();
    return AccountStore::Edit::Discard;
  }));
  EXPECT_EQ(store.generation(), 1u);
  EXPECT_EQ(read_file(accounts_path()), before);
  EXPECT_TRUE(store.read([](const AccountsState& s) { return s.accounts.contains("ada"); }));
}

// The two files change together or not at all. Whichever is written first must be put back when
// the second fails, which is why both are compared after each fault.
TEST_F(AccountStoreChanges, AFailedWriteLeavesMemoryAndBothFilesAsTheyWere) {
  FaultFileSystem fs;
  Options options;
  options.fs = &fs;
  AccountStore& store = make_store(std::move(options));
  // Runs without a fault, so there is an account, a key line and generation 1 to fall back to.
  ASSERT_TRUE(store.update([](AccountsState& s) { return add(s, "ada"); }));
  const std::string accounts_before = read_file(accounts_path());
  const std::string keys_before = read_file(keys_path());
  const AccountsState state_before = store.read([](const AccountsState& s) { return s; });

  struct Case {
    const char* what;
    FsOp op;
    std::string path_filter;
  } cases[] = {
      {"accounts temporary file", FsOp::Open, "accounts.json.tmp"},
      {"accounts rename", FsOp::Rename, "accounts.json"},
      {"authorized_keys temporary file", FsOp::Open, "authorized_keys.tmp"},
      {"authorized_keys rename", FsOp::Rename, "authorized_keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The path filter picks which of the two files is hit, as both go through the same operations.
    fs.fail(c.op, 1, ENOSPC, c.path_filter);
    Status<std::string> s = store.update([](AccountsState& st) { return add(st, "bob"); });
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("No space left on device"), std::string::npos) << s.error();
    EXPECT_EQ(store.generation(), 1u);
    // Compares the whole state, which would also catch a `bob` added to memory before the write
    // failed.
    EXPECT_EQ(store.read([](const AccountsState& st) { return st; }), state_before);
    EXPECT_EQ(read_file(accounts_path()), accounts_before);
    EXPECT_EQ(read_file(keys_path()), keys_before);
  }
  // The next change writes normally.
  ASSERT_TRUE(store.update([](AccountsState& s) { return add(s, "cy"); }));
  // Goes from 1 to 2: the four failed updates used up no generation.
  EXPECT_EQ(store.generation(), 2u);
}

// Leaves out one requirement at a time. Unset `operator_names` stands for a node without an auth
// file, as opposed to an empty set of names.
TEST_F(AccountStoreChanges, LoadingGatesOnCredentialsAndTheAcl) {
  std::ostringstream log;
  AccountsStartup startup;
  startup.path = accounts_path();
  startup.acl_loaded = true;
  Result<std::shared_ptr<AccountStore>, std::string> s = load_accounts_file(startup, log);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "--accounts-file needs --auth-file: an issued token is checked where every other credential is");
  startup.operator_names = NameSet{"ops"};
  startup.acl_loaded = false;
  s = load_accounts_file(startup, log);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "--accounts-file needs --acl-file: without a table to grade them against, an issued grant would be a "
            "grant to every repository");
  // Both refusals come before anything is logged or created.
  EXPECT_EQ(log.str(), "");
  EXPECT_FALSE(exists(accounts_path()));
}

// Loads the same paths several times with different file contents; each load returns a new store.
TEST_F(AccountStoreChanges, LoadingReadsTheFileWritesAuthorizedKeysAndSaysHowManyWereIssued) {
  std::ostringstream log;
  AccountsStartup startup;
  startup.path = accounts_path();
  startup.operator_names = NameSet{"ops"};
  startup.acl_loaded = true;
  startup.authorized_keys = ssh_settings();

  // A missing file: an empty store, and authorized_keys with the header alone.
  Result<std::shared_ptr<AccountStore>, std::string> s = load_accounts_file(startup, log);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(log.str(), "accounts enabled (0 issued)\n");
  // The keys file is written even when there are no accounts, so the path sshd is pointed at
  // exists from the first start.
  EXPECT_EQ(read_file(keys_path()),
            "# Generated by orvel-node (D36). Edits are lost at the next account change;\n"
            "# point sshd at a second file rather than editing this one.\n");
  // Loading writes authorized_keys but does not count as a change.
  EXPECT_EQ((*s)->generation(), 0u);
  EXPECT_TRUE((*s)->operator_names().contains("ops"));

  AccountsState state;
  // Called on a plain state here, where the returned Edit has no meaning and is dropped.
  add(state, "ada");
  add(state, "bob");
  write_file(accounts_path(), serialize_accounts_state(state));
  // Empties the text collected so far, so the next comparison sees only the second load's line.
  log.str("");
  s = load_accounts_file(startup, log);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(log.str(), "accounts enabled (2 issued)\n");
  EXPECT_NE(read_file(keys_path()).find(" bob\n"), std::string::npos);

  write_file(accounts_path(), "{\"format_version\":2}");
  s = load_accounts_file(startup, log);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind(accounts_path() + ": format_version 2 is newer", 0), 0u) << s.error();

  // An authorized_keys file that cannot be written ends the start-up. (The
  // accounts file says it holds none: a blank one beside the keys it wrote
  // would be refused as lost.)
  write_file(accounts_path(), "{\"format_version\":1}");
  // A directory occupies the name of the temporary file, so opening it for writing fails.
  std::filesystem::create_directories(keys_path() + ".tmp");
  s = load_accounts_file(startup, log);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind(keys_path() + ".tmp: ", 0), 0u) << s.error();
}

TEST_F(AccountStoreChanges, OperatorLines) {
  AccountsStartup startup;
  startup.authorized_keys = ssh_settings();
  std::ostringstream log;
  print_key_binding_line("/etc/orvel/keys", log);
  print_accounts_lines(startup, log);
  // The first sentence depends only on the keys path passed in. The last names the authorized_keys
  // path from the settings and contains an em dash written as its three UTF-8 bytes.
  EXPECT_EQ(log.str(),
            "accounts: redemption may bind one actor key, kept with its account in the accounts file and in force "
            "beside the keys of /etc/orvel/keys (never written there). The invite is still the operator's "
            "assertion; revoking the account revokes that key\n"
            "accounts: invite-only self-service at /api/accounts (an @node write grant issues; the store can never "
            "grant @node)\n"
            "accounts: writing " +
                keys_path() +
                " \xE2\x80\x94 point sshd's AuthorizedKeysFile at it once, and never edit it: it is regenerated on "
                "every account change\n");
}

// Grants come from two sources, the ACL file and the accounts, and the merged table has to answer
// for both.
TEST_F(AccountStoreChanges, AccountGrantsJoinTheGrantsInForce) {
  AccountStore& store = make_store();
  ASSERT_TRUE(store.update([](AccountsState& s) {
    Account a;
    // Grant texts in an account carry no user name; the account's own name supplies it. The
    // deadline is an absolute second that must lie after kT0 and no later than kT0 + 5, so it has
    // to move if kT0 does.
    a.grants = {"acme/site write", "* read until=1700000005"};
    s.accounts.emplace("ada", a);
    return AccountStore::Edit::Keep;
  }));
  Result<AclTable, std::string> file = parse_acl_text("ops @node write\nada other/repo read\n");
  ASSERT_TRUE(file);
  GrantsInForce g = grants_in_force(*file, &store, testing::kT0);
  EXPECT_TRUE(acl_allows(*g.table, "ada", GrantTarget::repository("acme/site"), GrantLevel::Write));
  EXPECT_TRUE(acl_allows(*g.table, "ada", GrantTarget::repository("other/repo"), GrantLevel::Read));
  // Only the `*` grant covers this repository, which makes it the probe for the deadline below.
  EXPECT_TRUE(acl_allows(*g.table, "ada", GrantTarget::repository("any/thing"), GrantLevel::Read));
  EXPECT_TRUE(holds_node_write("ops", *g.table));
  g = grants_in_force(*file, &store, testing::kT0 + 5);  // the `*` grant's deadline has come
  EXPECT_FALSE(acl_allows(*g.table, "ada", GrantTarget::repository("any/thing"), GrantLevel::Read));
  // Without a store the file's grants stand alone, so ada loses even read access to `acme/site`.
  g = grants_in_force(*file, nullptr, testing::kT0);
  EXPECT_FALSE(acl_allows(*g.table, "ada", GrantTarget::repository("acme/site"), GrantLevel::Read));
}

}  // namespace
}  // namespace orvel
