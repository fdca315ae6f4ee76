// The retirements file: its lines, a cut last line, and how start-up moves an
// older accounts file's retirements into it and finishes a revocation cut
// after its line was synced.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "accounts_fixture.h"
#include "common/hex.h"
#include "node/accounts/retirements.h"
#include "oplog/content_hash.h"
#include "oplog/signatures.h"

namespace orvel {
namespace {

const std::string kKey = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";

TEST(RetirementLines, EachEntryReadsBackAsItWasWritten) {
  struct Case {
    RetirementEntry entry;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"eve", "", ""}, "retired eve\n"},
      {{"eve", "eve/agent", kKey}, "retired eve eve/agent " + kKey + "\n"},
      {{"", "crew/bot", kKey}, "revoked-key crew/bot " + kKey + "\n"},
      {{"a b%c\n\xC3\xA9", "", ""}, "retired a%20b%25c%0A%C3%A9\n"},
  };
  std::string text;
  for (const Case& c : cases) {
    EXPECT_EQ(retirement_line(c.entry), c.line);
    text += c.line;
  }
  Result<RetirementsText, std::string> parsed = parse_retirements_text(text);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->entries.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(parsed->entries[i], cases[i].entry);
  EXPECT_EQ(parsed->whole_bytes, text.size());
}

TEST(RetirementLines, ACutLastLineIsNoEntryAndAnUnknownLineRefusesTheFile) {
  Result<RetirementsText, std::string> cut = parse_retirements_text("retired eve\nretired ma");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->entries, (std::vector<RetirementEntry>{{"eve", "", ""}}));
  EXPECT_EQ(cut->whole_bytes, 12u);

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"retired eve\nforgotten bob\n", "line 2: not `retired"},
      {"retired\n", "line 1: not `retired"},
      {"retired a b\n", "line 1: not `retired"},
      {"retired eve eve/agent ABC\n", "line 1: a key is not 64 lower-case hex digits"},
      {"retired a%2\n", "line 1: a word is empty"},
      {"retired  eve\n", "line 1: a word is empty"},
  };
  for (const auto& [text, message] : bad) {
    Result<RetirementsText, std::string> r = parse_retirements_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().rfind(message, 0), 0u) << r.error();
  }
}

class RetirementsOnDisk : public testing::AccountsFixture {
 protected:
  std::string retired_path() const { return retirements_path_for(accounts_path()); }

  Result<std::shared_ptr<AccountStore>, std::string> load(std::ostringstream& log) {
    AccountsStartup startup;
    startup.path = accounts_path();
    startup.operator_names = NameSet{"ops"};
    startup.acl_loaded = true;
    startup.authorized_keys = ssh_settings();
    return load_accounts_file(startup, log);
  }

  static Account account_with_key(const std::string& channel) {
    Account a;
    a.token_hash = "1e-" + std::string(64, '0');
    a.grants = {"* read"};
    a.ssh_keys = {testing::ssh_ed25519_key('e')};
    a.actor_key = ActorKeyBinding{channel, kKey};
    return a;
  }
};

TEST_F(RetirementsOnDisk, AnAppendIsReadBackAndATakenBackOneIsGone) {
  RetirementsFile file(retired_path(), real_file_system());
  ASSERT_TRUE(file.load());
  const std::vector<RetirementEntry> eve = {{"eve", "eve/agent", kKey}};
  ASSERT_TRUE(file.append(eve));
  file.commit(eve);
  EXPECT_TRUE(file.sets().name_retired("eve"));
  EXPECT_TRUE(file.sets().key_revoked("eve/agent", kKey));
  EXPECT_FALSE(file.sets().key_revoked("eve/other", kKey));
  EXPECT_EQ(mode_of(retired_path()), 0600u);

  const std::vector<RetirementEntry> bob = {{"bob", "", ""}};
  ASSERT_TRUE(file.append(bob));
  EXPECT_TRUE(file.take_back(bob));
  EXPECT_FALSE(file.sets().name_retired("bob"));
  EXPECT_EQ(read_file(retired_path()), retirement_line(eve[0]));

  RetirementsFile again(retired_path(), real_file_system());
  ASSERT_TRUE(again.load());
  EXPECT_TRUE(again.sets().name_retired("eve"));
  EXPECT_FALSE(again.sets().name_retired("bob"));
}

