// The people page, the join family and the front door, rendered and handled
// in process over a real account store in a temporary directory: the tables
// of small texts (grant sentences, expiry phrases, contact links, the
// redemption request), the contact line file, and the handlers' courses with
// requests the test builds, hostile Host values included.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "node/accounts/account_management.h"
#include "node/accounts/account_tokens.h"
#include "node/accounts/fake_request.h"
#include "node/http/http_test_support.h"
#include "node/pages/front_door_page.h"
#include "node/pages/invite_redemption.h"
#include "node/pages/join_page.h"
#include "node/pages/operator_lines.h"
#include "node/pages/people_page.h"
#include "node/pages/task_page.h"
#include "support/es256_passkey.h"

namespace orvel {
namespace {

using http::testing::read_file;
using http::testing::TempDir;
using http::testing::write_file;
using nlohmann::json;
using testing::CapturedAnswer;
using testing::FakeRequest;
namespace fs = std::filesystem;

// Every expiry in these tests is written relative to this one value instead of the wall clock, so
// a phrase such as "in about 60 minutes" comes out the same on each run.
constexpr uint64_t kNow = 1'800'000'000;

// Matches may overlap, because the search resumes one character after the last hit and not after
// the whole piece: "aa" is found twice in "aaa". An empty piece would match at each position and
// give the text's length plus one.
size_t count_of(std::string_view text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The unit changes only when two of the larger one are full: 7199 seconds are still 119 minutes
// and 7200 become 2 hours, while 172799 are 47 hours and 172800 become 2 days. Division rounds
// down, except that 1 to 59 seconds show as 1 minute, not 0. An expiry equal to the present moment
// already counts as expired.
TEST(ExpiryPhrase, RoundsDownInDaysHoursAndMinutes) {
  struct Case {
    int64_t left;
    std::string phrase;
  } cases[] = {
      {-5, "expired"},
      {0, "expired"},
      {1, "in about 1 minutes"},
      {59, "in about 1 minutes"},
      {119, "in about 1 minutes"},
      {120, "in about 2 minutes"},
      {3600, "in about 60 minutes"},
      {3659, "in about 60 minutes"},
      {7199, "in about 119 minutes"},
      {7200, "in about 2 hours"},
      {172799, "in about 47 hours"},
      {172800, "in about 2 days"},
      {2592000, "in about 30 days"},
  };
  for (const Case& c : cases) {
    // The sum is made in signed arithmetic because `left` may be negative: -5 gives a moment five
    // seconds before kNow, which is then turned back into the unsigned type the function takes.
    EXPECT_EQ(format_expiry_phrase(static_cast<uint64_t>(static_cast<int64_t>(kNow) + c.left), kNow), c.phrase)
        << c.left;
  }
}

// A grant is a target, a level and an optional `until=` in seconds. The target loses its ".git",
// repeated spaces do not matter, and a plus sign before the digits is accepted. An `until` that
// cannot be read as a 64-bit number, such as "soon", "-5" or nothing at all, drops the expiry
// phrase but keeps the rest. A target without a level comes back as it stands.
TEST(GrantSentence, SaysWhatTheGrantLetsItsHolderDo) {
  const std::string soon = std::to_string(kNow + 3600);
  struct Case {
    std::string grant;
    std::string sentence;
  } cases[] = {
      {"acme/site.git write until=" + soon, "push to acme/site, until in about 60 minutes"},
      {"acme/site write until=+" + soon, "push to acme/site, until in about 60 minutes"},
      {"acme/site.git write until=" + std::to_string(kNow - 1), "push to acme/site, until expired"},
      {"* read", "read every repository on this node"},
      {"acme/site propose", "propose changes to acme/site"},
      {"acme/site own", "own acme/site"},
      {"acme/site", "acme/site"},
      {"", ""},
      {"acme/site  read   until=soon", "read acme/site"},
      {"acme/site read until=99999999999999999999999", "read acme/site"},  // beyond 64 bits
      {"acme/site read until=-5", "read acme/site"},
      {"acme/site read until=", "read acme/site"},
  };
  for (const Case& c : cases) EXPECT_EQ(grant_sentence(c.grant, kNow), c.sentence) << c.grant;
}

TEST(ContactLink, LinksAddressesAndEscapesEverything) {
  struct Case {
    std::string contact;
    std::string markup;
  } cases[] = {
      {"ops@example.org", "<a href=\"mailto:ops@example.org\">ops@example.org</a>"},
      {"write to ops@example.org", "write to ops@example.org"},
      {"https://example.org/contact", "<a href=\"https://example.org/contact\">https://example.org/contact</a>"},
      {"http://x\"><b>", "<a href=\"http://x&quot;&gt;&lt;b&gt;\">http://x&quot;&gt;&lt;b&gt;</a>"},
      {"@handle", "<a href=\"mailto:@handle\">@handle</a>"},
      {"<script>", "&lt;script&gt;"},
      {"javascript:alert(1)", "javascript:alert(1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_contact_link(c.contact), c.markup) << c.contact;
}

// The first field of a name wins even when it is empty, so "k=&k=second" gives an empty value and
// not "second". Names are compared whole ("ik" is not "i"), the part after "#" is not searched,
// and a value that decodes to a control character, as %0D does, counts as absent. A plus sign
// decodes to a space, %2B to a plus sign.
TEST(UrlQueryField, ReadsFormFieldsOfTheQueryOnly) {
  struct Case {
    std::string url;
    std::string name;
    std::optional<std::string> value;
  } cases[] = {
      {"/join?i=a&k=b%2Bc", "k", "b+c"},
      {"/join?i=a+b&k=c", "i", "a b"},
      {"/join?k=&k=second", "k", "second"},
      {"/join?i=a#k=hidden", "k", std::nullopt},
      {"/join", "i", std::nullopt},
      {"/join?ik=x", "i", std::nullopt},
      {"/join?i=%0Dx", "i", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(url_query_field(c.url, c.name), c.value) << c.url;
}

// The link's own fields `i` and `k` are left out of the request. A key of "+++" decodes to three
// spaces and counts as not given, so a form box left blank does no harm. A passkey needs both its
// id and its public key: the id alone yields an empty object, while the label may be missing.
TEST(RedemptionRequest, TakesOnlyTheFieldsThatMakeSense) {
  struct Case {
    std::string body;
    json request;
  } cases[] = {
      {"i=x&k=y&user=ada", {{"user", "ada"}}},
      {"i=x&k=y&ssh_key=+++&user=ada", {{"user", "ada"}}},
      {"ssh_key=ssh-ed25519+AAAA+me", {{"ssh_key", "ssh-ed25519 AAAA me"}}},
      {"credential_id=q83v", json::object()},
      {"credential_id=q83v&public_key=MFkw",
       {{"passkey", {{"credential_id", "q83v"}, {"public_key", "MFkw"}}}}},
      {"credential_id=q83v&public_key=MFkw&label=this+browser",
       {{"passkey", {{"credential_id", "q83v"}, {"label", "this browser"}, {"public_key", "MFkw"}}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(redemption_request(c.body), c.request) << c.body;
}

// Both grants name the same repository, one with ".git" and one without, and both must end in the
// same clone line, hence the count of 2. The later steps are numbered after the clone lines, so
// they are 3 and 4 here and would move if the number of grants changed.
TEST(YoureIn, StepsFollowTheGrantsAndTheHostOnlyWhenKnown) {
  const json password = {{"user", "ada"}, {"token", "1e-tok"}, {"grants", {"acme/site.git write", "acme/site read"}}};
  JoinPageResult page = render_youre_in(password, std::string("https://git.example.org"), std::nullopt);
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.session_user);
  EXPECT_EQ(count_of(page.body, "<pre class=\"cmd\">git clone https://ada@git.example.org/acme/site.git</pre>"), 2u);
  EXPECT_NE(page.body.find("<span class=\"step\">3</span>Stop being asked"), std::string::npos);
  // The page shows a shell command inside HTML: its single quotes appear as &#39;, and each "\\n"
  // in this literal is a backslash and an n on the page, which printf turns into a line break when
  // the reader runs it.
  EXPECT_NE(page.body.find("printf &#39;protocol=https\\nhost=git.example.org\\nusername=ada\\npassword=1e-tok\\n&#39; "
                           "| git credential approve"),
            std::string::npos);
  EXPECT_NE(page.body.find("<span class=\"step\">4</span>Teach your agent"), std::string::npos);
  EXPECT_NE(page.body.find("curl -u ada https://git.example.org/sync.md &gt;&gt; AGENTS.md"), std::string::npos);

  // No known host, only a grant on every repository, a passkey account.
  const json passkey = {{"user", "bo"}, {"token", nullptr}, {"grants", {"* write"}}};
  // A null token stands for an account without a password, and only then does the result name a
  // `session_user`. The grant "* write" names no single repository to clone, so there is no clone
  // step and the numbering starts at 1 with the credential step.
  page = render_youre_in(passkey, std::nullopt, std::nullopt);
  EXPECT_EQ(page.session_user, "bo");
  EXPECT_EQ(page.body.find("git clone"), std::string::npos);
  EXPECT_NE(page.body.find("<span class=\"step\">1</span>Stop being asked"), std::string::npos);
  EXPECT_NE(page.body.find("<span class=\"step\">2</span>Teach your agent"), std::string::npos);
  EXPECT_NE(page.body.find("curl -u bo &lt;this node&gt;/sync.md"), std::string::npos);
  EXPECT_NE(page.body.find("<h2>No password</h2>"), std::string::npos);

  // Without a host, the clone line and the credential command name "<this node>".
  page = render_youre_in(password, std::nullopt, std::nullopt);
  EXPECT_NE(page.body.find("git clone &lt;this node&gt;/acme/site.git</pre>"), std::string::npos);
  EXPECT_NE(page.body.find("protocol=https\\nhost=&lt;this node&gt;\\nusername=ada"), std::string::npos);
}

TEST(FrontDoor, AskSectionAndScriptOnlyWithAccounts) {
  FrontDoorInputs in;
  // With default inputs there are no accounts, so nothing on the page needs a script: both the
  // flag and the markup are checked, since the flag and the body could otherwise disagree about
  // whether one is loaded.
  JoinPageResult plain = render_front_door(in);
  EXPECT_FALSE(plain.loads_script);
  EXPECT_EQ(plain.body.find("<script"), std::string::npos);
  EXPECT_EQ(plain.body.find("id=\"ask\""), std::string::npos);
  EXPECT_NE(plain.body.find("with the credentials you were given.</p>"), std::string::npos);
  EXPECT_NE(plain.body.find("<body class=\"task door\">"), std::string::npos);
  EXPECT_NE(plain.body.find("ask the operator where its installer is published"), std::string::npos);

  // Turning accounts on brings in the ask form. It starts out hidden, and the noscript text gives
  // readers without scripts another way to reach the operator.
  in.accounts = true;
  in.contact = "https://example.org/hi";
  in.install_command = "curl -fsSL https://example.org/i.sh | sh";
  in.docs_url = "https://docs.example.org";
  JoinPageResult asked = render_front_door(in);
  EXPECT_TRUE(asked.loads_script);
  // The script element must be the last thing in the body, so the check is on the end of the page
  // and not just on its presence.
  EXPECT_TRUE(asked.body.ends_with("<script src=\"/static/webauthn.js\" defer></script></body></html>"));
  EXPECT_NE(asked.body.find("<form id=\"ask\" hidden>"), std::string::npos);
  const std::string link = "<a href=\"https://example.org/hi\">https://example.org/hi</a>";
  EXPECT_NE(asked.body.find(", or write to " + link + ".</p>"), std::string::npos);
  EXPECT_NE(asked.body.find("Without it, write to " + link + " instead.</p></noscript>"), std::string::npos);
  EXPECT_NE(asked.body.find("<pre class=\"cmd\">curl -fsSL https://example.org/i.sh | sh</pre>"), std::string::npos);
  EXPECT_NE(asked.body.find("href=\"https://docs.example.org\">Read the documentation"), std::string::npos);

  // Only the contact is taken away here, with accounts still on: the noscript text then has to say
  // that no other address exists instead of offering a broken link.
  in.contact.reset();
  EXPECT_NE(render_front_door(in).body.find("This node's operator has published no other address.</p></noscript>"),
            std::string::npos);
}

// Gives the permission bits together with setuid, setgid and sticky, without the file type. A file
// that cannot be examined gives 0, which differs from the expected 0600, so a missing file fails
// the comparison instead of passing it.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The rows run in order on one file, and a refused save must leave the earlier line in place, so a
// refused row expects the content of the last accepted one. Reordering the rows means changing
// their expected contents. Nothing creates the ".orvel" directory beforehand, so the first save
// has to.
TEST(ContactLine, SaveChecksTrimsWritesAndRemoves) {
  TempDir dir;
  const std::string root = dir.path().string();
  const fs::path file = dir.path() / ".orvel" / "contact";
  // The limit is 200 characters: 199 letters and one "é" are 201 bytes and still pass, while 201
  // letters do not. In the U+0085 row the literal is split before "b" because a hex escape takes
  // in all hex digits that follow, and "b" is one of them.
  struct Case {
    std::string text;
    bool saved;
    std::optional<std::string> content;  // the file after the save; nothing: no file
  } cases[] = {
      {std::string(200, 'a'), true, std::string(200, 'a') + "\n"},
      {std::string(201, 'b'), false, std::string(200, 'a') + "\n"},  // refused: the previous line stays
      {std::string(199, 'c') + "é", true, std::string(199, 'c') + "é\n"},  // characters, not bytes
      {"  ops@example.org \t ", true, "ops@example.org\n"},
      {"a\tb", false, "ops@example.org\n"},
      {"a\nb", false, "ops@example.org\n"},
      {"a\xc2\x85" "b", false, "ops@example.org\n"},  // U+0085 is a control character
      {"   ", true, std::nullopt},
      {"", true, std::nullopt},  // removing what is not there is fine
  };
  for (const Case& c : cases) {
    Status<std::string> saved = save_contact_line(root, c.text);
    EXPECT_EQ(saved.ok(), c.saved) << c.text;
    // A saved line ends in a newline on disk, which the reader takes off again, so the value read
    // back is the content less its last character.
    if (c.content) {
      EXPECT_EQ(read_file(file), *c.content) << c.text;
      EXPECT_EQ(mode_of(file), 0600u) << c.text;
      EXPECT_EQ(read_contact_line(root), c.content->substr(0, c.content->size() - 1));
    } else {
      // Blank text means "remove the line", and the reader then reports no contact instead of an
      // empty one. The directory itself stays, since the check after the loop still lists it and
      // expects it to be empty.
      EXPECT_FALSE(fs::exists(file)) << c.text;
      EXPECT_EQ(read_contact_line(root), std::nullopt);
    }
  }
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / ".orvel"), fs::directory_iterator()), 0);
}

// The files are written directly and not through save_contact_line, so the readers also meet texts
// that saving would refuse. They differ on one point: a control character is let through in a
// contact but makes an install command count as absent. A blank first line and bytes that are not
// UTF-8 give nothing from either reader.
TEST(OperatorLines, ReadersTakeTheFirstLineTrimmed) {
  TempDir dir;
  const std::string root = dir.path().string();
  fs::create_directories(dir.path() / ".orvel");
  struct Case {
    std::string text;
    std::optional<std::string> contact;
    std::optional<std::string> install;
  } cases[] = {
      {"  curl -fsSL https://x/i.sh | sh  \nsecond\n", "curl -fsSL https://x/i.sh | sh", "curl -fsSL https://x/i.sh | sh"},
      {"\n", std::nullopt, std::nullopt},
      {"a\x01" "b\n", "a\x01" "b", std::nullopt},  // a command with a control character is not shown
      {"\xff\xfe", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(dir.path() / ".orvel" / "contact", c.text);
    write_file(dir.path() / ".orvel" / "install-command", c.text);
    EXPECT_EQ(read_contact_line(root), c.contact);
    EXPECT_EQ(read_install_command(root), c.install);
  }
}

// The word is looked for only at the very start of the query, so "x=1&said=granted" gives nothing,
// while anything after the next "&" is ignored. The word only selects one of several fixed
// sentences; an unknown one such as "<b>" gives none, so text from the URL is not echoed on the
// page.
TEST(PeopleLede, FirstSaidWordOfTheTarget) {
  struct Case {
    std::string target;
    std::optional<std::string> lede;
  } cases[] = {
      {"/people?said=granted", "Let in. The link they already hold now works."},
      {"/people?said=declined&x=1", "Declined. Their link says only that it is not valid."},
      {"/people?said=contact", "Saved. The front page offers it to anybody who arrives with nothing."},
      {"/people?said=bad", "That did not work. Nothing changed."},
      {"/people?x=1&said=granted", std::nullopt},
      {"/people?said=<b>", std::nullopt},
      {"/people", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> lede = people_lede(c.target);
    EXPECT_EQ(lede ? std::optional<std::string>(std::string(*lede)) : std::nullopt, c.lede) << c.target;
  }
}

// --- the handlers over a real store ----------------------------------------

// An account store in a temporary directory at a fixed clock, an operator
// "root" (@node write) and a reader "plain" (* read), one repository.
class PeopleAndJoin : public ::testing::Test {
 protected:
  // The store keeps digests of secrets, and the tests present the plain ones: "sa" opens ask-a.
  // Entries whose expiry is exactly kNow (ask-gone, invite-old) count as expired. ask-a and ask-b
  // share the creation time 100 and ask-0 has 50, so the listing has to sort by time first and by
  // id after that.
  void SetUp() override {
    AccountStoreConfig config;
    config.file_path = (dir.path() / "accounts.json").string();
    // The clock reads the fixture's field at each call, so a test may move time by setting `now`.
    // The store therefore depends on the fixture staying alive.
    config.clock = [this] { return now; };
    AccountsState state;
    state.requests["ask-b"] = AccessRequest{secret_digest_text("sb"), "Bea", "", 100, kNow + 86400};
    state.requests["ask-a"] = AccessRequest{secret_digest_text("sa"), "Al <x>", "docs & tests", 100, kNow + 86400};
    state.requests["ask-0"] = AccessRequest{secret_digest_text("s0"), "Old", "", 50, kNow + 86400};
    state.requests["ask-gone"] = AccessRequest{secret_digest_text("sg"), "Gone", "", 10, kNow};
    // This invite fixes its user name, "ada", whereas invite-open carries neither a user nor a
    // display name and leaves the choice to whoever redeems it. The page and the redemption differ
    // between the two, so tests need both.
    state.invites["invite-x"] =
        Invite{secret_digest_text("sx"), {"acme/site.git write", "* read"}, "root", std::string("ada"),
               std::string("Ada L"), kNow + 3600, kNow - 10};
    state.invites["invite-open"] =
        Invite{secret_digest_text("so"), {"acme/site read"}, "root", std::nullopt, std::nullopt, kNow + 7200, kNow};
    state.invites["invite-old"] =
        Invite{secret_digest_text("sold"), {"acme/site read"}, "root", std::nullopt, std::nullopt, kNow, kNow - 99};
    // ann has no display name, so the accounts table has to fall back to the user name, and her
    // two passkeys are what its last column counts.
    Account ann;
    ann.grants = {"acme/site.git read", "acme/tools write"};
    ann.passkeys = {Passkey{"c1", "k1", "laptop", 1}, Passkey{"c2", "k2", "phone", 2}};
    state.accounts["ann"] = ann;
    store = std::make_shared<AccountStore>(std::move(config), std::move(state));
    grants = GrantTable({{"root", {LiveGrant{GrantTarget::node(), GrantLevel::Write}}},
                         {"plain", {LiveGrant{GrantTarget::every_repo(), GrantLevel::Read}}}});
  }

  // Builds a fresh set of inputs on each call, which a test can then alter without affecting other
  // calls. `grants` is a plain pointer to the fixture's table, and the repository callback copies
  // `repos` when it is called, so clearing `repos` in a test takes effect on the next request.
  PeoplePageInputs people(std::string user = "root") {
    PeoplePageInputs in;
    in.store = store;
    in.grants = &grants;
    in.user = std::move(user);
    in.root = dir.path().string();
    in.scheme = "http";
    in.body_limit = 1024;
    in.repositories = [this] { return repos; };
    return in;
  }

  // The handler takes ownership of the request, so the answer is kept in a shared object that the
  // test can still read afterwards. If nothing was sent, a response with status 0 comes back, so
  // the caller's status check fails without reading an empty optional. Use this only where an
  // answer is expected.
  http::Response call_people(const PeoplePageInputs& in, std::string method, std::string target,
                             std::string body = {}, http::Headers headers = {{"Host", "node.test:8417"}}) {
    auto answer = std::make_shared<CapturedAnswer>();
    http::SendOutcome sent = handle_people_page(
        std::make_unique<FakeRequest>(std::move(method), std::move(target), std::move(headers), std::move(body), answer),
        in);
    EXPECT_TRUE(sent.is_written());
    return answer->response.value_or(http::Response{0, {}, {}});
  }

  // The path is passed beside the target and is not derived from it, so a test for another page
  // must give both, as the front door test does. Passkeys are on here; a test that wants them off
  // has to call handle_join_post itself.
  http::Response call_join(std::string method, std::string target, std::string body = {},
                           http::Headers headers = {{"Host", "node.test:8417"}}, std::string_view path = "/join") {
    JoinPageInputs in;
    in.store = store;
    in.path = path;
    in.passkeys = true;
    in.sessions = &sessions;
    in.scheme = "http";
    in.root = dir.path().string();
    auto answer = std::make_shared<CapturedAnswer>();
    handle_join_page(
        std::make_unique<FakeRequest>(std::move(method), std::move(target), std::move(headers), std::move(body), answer),
        in);
    return answer->response.value_or(http::Response{0, {}, {}});
  }

  // Names are compared exactly, case included, and the first match wins. A missing header gives
  // nothing, which tests can tell apart from one with an empty value.
  static std::optional<std::string> header(const http::Response& r, std::string_view name) {
    for (const http::Header& h : r.headers) {
      if (h.name == name) return h.value;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the store goes before the clock value it reads and
  // the directory that holds its file. Keep `dir` and `now` above `store`.
  TempDir dir;
  uint64_t now = kNow;
  std::shared_ptr<AccountStore> store;
  GrantTable grants;
  std::vector<std::string> repos = {"acme/site", "acme/tools"};
  http::SessionStore sessions;
};

TEST_F(PeopleAndJoin, PeopleRefusesWithoutStoreWithoutGrantsAndToNonOperators) {
  PeoplePageInputs in = people();
  in.store.reset();
  http::Response r = call_people(in, "GET", "/people");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("Account self-service is off"), std::string::npos);

  in = people();
  // A null table must mean refusal, not "no rules to apply": even "root" gets 403 here. "plain" is
  // refused too, since reading every repository does not make somebody an operator.
  in.grants = nullptr;  // never skips the check
  for (const char* method : {"GET", "POST"}) {
    r = call_people(in, method, "/people", "action=contact&contact=x");
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_NE(r.body.find("Not yours to see"), std::string::npos);
    r = call_people(people("plain"), method, "/people", "action=contact&contact=x");
    EXPECT_EQ(r.status, 403) << method;
  }
  // The POSTs above carried a valid contact action, so an empty result shows that the refusal came
  // before the action and not merely in place of its answer.
  EXPECT_FALSE(read_contact_line(dir.path().string()));
}

TEST_F(PeopleAndJoin, PeoplePageListsRequestsAccountsAndInvites) {
  write_file(dir.path() / "x", "");
  ASSERT_TRUE(save_contact_line(dir.path().string(), "a \"quoted\" <line>").ok());
  http::Response r = call_people(people(), "GET", "/people?said=granted");
  ASSERT_EQ(r.status, 200);
  // The headers are compared as one ordered list, so an extra, missing or reordered header fails
  // the test as well as a wrong value.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "private, no-store"},
      {"Content-Security-Policy", std::string(http::kPagePolicy)},
      {"Referrer-Policy", "same-origin"},
      {"X-Content-Type-Options", "nosniff"}};
  std::vector<std::pair<std::string, std::string>> got;
  for (const http::Header& h : r.headers) got.emplace_back(h.name, h.value);
  EXPECT_EQ(got, want);
  const std::string& page = r.body;
  EXPECT_NE(page.find("<p class=\"lede\">Let in. The link they already hold now works.</p>"), std::string::npos);
  // Oldest first, equal times by id; the expired request is not listed.
  const size_t old = page.find("<tr><td>Old</td>");
  const size_t al = page.find("<tr><td>Al &lt;x&gt;</td><td>docs &amp; tests</td>");
  const size_t bea = page.find("<tr><td>Bea</td><td><span class=\"muted\">They wrote nothing.</span>");
  // A piece that is not found gives npos, the largest size_t. The chain of comparisons together
  // with the last check therefore proves that all three rows exist, not only that they are in
  // order.
  EXPECT_TRUE(old < al && al < bea && bea != std::string::npos) << page;
  EXPECT_EQ(page.find("Gone"), std::string::npos);
  EXPECT_NE(page.find("<select id=\"ask-a-repo\" name=\"repo\" required><option value=\"acme/site\">acme/site</option>"
                      "<option value=\"acme/tools\">acme/tools</option></select> <label for=\"ask-a-level\">may</label>"),
            std::string::npos);
  EXPECT_NE(page.find("<select id=\"invite-repo\""), std::string::npos);
  // One button for each unexpired request: ask-0, ask-a and ask-b.
  EXPECT_EQ(count_of(page, "Let them in"), 3u);
  // Accounts: the user in both columns without a display name, grants without ".git".
  EXPECT_NE(page.find("<tr><td>ann</td><td class=\"mono\">ann</td><td class=\"mono\">acme/site read, acme/tools write"
                      "</td><td class=\"mono\">2</td></tr>"),
            std::string::npos);
  // Unexpired invites only: by display name, else by user, else nothing.
  EXPECT_NE(page.find("<h2>Invited, not yet arrived</h2>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td>Ada L</td><td class=\"mono\">acme/site write, * read</td></tr>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td></td><td class=\"mono\">acme/site read</td></tr>"), std::string::npos);
  // Of the two unexpired invites only invite-open has no name to show. invite-old has none either,
  // so listing it by mistake would raise this count to 2.
  EXPECT_EQ(count_of(page, "<tr><td></td>"), 1u);
  EXPECT_NE(page.find("value=\"a &quot;quoted&quot; &lt;line&gt;\"> <button type=\"submit\">Save</button>"),
            std::string::npos);
}

TEST_F(PeopleAndJoin, PeoplePageWithoutRepositoriesOffersOnlyDecline) {
  repos.clear();
  // `said` comes second in this query, so the page must carry no lede, even though the word itself
  // is a known one.
  http::Response r = call_people(people(), "GET", "/people?x=1&said=granted");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("class=\"lede\""), std::string::npos);
  EXPECT_NE(r.body.find("so there is nothing to grant"), std::string::npos);
  EXPECT_EQ(r.body.find("Let them in"), std::string::npos);
  EXPECT_EQ(count_of(r.body, ">Decline</button>"), 3u);
  EXPECT_NE(r.body.find("<p>No repositories on this node yet.</p>"), std::string::npos);
}

// The rows share one store and depend on their order: ask-a can be granted once, and the same form
// sent again is "bad"; ask-b goes the same way with decline. A successful invite is not among them
// because it answers with a page, not with a redirect.
TEST_F(PeopleAndJoin, PeopleActionsRedirectWithTheirWord) {
  struct Case {
    std::string body;
    std::string word;
  } cases[] = {
      {"", "bad"},
      {"action=shout", "bad"},
      {"action=grant&request_id=ask-a&repo=acme%2Fsite", "bad"},  // no level
      {"action=grant&request_id=ask-nope&repo=acme%2Fsite&level=read", "bad"},
      {"action=grant&request_id=ask-gone&repo=acme%2Fsite&level=read", "bad"},  // expired
      {"action=grant&request_id=ask-a&repo=acme%2Fsite&level=read", "granted"},
      {"action=grant&request_id=ask-a&repo=acme%2Fsite&level=read", "bad"},  // answered already
      {"action=decline", "bad"},
      {"action=decline&request_id=ask-b", "declined"},
      {"action=decline&request_id=ask-b", "bad"},
      {"action=invite&display_name=Cy", "bad"},  // no grant
      {"action=contact&contact=%09tab", "bad"},  // not read as "remove it"
      {"action=contact&contact=a%0Ab", "bad"},
      {"action=invite&display_name=%01&repo=acme%2Fsite&level=read", "bad"},
      {"action=contact&contact=+ops%40example.org+", "contact"},
  };
  for (const Case& c : cases) {
    http::Response r = call_people(people(), "POST", "/people", c.body);
    EXPECT_EQ(r.status, 303) << c.body;
    // The outcome travels as a word in the address. With status 303 the browser fetches that page
    // with GET, so reloading it does not send the form again.
    EXPECT_EQ(header(r, "Location"), "/people?said=" + c.word) << c.body;
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(read_contact_line(dir.path().string()), "ops@example.org");
  // The granted request is an open-seat invite under its own id and secret.
  EXPECT_EQ(authenticate_account_token(*store, "ask-a", "sa").kind, AccountAuthentication::Kind::Invite);
  // Even the right secret no longer finds the declined request.
  EXPECT_FALSE(find_pending_request(*store, "ask-b", "sb"));
  http::Response page = call_people(people(), "GET", "/people?said=declined");
  EXPECT_EQ(page.body.find("<tr><td>Bea</td>"), std::string::npos);
  EXPECT_NE(page.body.find("Declined. Their link says only that it is not valid."), std::string::npos);
}

TEST_F(PeopleAndJoin, InviteLinkIsShownOnceAndNeedsAPlainHost) {
  // A copy of the whole state is taken, so the later comparison catches a change anywhere in it
  // and not just an added invite.
  const AccountsState before = store->read([](const AccountsState& s) { return s; });
  auto live_invites = [&] { return list_accounts(*store)["invites"].size(); };
  const size_t invites_before = live_invites();
  // The link is built from the Host header, so a value that could break out of markup, a shell
  // command or the URL has to be refused, and so does a missing one.
  for (const char* host : {"node.test\"><script>", "a b", "x/y", "h'$(touch${IFS}x)'"}) {
    http::Response r =
        call_people(people(), "POST", "/people", "action=invite&display_name=Cy&repo=acme%2Fsite&level=write",
                    {{"Host", host}});
    EXPECT_EQ(header(r, "Location"), "/people?said=bad") << host;
  }
  http::Response r = call_people(people(), "POST", "/people", "action=invite&display_name=Cy&repo=acme%2Fsite&level=write",
                                 {});
  EXPECT_EQ(header(r, "Location"), "/people?said=bad");
  // The host must be checked before the invite is made; otherwise each refusal would leave behind
  // an invite whose link nobody was shown.
  EXPECT_EQ(store->read([](const AccountsState& s) { return s; }), before);

  r = call_people(people(), "POST", "/people", "action=invite&display_name=Cy+%3Cb%3E&repo=acme%2Fsite&level=write");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Cache-Control"), "private, no-store");
  EXPECT_NE(r.body.find("<h2>A link for Cy &lt;b&gt;</h2><pre class=\"cmd\">http://node.test:8417/join?i=invite-"),
            std::string::npos);
  // Counted as a difference, so the test does not depend on how many invites the fixture starts
  // with or whether the list includes expired ones.
  EXPECT_EQ(live_invites(), invites_before + 1);
  r = call_people(people(), "POST", "/people", "action=invite&repo=acme%2Fsite&level=read");
  EXPECT_NE(r.body.find("<h2>A link for whoever opens it</h2>"), std::string::npos);
}

TEST_F(PeopleAndJoin, PeoplePostRefusesOtherOriginsAndOversizedBodies) {
  http::Response r = call_people(people(), "POST", "/people", "action=contact&contact=x",
                                 {{"Host", "node.test:8417"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("cross_origin"), std::string::npos);
  PeoplePageInputs in = people();
  // The limit is set to the exact size of the body below: 24 bytes are accepted and 25 are
  // refused, which pins the comparison at its edge.
  in.body_limit = 24;
  const std::string body = "action=contact&contact=x";  // 24 bytes
  r = call_people(in, "POST", "/people", body + "y");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(json::parse(r.body), (json{{"error", "request body too large"}, {"limit_bytes", 24}, {"actual_bytes", 25}}));
  EXPECT_FALSE(read_contact_line(dir.path().string()));
  r = call_people(in, "POST", "/people", body);
  EXPECT_EQ(header(r, "Location"), "/people?said=contact");
}

// The request is built by hand because call_people expects an answer to be written, and here the
// connection fails while the body is read. The failure has to be set before the request is moved
// into the handler. Neither a response nor a saved contact may result.
TEST_F(PeopleAndJoin, UnreadablePeopleBodySendsNothing) {
  auto answer = std::make_shared<CapturedAnswer>();
  auto request = std::make_unique<FakeRequest>("POST", "/people", http::Headers{}, "action=contact&contact=x", answer);
  request->fail_reads(IoError::from_errno(ECONNRESET));
  http::SendOutcome sent = handle_people_page(std::move(request), people());
  EXPECT_FALSE(sent.is_written());
  EXPECT_FALSE(answer->response);
  EXPECT_FALSE(read_contact_line(dir.path().string()));
}

// A wrong secret, a missing one, an expired entry and an account name all get the same heading and
// status 200, so these do not tell a visitor which of the cases applies. A request still waiting
// for an answer is recognised by its own id and secret.
TEST_F(PeopleAndJoin, JoinLinkStates) {
  struct Case {
    std::string target;
    std::string heading;
  } cases[] = {
      {"/join", "This invite is not valid"},
      {"/join?i=invite-x", "This invite is not valid"},
      {"/join?i=invite-x&k=wrong", "This invite is not valid"},
      {"/join?i=invite-x&k=sx", "You&#39;re invited"},
      {"/join?i=ask-a&k=sa", "You asked"},
      {"/join?i=ask-a&k=wrong", "This invite is not valid"},
      {"/join?i=ask-gone&k=sg", "This invite is not valid"},
      {"/join?i=invite-old&k=sold", "This invite is not valid"},
      {"/join?i=ann&k=anything", "This invite is not valid"},
  };
  for (const Case& c : cases) {
    http::Response r = call_join("GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_NE(r.body.find("<h1>" + c.heading + "</h1>"), std::string::npos) << c.target;
    EXPECT_EQ(header(r, "X-Robots-Tag"), "noindex, nofollow");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  }
}

TEST_F(PeopleAndJoin, InvitePageNamesWhatItGives) {
  // invite-x expires 3600 seconds after the clock's time, hence "in about 60 minutes". Its two
  // grants fill two rows, of which only the first carries the label "you may".
  http::Response r = call_join("GET", "/join?i=invite-x&k=sx");
  const std::string& page = r.body;
  EXPECT_EQ(header(r, "Content-Security-Policy"), std::string(http::kScriptedPagePolicy));
  EXPECT_NE(page.find("<meta name=\"robots\" content=\"noindex, nofollow\"><meta property=\"og:image\" "
                      "content=\"http://node.test:8417/static/card.png\"><title>orvel: you&#39;re invited</title>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><td>you will be</td><td class=\"mono\">ada</td></tr><tr><td>shown as</td><td>Ada L</td>"
                      "</tr><tr><td>invited by</td><td class=\"mono\">root</td></tr><tr><td>expires</td><td>in about 60 "
                      "minutes</td></tr><tr><td>you may</td><td>push to acme/site</td></tr><tr><td></td><td>read every "
                      "repository on this node</td></tr>"),
            std::string::npos);
  // A named invite asks for no name and carries its user on the claim box.
  EXPECT_EQ(page.find("claim-user"), std::string::npos);
  EXPECT_EQ(page.find("Pick your username"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"claim-passkey\" hidden data-user=\"ada\">"), std::string::npos);

  r = call_join("GET", "/join?i=invite-open&k=so");
  EXPECT_NE(r.body.find("<input id=\"claim-user\" name=\"user\""), std::string::npos);
  EXPECT_NE(r.body.find("<div id=\"claim-passkey\" hidden>"), std::string::npos);
}

TEST_F(PeopleAndJoin, HostileHostsReachNoLinkOrCommand) {
  for (const char* host : {"node.test\"><script>alert(1)</script>", "h'$(touch${IFS}x)'", "a b:80", "x/y@z"}) {
    http::Response r = call_join("GET", "/join?i=invite-x&k=sx", {}, {{"Host", host}});
    EXPECT_EQ(r.body.find("og:image"), std::string::npos) << host;
    // Looks for the tag without attributes, as the hostile value has it, so a script element with
    // a `src` does not trip the check.
    EXPECT_EQ(r.body.find("<script>"), std::string::npos) << host;
  }
  // The redemption itself still succeeds with such a host. The commands fall back to the "<this
  // node>" placeholder, because the reader is meant to paste them into a shell.
  http::Response r = call_join("POST", "/join", "i=invite-open&k=so&user=cy", {{"Host", "h'$(touch${IFS}x)'"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("touch"), std::string::npos);
  EXPECT_NE(r.body.find("git clone &lt;this node&gt;/acme/site.git"), std::string::npos);
  EXPECT_NE(r.body.find("host=&lt;this node&gt;\\nusername=cy"), std::string::npos);
}

// The status tells two kinds of failure apart: 400 when the link is good but the form is not, so
// the visitor can correct it, and 403 when the link itself does not hold. An empty `said` leaves
// the wording of the reason unchecked.
TEST_F(PeopleAndJoin, FailedRedemptionsLeaveTheInviteUsable) {
  struct Case {
    std::string body;
    uint16_t status;
    std::string said;
  } cases[] = {
      {"i=invite-open&k=so", 400, "`user` is required: this invite lets you pick your name"},
      {"i=invite-open&k=so&user=bad+name", 400, ""},
      {"i=invite-open&k=so&user=cy&ssh_key=not+a+key", 400, ""},
      {"i=invite-open&k=wrong&user=cy", 403, "This invite is not valid"},
      {"i=invite-open&user=cy", 403, "This invite is not valid"},
      {"i=ann&k=whatever&user=cy", 403, "This invite is not valid"},
      {"i=invite-old&k=sold&user=cy", 403, "This invite is not valid"},
  };
  for (const Case& c : cases) {
    http::Response r = call_join("POST", "/join", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find(c.status == 400 ? "That did not go through" : "This invite is not valid"), std::string::npos);
    if (!c.said.empty()) {
      EXPECT_NE(r.body.find(c.said), std::string::npos) << c.body;
    }
    EXPECT_EQ(header(r, "Set-Cookie"), std::nullopt);
  }
  // A cross-site claim redeems nothing.
  http::Response r = call_join("POST", "/join", "i=invite-open&k=so&user=cy",
                               {{"Host", "node.test:8417"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("cross_origin"), std::string::npos);
  EXPECT_EQ(sessions.session_count(), 0u);
  // A body over 8192 bytes is refused like a foreign credential.
  r = call_join("POST", "/join", "i=invite-open&k=so&user=cy&pad=" + std::string(8192, 'x'));
  EXPECT_EQ(r.status, 403);
  // The same invite went through every refused attempt with a good link, the cross-site one and
  // the oversized one, and must still be open before it is redeemed below.
  EXPECT_EQ(authenticate_account_token(*store, "invite-open", "so").kind, AccountAuthentication::Kind::Invite);

  r = call_join("POST", "/join", "i=invite-open&k=so&user=cy");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<h1>You&#39;re in</h1>"), std::string::npos);
  EXPECT_EQ(header(r, "Set-Cookie"), std::nullopt);
  // Used once: the same form again finishes that redemption (its answer may
  // have been lost), and asked for another name it is refused.
  http::Response again = call_join("POST", "/join", "i=invite-open&k=so&user=cy");
  EXPECT_EQ(again.status, 200);
  // The whole body is compared, so a repeat that issued a different password would fail here.
  EXPECT_EQ(again.body, r.body);
  http::Response other = call_join("POST", "/join", "i=invite-open&k=so&user=cy2");
  EXPECT_EQ(other.status, 400);
  EXPECT_NE(other.body.find("already redeemed"), std::string::npos) << other.body;
}

TEST_F(PeopleAndJoin, PasskeyRedemptionSignsTheBrowserIn) {
  testing::Es256Passkey passkey;
  std::string key;
  // The key travels in a form, where a bare "+" would decode to a space and spoil the base64 text.
  for (char c : base64_encode(passkey.spki())) {  // form-encoded: '+', '/' and '=' escaped
    if (c == '+' || c == '/' || c == '=') {
      key += c == '+' ? "%2B" : c == '/' ? "%2F" : "%3D";
    } else {
      key += c;
    }
  }
  const std::string form = "i=invite-x&k=sx&credential_id=q83v&public_key=" + key + "&label=this+browser";
  // A node without passkeys ignores the passkey fields: a password account.
  JoinPageResult without = handle_join_post(store.get(), form, std::nullopt, std::nullopt, false);
  EXPECT_EQ(without.status, 200);
  EXPECT_FALSE(without.session_user);
  EXPECT_NE(without.body.find("<h2>Your password</h2>"), std::string::npos);
  // The redemption just made has used up the invite and taken the name "ada", so the account is
  // erased and the invite put back under the same secret. Without both steps the next POST would
  // not be a first redemption.
  const Status<std::string> restored = store->update([](AccountsState& s) {  // the invite again, for the passkey route
    s.accounts.erase("ada");
    s.invites["invite-x"] = Invite{secret_digest_text("sx"), {"acme/site.git write"}, "root", std::string("ada"),
                                   std::nullopt, kNow + 3600, kNow};
    return AccountStore::Edit::Keep;
  });
  ASSERT_TRUE(restored.ok());
  http::Response r = call_join("POST", "/join", form);
  ASSERT_EQ(r.status, 200) << r.body;
  std::optional<std::string> cookie = header(r, "Set-Cookie");
  ASSERT_TRUE(cookie);
  EXPECT_TRUE(cookie->starts_with("orvel_session=1e-"));
  EXPECT_TRUE(cookie->ends_with("; Path=/; Max-Age=43200; SameSite=Lax; HttpOnly"));
  // "orvel_session=" is 14 characters long, so the token runs from there to the first semicolon.
  // Looking it up shows that the cookie belongs to a real session for "ada" and not just that it
  // has the right shape.
  const std::string token = cookie->substr(14, cookie->find(';') - 14);
  EXPECT_EQ(sessions.find_session(token), "ada");
  EXPECT_NE(r.body.find("<h2>No password</h2>"), std::string::npos);

  // The same form again is a retry: it carries only the link and the
  // passkey's public data, so it signs nobody in.
  http::Response again = call_join("POST", "/join", form);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_FALSE(header(again, "Set-Cookie"));
  EXPECT_NE(again.body.find("This page signs nobody in."), std::string::npos);
  EXPECT_EQ(again.body.find("you are signed in"), std::string::npos);
}

TEST_F(PeopleAndJoin, FrontDoorIsTheSameForBothPathsWithoutRobotsTag) {
  ASSERT_TRUE(save_contact_line(dir.path().string(), "ops@example.org").ok());
  // No headers are sent, not even a Host, and the page must still render. The contact saved above
  // has to show up in it, which proves that the handler reads the line from the root directory.
  http::Response a = call_join("GET", "/", {}, {}, "/");
  http::Response b = call_join("GET", "/index.html", {}, {}, "/index.html");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  // Join pages ask search engines to stay away; the front door must not carry that header.
  EXPECT_EQ(header(a, "X-Robots-Tag"), std::nullopt);
  EXPECT_EQ(header(a, "Content-Security-Policy"), std::string(http::kScriptedPagePolicy));
  EXPECT_NE(a.body.find("or write to <a href=\"mailto:ops@example.org\">ops@example.org</a>.</p>"), std::string::npos);
}

}  // namespace
}  // namespace orvel
