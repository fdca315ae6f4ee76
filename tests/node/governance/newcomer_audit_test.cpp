// The newcomer audit: start-up from crafted files, the torn last row, the
// file's mode, the rows written after submissions and appeals, and a failed
// append cut back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "node/governance/newcomer_audit.h"
#include "node/platform/decider_fixture.h"
#include "support/fault_file_system.h"
#include "support/op_log_fixture.h"
#include "support/text_fixture.h"

namespace orvel::testing {
namespace {

using testing::read_all;
using Json = nlohmann::json;

// Drives the newcomer audit from both ends: crafted files of JSON rows are opened at start-up, and
// submissions and appeals made afterwards are checked by reading the file back. AuditFixture holds
// the scratch directory, the platform and the operator log; its open() must succeed before
// anything is recorded, because it installs the audit that the later calls find through the
// platform. The start-up cases also bind the writing side, since a repeated call must not write a
// row that the next start would refuse as a duplicate. The append tests put a file system with
// scripted failures underneath and compare the file's bytes before and after.
const std::string kAct =
    R"({"format_version":1,"incumbent_actor_keys":["inc"],"kind":"activation","observed_at_unix_ms":5})";

// The pieces are spliced in without escaping. outcome_fields follows a comma, so it must hold at
// least one complete member, and it carries the completion time as well as the outcome.
std::string attempt(uint64_t id, const std::string& key, const std::string& outcome_fields) {
  return R"({"actor_key":")" + key + R"(","attempt_id":)" + std::to_string(id) +
         R"(,"format_version":1,"kind":"first_attempt","started_at_unix_ms":1,)" + outcome_fields + "}";
}
const std::string kRejected = R"("completed_at_unix_ms":2,"outcome":"rejected","rejection_code":"stale_head")";
const std::string kAccepted = R"("completed_at_unix_ms":2,"outcome":"accepted")";

// Json::parse throws on a half-written row or on two rows joined on one line, so either fails the
// calling test whatever the row count.
std::vector<Json> rows_of(const std::string& path) {
  std::vector<Json> out;
  std::istringstream in(read_all(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// dir is declared first and so destroyed last, after the platform and its hold on the audit.
struct AuditFixture {
  ScratchDir dir;
  PlatformState platform;
  std::ostringstream log;
  // Opening has to create the missing parent directory; the start-up cases that craft a file make
  // it themselves first.
  std::string audit_path() const { return dir.file("audit/newcomers.jsonl"); }
  std::string adjudications_path() const { return dir.file("adj/newcomer-adjudications.jsonl"); }
  // The default key is the incumbent named in kAct, so crafted files and start-up keys agree.
  std::string open(const std::vector<std::string>& keys = {"inc"}, FileSystem& fs = real_file_system()) {
    Status<std::string> s = open_newcomer_files(platform, audit_path(), adjudications_path(), keys, log, fs);
    return s ? "ok" : s.error();
  }
  // Call this after a successful open(), since newcomer_audit is followed without a check. The
  // cast gives null if an audit of another type is installed.
  std::shared_ptr<NewcomerAuditLog> audit() {
    return std::dynamic_pointer_cast<NewcomerAuditLog>(platform.newcomer_audit->audit);
  }
};

TEST(NewcomerAuditStartup, CraftedFilesStartOrStopWithTheirMessage) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // "ok" or the start-up message
  };
  const std::string rej = attempt(0, "k1", kRejected);
  // Ids and keys are picked so that the intended check is the one that fires: the duplicate id
  // comes from a second actor, k2, and the second attempt of k1 has a new id. format_version is
  // checked before kind, so an array gets the version message. An appeal naming an unknown attempt
  // is refused for that, although it has no time either.
  const Case cases[] = {
      {"blank lines only", "\n  \n\n", "ok"},
      {"activation then rows", kAct + "\n" + rej + "\n" + R"({"attempt_id":0,"completed_at_unix_ms":9,"format_version":1,"kind":"first_accept"})" + "\n", "ok"},
      {"first_attempt before activation", rej + "\n", "newcomer audit line 1: first_attempt precedes activation"},
      {"not JSON, blank lines counted", kAct + "\n\n{nope\n", ""},
      {"format_version 2", kAct + "\n" + R"({"format_version":2,"kind":"appeal"})" + "\n",
       "newcomer audit line 2: unsupported format_version"},
      {"format_version 1.0", R"({"format_version":1.0,"kind":"activation"})" "\n",
       "newcomer audit line 1: unsupported format_version"},
      {"not an object", "[1]\n", "newcomer audit line 1: unsupported format_version"},
      {"missing kind", R"({"format_version":1})" "\n", "newcomer audit line 1: missing kind"},
      {"unknown kind", R"({"format_version":1,"kind":"x"})" "\n", "newcomer audit line 1: unknown kind"},
      {"second activation", kAct + "\n" + kAct + "\n", "newcomer audit line 2: duplicate or late activation boundary"},
      {"activation without time", R"({"format_version":1,"incumbent_actor_keys":[],"kind":"activation"})" "\n",
       "newcomer audit line 1: activation needs observed_at_unix_ms"},
      {"activation without keys", R"({"format_version":1,"kind":"activation","observed_at_unix_ms":1})" "\n",
       "newcomer audit line 1: activation needs incumbent_actor_keys"},
      {"empty incumbent", R"({"format_version":1,"incumbent_actor_keys":[""],"kind":"activation","observed_at_unix_ms":1})" "\n",
       "newcomer audit line 1: incumbent actor keys must be non-empty strings"},
      {"repeated incumbent", R"({"format_version":1,"incumbent_actor_keys":["a","a"],"kind":"activation","observed_at_unix_ms":1})" "\n",
       "newcomer audit line 1: activation has a duplicate incumbent actor key"},
      {"rejected without code", kAct + "\n" + attempt(0, "k1", R"("completed_at_unix_ms":2,"outcome":"rejected")") + "\n",
       "newcomer audit line 2: rejected first attempts need one rejection_code"},
      {"accepted with code", kAct + "\n" + attempt(0, "k1", R"("completed_at_unix_ms":2,"outcome":"accepted","rejection_code":"x")") + "\n",
       "newcomer audit line 2: rejected first attempts need one rejection_code"},
      {"rejected without completion", kAct + "\n" + attempt(0, "k1", R"("outcome":"rejected","rejection_code":"x")") + "\n",
       "newcomer audit line 2: accepted attempt needs completed_at_unix_ms"},
      {"bad outcome", kAct + "\n" + attempt(0, "k1", R"("completed_at_unix_ms":2,"outcome":"ok")") + "\n",
       "newcomer audit line 2: outcome must be accepted or rejected"},
      {"incumbent attempt", kAct + "\n" + attempt(0, "inc", kAccepted) + "\n",
       "newcomer audit line 2: first_attempt belongs to an incumbent actor key"},
      {"second attempt of an actor", kAct + "\n" + attempt(0, "k1", kAccepted) + "\n" + attempt(1, "k1", kAccepted) + "\n",
       "newcomer audit line 3: actor has more than one first_attempt"},
      {"duplicate attempt id", kAct + "\n" + attempt(0, "k1", kAccepted) + "\n" + attempt(0, "k2", kAccepted) + "\n",
       "newcomer audit line 3: duplicate first_attempt"},
      {"accept after accepted", kAct + "\n" + attempt(0, "k1", kAccepted) + "\n" + R"({"attempt_id":0,"completed_at_unix_ms":9,"format_version":1,"kind":"first_accept"})" "\n",
       "newcomer audit line 3: first_accept follows an accepted first attempt"},
      {"second first_accept", kAct + "\n" + rej + "\n" + R"({"attempt_id":0,"completed_at_unix_ms":9,"format_version":1,"kind":"first_accept"})" "\n" R"({"attempt_id":0,"completed_at_unix_ms":9,"format_version":1,"kind":"first_accept"})" "\n",
       "newcomer audit line 4: duplicate first_accept"},
      {"accept before attempt", kAct + "\n" + R"({"attempt_id":3,"completed_at_unix_ms":9,"format_version":1,"kind":"first_accept"})" "\n",
       "newcomer audit line 2: first_accept precedes first_attempt"},
      {"appeal twice", kAct + "\n" + rej + "\n" + R"({"attempt_id":0,"format_version":1,"kind":"appeal","observed_at_unix_ms":3})" "\n" R"({"attempt_id":0,"format_version":1,"kind":"appeal","observed_at_unix_ms":3})" "\n",
       "newcomer audit line 4: duplicate appeal"},
      {"appeal of accepted", kAct + "\n" + attempt(0, "k1", kAccepted) + "\n" + R"({"attempt_id":0,"format_version":1,"kind":"appeal","observed_at_unix_ms":3})" "\n",
       "newcomer audit line 3: appeal references an accepted first attempt"},
      {"appeal without id", kAct + "\n" + R"({"format_version":1,"kind":"appeal"})" "\n",
       "newcomer audit line 2: missing attempt_id"},
      {"appeal of unknown", kAct + "\n" + R"({"attempt_id":4,"format_version":1,"kind":"appeal"})" "\n",
       "newcomer audit line 2: appeal references an unknown attempt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditFixture f;
    std::filesystem::create_directories(f.dir.file("audit"));
    write_file(f.audit_path(), c.content);
    const std::string got = f.open();
    if (c.expected.empty()) {
      EXPECT_EQ(got.rfind("newcomer audit line 3: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
    // The file of blank lines must end up activated too, though it holds no activation row of its
    // own.
    if (got == "ok") {
      ASSERT_TRUE(f.audit());
      EXPECT_TRUE(f.audit()->activated);
    }
  }
}

TEST(NewcomerAuditStartup, FirstStartWritesTheActivationRowPrivately) {
  AuditFixture f;
  // The keys are unsorted and 1e-aa appears twice; the row must hold the three distinct keys in
  // sorted order.
  ASSERT_EQ(f.open({"1e-cc", "1e-aa", "1e-bb", "1e-aa"}), "ok");
  std::vector<Json> rows = rows_of(f.audit_path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["kind"], "activation");
  EXPECT_EQ(rows[0]["incumbent_actor_keys"], Json({"1e-aa", "1e-bb", "1e-cc"}));
  EXPECT_EQ(rows[0]["format_version"], 1);
  EXPECT_TRUE(rows[0]["observed_at_unix_ms"].is_number_unsigned());
  struct stat st {};
  ASSERT_EQ(::stat(f.audit_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Start-up creates the adjudications file as well, empty and open to its owner alone.
  ASSERT_EQ(::stat(f.adjudications_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // A later start with other keys keeps the first incumbents.
  AuditFixture g;
  write_file(g.audit_path(), "");
  ::chmod(g.audit_path().c_str(), 0644);
  ASSERT_EQ(g.open({"x"}), "ok");
  ASSERT_EQ(::stat(g.audit_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NewcomerAuditStartup, TornLastRowIsCutBackWithAnOperatorLine) {
  AuditFixture f;
  std::filesystem::create_directories(f.dir.file("audit"));
  // The ids run 5 and then 2, so the next id must come from the highest one seen, 5 + 1 = 6, not
  // from the last row, which would give 3.
  const std::string whole = kAct + "\n" + attempt(5, "k1", kRejected) + "\n" + attempt(2, "k2", kAccepted) + "\n";
  // This row counts as torn because it is incomplete JSON and has no newline after it. The same
  // kind of text with a newline is a complete line and stops the start, as the end of this test
  // shows.
  const std::string torn = R"({"actor_key":"k3","attem)";
  write_file(f.audit_path(), whole + torn);
  ASSERT_EQ(f.open(), "ok");
  EXPECT_EQ(read_all(f.audit_path()), whole);
  EXPECT_NE(f.log.str().find("newcomer audit"), std::string::npos) << f.log.str();
  EXPECT_NE(f.log.str().find(std::to_string(torn.size()) + " byte(s)"), std::string::npos) << f.log.str();
  EXPECT_EQ(f.audit()->next_attempt_id, 6u);
  // A complete row that only lacks its newline is kept, and the next row
  // starts on its own line.
  AuditFixture g;
  std::filesystem::create_directories(g.dir.file("audit"));
  write_file(g.audit_path(), kAct);
  ASSERT_EQ(g.open(), "ok");
  Json answer = Json::object();
  record_newcomer_attempt(g.platform, NewcomerAttempt{"k9", true, "", 1}, answer);
  EXPECT_EQ(answer, Json({{"newcomer_attempt_id", 0}}));
  // Two parsed rows show that the new row was not joined to the activation, which would have left
  // one unreadable line.
  EXPECT_EQ(rows_of(g.audit_path()).size(), 2u);
  // A malformed complete line still stops the start.
  AuditFixture h;
  std::filesystem::create_directories(h.dir.file("audit"));
  write_file(h.audit_path(), kAct + "\n{torn\n");
  EXPECT_EQ(h.open().rfind("newcomer audit line 2: ", 0), 0u);
}

// Each test starts from an open audit whose one incumbent is inc. If opening fails in SetUp, gtest
// skips the test body.
class NewcomerAttempts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(f.open({"inc"}), "ok"); }
  // The call adds its result to the answer object passed in, so an answer that comes back empty
  // means that the submission is not tracked.
  Json record(const std::string& key, bool accepted, const std::string& code = "") {
    Json answer = Json::object();
    record_newcomer_attempt(f.platform, NewcomerAttempt{key, accepted, code, 1000}, answer);
    return answer;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const Json& row : rows_of(f.audit_path())) out.push_back(row["kind"]);
    return out;
  }
  ApiReply appeal(const std::string& body) { return file_appeal(f.platform, body); }
  AuditFixture f;
};

TEST_F(NewcomerAttempts, RejectedThenAcceptedThenQuiet) {
  EXPECT_EQ(record("k1", false, "stale_head"), Json({{"newcomer_attempt_id", 0}}));
  std::vector<Json> rows = rows_of(f.audit_path());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["outcome"], "rejected");
  EXPECT_EQ(rows[1]["rejection_code"], "stale_head");
  EXPECT_EQ(rows[1]["actor_key"], "k1");
  EXPECT_EQ(rows[1]["started_at_unix_ms"], 1000);
  // Later submissions of the same actor are answered with the id of its first attempt. This second
  // rejection adds no row, the first acceptance adds first_accept, and the acceptance after it
  // adds nothing, because a second first_accept row would stop the next start.
  EXPECT_EQ(record("k1", false, "stale_head"), Json({{"newcomer_attempt_id", 0}}));
  EXPECT_EQ(record("k1", true), Json({{"newcomer_attempt_id", 0}}));
  EXPECT_EQ(record("k1", true), Json({{"newcomer_attempt_id", 0}}));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"activation", "first_attempt", "first_accept"}));
  // Accepted outright: no rejection code, never a first_accept.
  EXPECT_EQ(record("k2", true), Json({{"newcomer_attempt_id", 1}}));
  // Start-up refuses a first_accept that follows an accepted first attempt, so this repeat must
  // leave the file alone.
  EXPECT_EQ(record("k2", true), Json({{"newcomer_attempt_id", 1}}));
  rows = rows_of(f.audit_path());
  // The rows are the activation, two for k1 and one for k2, so rows[3] is k2's attempt.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_FALSE(rows[3].contains("rejection_code"));
  // Unverified claims, incumbents and unsigned submissions record nothing.
  EXPECT_EQ(record("k3", false, "bad_signature"), Json::object());
  EXPECT_EQ(record("k3", false, "unknown_key"), Json::object());
  EXPECT_EQ(record("inc", false, "stale_head"), Json::object());
  EXPECT_EQ(record("", true), Json::object());
  // Id 2 shows that the two refused claims for k3 used up no id. A failed signature does not prove
  // who sent the submission, so it must not become k3's first attempt.
  EXPECT_EQ(record("k3", true), Json({{"newcomer_attempt_id", 2}}));
  EXPECT_EQ(rows_of(f.audit_path()).size(), 5u);
}

TEST_F(NewcomerAttempts, AppealsAnsweredAsTheEndpointDoes) {
  record("k1", false, "stale_head");
  record("k2", true);
  struct Case {
    std::string body;
    uint16_t status;
    std::string expected;  // "appealed" value or the refusal's error
  };
  // Repeating an appeal succeeds with the same answer but must not add a row, since start-up
  // refuses a file with a duplicate appeal. The id must be a non-negative integer, so 0.0, -1 and
  // the string "0" are refused alike.
  const Case cases[] = {
      {R"({"attempt_id":0})", 200, "0"},
      {R"({"attempt_id":0})", 200, "0"},
      {R"({"attempt_id":1})", 400, "only a rejected first attempt can be appealed"},
      {R"({"attempt_id":7})", 400, "no such newcomer attempt"},
      {R"({"attempt_id":"0"})", 400, "appeal needs an integer attempt_id"},
      {R"({"attempt_id":0.0})", 400, "appeal needs an integer attempt_id"},
      {R"({"attempt_id":-1})", 400, "appeal needs an integer attempt_id"},
      {R"({"attempt_id":)", 400, "request body is not valid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ApiReply reply = appeal(c.body);
    EXPECT_EQ(reply.status, c.status);
    Json body = Json::parse(reply.body);
    if (c.status == 200) {
      EXPECT_EQ(body, Json({{"appealed", std::stoull(c.expected)}}));
    } else {
      EXPECT_EQ(body["code"], "malformed_request");
      EXPECT_EQ(body["error"].get<std::string>().rfind(c.expected, 0), 0u) << body.dump();
    }
  }
  EXPECT_EQ(kinds(), (std::vector<std::string>{"activation", "first_attempt", "first_attempt", "appeal"}));
  // Without an audit.
  PlatformState bare;
  ApiReply off = file_appeal(bare, R"({"attempt_id":3})");
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(Json::parse(off.body)["code"], "policy_unavailable");
  EXPECT_EQ(Json::parse(off.body)["error"], "newcomer audit is not enabled");
  // A malformed body gets 400 even with no audit, so the body is checked before the audit is
  // looked for.
  EXPECT_EQ(file_appeal(bare, R"({"attempt_id":"3"})").status, 400);
}

TEST(NewcomerAuditAppend, FailedAppendIsCutBackAndLaterRowsStillLoad) {
  struct Case {
    const char* name;
    FsOp op;
    // Chooses the fault: either the row's write stores a fragment and then fails, or the row is
    // written whole and its sync fails.
    bool partial;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"row write", FsOp::Write, true, "write newcomer audit: "},
      {"sync", FsOp::Fdatasync, false, "sync newcomer audit: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;  // outlives the audit the fixture holds, whose file it owns
    AuditFixture f;
    // The faults are set after opening, so writing the activation row does not use up their
    // counts.
    ASSERT_EQ(f.open({"inc"}, fs), "ok");
    const std::string before = read_all(f.audit_path());
    if (c.partial) {
      fs.write_partially(1, 10);  // counted from now: the row's first write
      fs.fail(FsOp::Write, 2);      // and the write of its rest
    } else {
      // The whole row has been written when its sync fails, so cutting back has to remove all of
      // it, not just a fragment.
      fs.fail(c.op, 1);
    }
    Json answer = Json::object();
    record_newcomer_attempt(f.platform, NewcomerAttempt{"k1", false, "stale_head", 1}, answer);
    ASSERT_TRUE(answer.contains("newcomer_audit_error")) << answer.dump();
    EXPECT_EQ(answer["newcomer_audit_error"].get<std::string>().rfind(c.message_prefix, 0), 0u) << answer.dump();
    EXPECT_FALSE(answer.contains("newcomer_attempt_id"));
    // With this flag cleared, report_newcomer_harm gives the section as unavailable.
    EXPECT_FALSE(f.audit()->healthy.load());
    EXPECT_EQ(read_all(f.audit_path()), before);
    // Memory must match the file: if the attempt stayed here, k1 would count as recorded with no
    // row behind it.
    EXPECT_TRUE(f.audit()->attempts.empty());
    // The next attempt is written whole, and the file starts again.
    Json next = Json::object();
    record_newcomer_attempt(f.platform, NewcomerAttempt{"k1", false, "stale_head", 1}, next);
    // Each fault fires once, so this call writes normally. k1 gets id 0 because the failed call
    // used up none.
    EXPECT_EQ(next, Json({{"newcomer_attempt_id", 0}}));
    AuditFixture again;
    std::filesystem::create_directories(again.dir.file("audit"));
    // Loading a copy in a new fixture checks the rows as a restart would; a fragment left in front
    // of the new row would make an unreadable line and stop the start.
    write_file(again.audit_path(), read_all(f.audit_path()));
    EXPECT_EQ(again.open(), "ok");
  }
}

TEST(NewcomerAuditAppend, UndoableFailureStopsFurtherRows) {
  FaultFileSystem fs;  // outlives the audit the fixture holds, whose file it owns
  AuditFixture f;
  ASSERT_EQ(f.open({"inc"}, fs), "ok");
  // The failed sync calls for a cut back and the failed ftruncate prevents it, so the file may
  // keep a row that the caller was told had failed.
  fs.fail(FsOp::Fdatasync, 1);
  fs.fail(FsOp::Ftruncate, 1);
  Json answer = Json::object();
  record_newcomer_attempt(f.platform, NewcomerAttempt{"k1", true, "", 1}, answer);
  ASSERT_TRUE(answer.contains("newcomer_audit_error"));
  // The content itself is not asserted, since k1's row may still be there; what matters is that
  // nothing more is added.
  const std::string after_failure = read_all(f.audit_path());
  Json next = Json::object();
  // No fault is set for this call, so the refusal comes from the audit's own state. If k1's row
  // stayed in the file under id 0, a row for k2 with the same id would stop the next start as a
  // duplicate.
  record_newcomer_attempt(f.platform, NewcomerAttempt{"k2", true, "", 1}, next);
  ASSERT_TRUE(next.contains("newcomer_audit_error")) << next.dump();
  EXPECT_EQ(read_all(f.audit_path()), after_failure);
}

}  // namespace
}  // namespace orvel::testing