TEST_F(RetirementsOnDisk, AStartCutsALastLineLeftWithoutItsLineFeedAndAppendsAfterTheWholeOnes) {
  const std::string escaped = "retired a%20b a%20b/x " + kKey + "\n";
  write_file(retired_path(), "retired eve\n" + escaped + "retired bo");
  RetirementsFile file(retired_path(), real_file_system());
  ASSERT_TRUE(file.load());
  EXPECT_EQ(read_file(retired_path()), "retired eve\n" + escaped);
  EXPECT_TRUE(file.sets().name_retired("eve"));
  EXPECT_TRUE(file.sets().name_retired("a b"));
  EXPECT_TRUE(file.sets().key_revoked("a b/x", kKey));
  EXPECT_FALSE(file.sets().name_retired("bo"));
  ASSERT_TRUE(file.append({{"cy", "", ""}}));
  EXPECT_EQ(read_file(retired_path()), "retired eve\n" + escaped + "retired cy\n");

  write_file(retired_path(), "retired eve\nnonsense\n");
  std::ostringstream log;
  Result<std::shared_ptr<AccountStore>, std::string> s = load(log);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), retired_path() + ": line 2: not `retired <name>[ <channel> <key>]` or `revoked-key <channel> "
                                        "<key>`: nonsense");
}

// What the accounts file records of the retirements file is checked at
// start: a file that lost recorded lines, or holds others, refuses and is
// left as it was; lines beyond the record load; a last line without its line
// feed is mended when the record counts it and cut off (and said) when not.
TEST_F(RetirementsOnDisk, TheRecordedLinesAreCheckedAtStart) {
  const std::string two = "retired eve\nretired mallory\n";
  write_file(retired_path(), two);
  RetirementsFile first(retired_path(), real_file_system());
  ASSERT_TRUE(first.load());
  const RetirementsRecord recorded = first.record();
  ASSERT_EQ(recorded.lines, 2u);

  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no file
    std::string refusal;              // empty: it loads
    std::string after;                // the file's text after the load
    std::string note;                 // what the load says, when it loads
    uint64_t lines = 2;
  };
  const std::vector<Case> cases = {
      {"as recorded", two, "", two, "", 2},
      {"a revocation beyond the record", two + "retired zed\n", "", two + "retired zed\n", "", 3},
      {"missing", std::nullopt, retired_path() + ": missing, but accounts.json records 2 revocations in it; restore ",
       "", "", 0},
      {"emptied", "", retired_path() + ": holds 0 whole lines, but accounts.json records 2; restore ", "", "", 0},
      {"a line short", "retired eve\n", retired_path() + ": holds 1 whole lines, but accounts.json records 2; ", "", "",
       0},
      {"other lines", "retired eve\nretired malory\n",
       retired_path() + ": its first 2 lines are not the ones accounts.json recorded; restore ", "", "", 0},
      {"a recorded line that lost its line feed", "retired eve\nretired mallory", "", two,
       "its last line had lost its line feed; accounts.json counts it, so it is kept and the line feed put back: "
       "\"retired mallory\"",
       2},
      {"an append cut by a kill", two + "retired ze", "", two,
       "cut off a last line left without its line feed by a revocation that never finished (10 bytes): "
       "\"retired ze\"",
       2},
      {"a recorded line cut short", "retired eve\nretired mall",
       retired_path() + ": holds 1 whole lines and a last line without its line feed, but accounts.json records 2",
       "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(retired_path());
    if (c.text) write_file(retired_path(), *c.text);
    RetirementsFile file(retired_path(), real_file_system());
    std::vector<std::string> notes;
    Status<std::string> loaded = file.load(recorded, "accounts.json", &notes);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().rfind(c.refusal, 0), 0u) << loaded.error();
      // The way out when no copy is left, as the README gives it.
      EXPECT_NE(loaded.error().find(". Only when no copy exists anywhere: with the node stopped, delete the "
                                    "`retirements` member from accounts.json, and the next start takes " +
                                    retired_path() + " as it stands"),
                std::string::npos)
          << loaded.error();
      EXPECT_EQ(exists(retired_path()), c.text.has_value());
      if (c.text) {
        EXPECT_EQ(read_file(retired_path()), *c.text);
      }
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(read_file(retired_path()), c.after);
    EXPECT_EQ(file.record().lines, c.lines);
    if (c.lines == recorded.lines) {
      EXPECT_EQ(file.record(), recorded);
    }
    EXPECT_TRUE(file.sets().name_retired("mallory"));
    if (c.note.empty()) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0], retired_path() + ": " + c.note);
    }
  }

  // A link to nothing is refused whatever is recorded, and stays a link.
  std::filesystem::remove(retired_path());
  std::filesystem::create_symlink(path("elsewhere/retired"), retired_path());
  RetirementsFile dangling(retired_path(), real_file_system());
  Status<std::string> refused = dangling.load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind(retired_path() + ": a link to " + path("elsewhere/retired") + ", which does not exist; ", 0),
            0u)
      << refused.error();
  EXPECT_TRUE(std::filesystem::is_symlink(retired_path()));
}

// An append follows a link as the read did, and keeps the target's mode;
// one that finds the file gone or shorter than what it wrote refuses rather
// than start a file that leaves the earlier revocations out.
TEST_F(RetirementsOnDisk, AnAppendFollowsALinkAndRefusesAFileThatLostLines) {
  std::filesystem::create_directories(path("vol"));
  write_file(path("vol/retired"), "retired eve\n");
  ::chmod(path("vol/retired").c_str(), 0640);
  std::filesystem::create_symlink(path("vol/retired"), retired_path());
  RetirementsFile file(retired_path(), real_file_system());
  ASSERT_TRUE(file.load());
  const RetirementsRecord before = file.record();
  ASSERT_TRUE(file.append({{"bob", "", ""}})) << "through the link";
  EXPECT_TRUE(std::filesystem::is_symlink(retired_path()));
  EXPECT_EQ(read_file(path("vol/retired")), "retired eve\nretired bob\n");
  EXPECT_EQ(mode_of(path("vol/retired")), 0640u);
  EXPECT_EQ(file.record().lines, 2u);
  EXPECT_TRUE(file.take_back({{"bob", "", ""}}));
  EXPECT_EQ(read_file(path("vol/retired")), "retired eve\n");
  EXPECT_EQ(file.record(), before);

  std::filesystem::rename(path("vol/retired"), path("vol/away"));
  Status<std::string> gone = file.append({{"cy", "", ""}});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().find("restore"), std::string::npos) << gone.error();
  EXPECT_FALSE(exists(path("vol/retired")));

  write_file(path("vol/retired"), "");
  Status<std::string> shorter = file.append({{"cy", "", ""}});
  ASSERT_FALSE(shorter);
  EXPECT_NE(shorter.error().find("holds 0 bytes where 12 were written"), std::string::npos) << shorter.error();
  EXPECT_EQ(read_file(path("vol/retired")), "");
}

// An accounts file that holds its retirements itself, as files written
// before the retirements file did: it loads, its retirements move into the
// retirements file, and the next change writes the accounts file without them.
TEST_F(RetirementsOnDisk, AnOlderAccountsFileLoadsAndItsRetirementsMove) {
  AccountsState older;
  older.retired = {"eve", "mallory"};
  older.revoked_actor_keys = {{"eve/agent", kKey}, {"crew/bot", kKey}};
  older.accounts["ada"] = Account{};
  write_file(accounts_path(), serialize_accounts_state(older));

  std::ostringstream log;
  Result<std::shared_ptr<AccountStore>, std::string> s = load(log);
  ASSERT_TRUE(s) << s.error();
  AccountStore& store = **s;
  EXPECT_EQ(read_file(retired_path()), "retired eve eve/agent " + kKey + "\nretired mallory\nrevoked-key crew/bot " +
                                           kKey + "\n");
  store.read([&](const AccountsState& state) {
    EXPECT_TRUE(state.retired.empty());
    EXPECT_TRUE(store.retirements_locked().name_retired("mallory"));
    EXPECT_TRUE(store.retirements_locked().key_revoked("crew/bot", kKey));
    return 0;
  });
  ASSERT_TRUE(store.update([](AccountsState& state) {
    state.accounts.erase("ada");
    return AccountStore::Edit::Keep;
  }));
  Result<AccountsState, std::string> written = read_accounts_file(accounts_path());
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->retired.empty());
  EXPECT_TRUE(written->revoked_actor_keys.empty());

  // A second start finds them where they went, once.
  log.str("");
  s = load(log);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(log.str(), "accounts enabled (0 issued)\n");
  EXPECT_EQ(read_file(retired_path()), "retired eve eve/agent " + kKey + "\nretired mallory\nrevoked-key crew/bot " +
                                           kKey + "\n");
}

// A revocation cut after its line was synced and before the accounts file
// was written: the line is its commit, and the start finishes it.
TEST_F(RetirementsOnDisk, ARevocationCutAfterItsLineIsFinishedAtTheStart) {
  AccountsState state;
  state.accounts["eve"] = account_with_key("eve/agent");
  state.accounts["ada"] = Account{};
  Invite named;
  named.secret_hash = "1e-x";
  named.user = "eve";
  named.expires_at = testing::kT0 + 100;
  state.invites["invite-1"] = named;
  write_file(accounts_path(), serialize_accounts_state(state));
  write_file(retired_path(), "retired eve\n");  // the key's part never made it

  std::ostringstream log;
  Result<std::shared_ptr<AccountStore>, std::string> s = load(log);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(log.str(),
            "accounts: the revocation of `eve` was cut before its accounts file was written; finished\n"
            "accounts enabled (1 issued)\n");
  Result<AccountsState, std::string> written = read_accounts_file(accounts_path());
  ASSERT_TRUE(written) << written.error();
  EXPECT_FALSE(written->accounts.contains("eve"));
  EXPECT_TRUE(written->invites.empty());
  EXPECT_EQ(read_file(keys_path()).find(" eve\n"), std::string::npos);
  (*s)->read([&](const AccountsState&) {
    EXPECT_TRUE((*s)->retirements_locked().key_revoked("eve/agent", kKey));
    return 0;
  });
}

// An accounts file that is missing or blank while something else the node
// keeps shows it has issued accounts (lines in the retirements file, key
// lines in the authorized_keys file it writes) refuses the start, naming the
// file and what to restore, and nothing is written; with neither, or with a
// file that says it holds no accounts, the start goes on.
TEST_F(RetirementsOnDisk, AStartRefusesALostAccountsFileWhileWhatAccountsLeftRemains) {
  const std::string key_line = "command=\"'/usr/lib/orvel/orvel-ssh' -- 'ada'\",restrict " +
                               testing::ssh_ed25519_key('a') + " ada\n";
  struct Case {
    const char* what;
    std::optional<std::string> accounts;  // none: no file
    std::optional<std::string> retired;
    std::optional<std::string> keys;
    std::string refusal;  // empty: it loads
  };
  const std::vector<Case> cases = {
      {"neither file: a first start", std::nullopt, std::nullopt, std::nullopt, ""},
      {"an empty retirements file", std::nullopt, "", std::nullopt, ""},
      {"missing, revocations beside it", std::nullopt, "retired eve\nretired bob\n", std::nullopt,
       accounts_path() + ": missing, but " + retired_path() + " holds 2 revocations: this node has issued accounts. "
                                                              "Restore " + accounts_path() + " from a backup"},
      {"emptied, revocations beside it", "", "retired eve\n", std::nullopt,
       accounts_path() + ": empty, but " + retired_path() + " holds 1 revocations"},
      {"white space only, a revocation and one cut short beside it", "\n \n", "retired eve\nretired bo",
       std::nullopt, accounts_path() + ": empty, but " + retired_path() + " holds 1 revocations"},
      {"missing, ssh keys of its accounts", std::nullopt, std::nullopt, key_line,
       accounts_path() + ": missing, but " + keys_path() + ", which this node writes for sshd, holds 1 ssh keys"},
      {"a file that says it holds none", "{\"format_version\":1}\n", "retired eve\n", key_line, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& p : {accounts_path(), retired_path(), keys_path()}) std::filesystem::remove(p);
    if (c.accounts) write_file(accounts_path(), *c.accounts);
    if (c.retired) write_file(retired_path(), *c.retired);
    if (c.keys) write_file(keys_path(), *c.keys);
    std::ostringstream log;
    Result<std::shared_ptr<AccountStore>, std::string> s = load(log);
    if (c.refusal.empty()) {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(log.str().substr(log.str().rfind("accounts enabled")), "accounts enabled (0 issued)\n");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().rfind(c.refusal, 0), 0u) << s.error();
    EXPECT_NE(s.error().find("Only when no copy exists anywhere: write {\"format_version\":1} into " + accounts_path()),
              std::string::npos)
        << s.error();
    EXPECT_EQ(exists(accounts_path()), c.accounts.has_value());
    if (c.accounts) {
      EXPECT_EQ(read_file(accounts_path()), *c.accounts);
    }
    EXPECT_EQ(exists(keys_path()), c.keys.has_value()) << "the authorized_keys file is not rewritten";
    if (c.keys) {
      EXPECT_EQ(read_file(keys_path()), *c.keys);
    }
  }
}

// An accounts file that is a link: changes replace the file it points to
// and the link stays; the retirements file is the one beside that file. A
// link to nothing on the way refuses the start and nothing is made where it
// points.
TEST_F(RetirementsOnDisk, AnAccountsFileThatIsALinkIsFollowedAndOneToNothingRefuses) {
  std::filesystem::create_directories(path("vol"));
  const std::string target = path("vol/accounts.json");
  std::filesystem::create_symlink(target, accounts_path());
  write_file(target, "");
  std::ostringstream log;
  Result<std::shared_ptr<AccountStore>, std::string> s = load(log);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE((*s)->update([](AccountsState& state) {
    state.accounts["ada"] = Account{};
    state.retired.insert("eve");
    return AccountStore::Edit::Keep;
  }));
  EXPECT_TRUE(std::filesystem::is_symlink(accounts_path()));
  EXPECT_NE(read_file(target).find("\"user\":\"ada\""), std::string::npos);
  EXPECT_EQ(read_file(target + ".retired"), "retired eve\n");
  EXPECT_FALSE(exists(retired_path()));

  // The volume not mounted: its mount point is empty.
  std::filesystem::rename(path("vol"), path("vol.away"));
  std::filesystem::create_directories(path("vol"));
  for (const std::string& given : {accounts_path(), path("linked-dir/accounts.json")}) {
    SCOPED_TRACE(given);
    if (given != accounts_path()) std::filesystem::create_symlink(path("vol/gone"), path("linked-dir"));
    AccountsStartup startup;
    startup.path = given;
    startup.operator_names = NameSet{"ops"};
    startup.acl_loaded = true;
    s = load_accounts_file(startup, log);
    ASSERT_FALSE(s);
    const std::string said = given == accounts_path()
                                 ? given + ": a link to " + target + ", which does not exist; "
                                 : given + ": " + path("linked-dir") + ", on its way, is a link to " +
                                       path("vol/gone") + ", which does not exist; ";
    EXPECT_EQ(s.error().rfind(said + "mount the volume it is on, or restore what it points to from a backup, "
                                     "before starting: a start never writes a new accounts file in place of one "
                                     "it cannot find.",
                              0),
              0u)
        << s.error();
    EXPECT_TRUE(std::filesystem::is_empty(path("vol")));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(accounts_path()));
}

}  // namespace
}  // namespace orvel
