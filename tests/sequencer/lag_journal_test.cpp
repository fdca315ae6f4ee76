/*
 * Tests the journal that writes lag events to a file, one JSON object per line. Events are
 * recorded into a LagSwitch, start_lag_journal puts the file writer behind it, and
 * lag_event_to_json fixes the exact text. Tests that read lines back first close the scope that
 * holds the switch, since that drains and closes the file. The last test gives a copy of the
 * switch to a sequencer rig and checks the order of its events.
 */
#include "sequencer/lag_journal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "oplog/content_hash.h"
#include "sequencer_rig.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::read_all;

namespace fs = std::filesystem;

// Makes a fresh directory and removes it with its contents at the end of the scope. Declare it
// before any switch that writes into it, so that the journal closes first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string
    // and not a literal.
    std::string templ = (fs::temp_directory_path() / "lag-journal-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// getline drops the newline, so a last line without one looks the same as a finished line; the
// test of long lines checks the final byte separately.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

struct LineCase {
  const char* name;
  LagEvent event;
  std::string line;
};

TEST(LagEventToJson, LinesHaveSortedKeysAndNullsForAbsentFields) {
  // The reason is itself JSON text but travels as an ordinary string, so its quotes come out
  // escaped in the expected line.
  const std::string refusal = R"({"code":"unsigned","error":"unsigned submission","next":"sign it"})";
  // The large number is 2^64 - 1, the top of uint64_t, and must appear digit for digit; a detour
  // through double would round it. The byte 0xff is not valid UTF-8, and the last case expects
  // U+FFFD, the bytes ef bf bd, in its place.
  const LineCase cases[] = {
      {"accepted decision",
       LagEvent{LagEvent::Decision{7, "ops/agent", "1e-ab", "SetRef", std::nullopt, "1e-cd", 1234, true}},
       R"({"actor_id":"1e-ab","decision":"accepted","decision_latency_us":1234,"format_version":1,)"
       R"("kind":"decision","op_type":"SetRef","parent":"1e-cd","reject_reason":null,"seq":7,)"
       R"("workspace":"ops/agent"})"},
      {"rejected decision, every optional absent",
       LagEvent{LagEvent::Decision{std::nullopt, "ops/agent", std::nullopt, std::nullopt, refusal, std::nullopt, 0,
                                   false}},
       R"({"actor_id":null,"decision":"rejected","decision_latency_us":0,"format_version":1,"kind":"decision",)"
       R"("op_type":null,"parent":null,"reject_reason":"{\"code\":\"unsigned\",\"error\":\"unsigned submission\",)"
       R"(\"next\":\"sign it\"}","seq":null,"workspace":"ops/agent"})"},
      {"queue depth", LagEvent{LagEvent::QueueDepth{256}}, R"({"depth":256,"format_version":1,"kind":"queue_depth"})"},
      {"cas failure with both hashes",
       LagEvent{LagEvent::CasFailure{"ops/w", "1e-01", "1e-02"}},
       R"({"actual":"1e-02","expected":"1e-01","format_version":1,"kind":"cas_failure","workspace":"ops/w"})"},
      {"cas failure without hashes",
       LagEvent{LagEvent::CasFailure{"ops/w", std::nullopt, std::nullopt}},
       R"({"actual":null,"expected":null,"format_version":1,"kind":"cas_failure","workspace":"ops/w"})"},
      {"control characters and large numbers",
       LagEvent{LagEvent::Decision{18446744073709551615ull, "a\tb\n\"c\"\\", std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, 18446744073709551615ull, true}},
       R"({"actor_id":null,"decision":"accepted","decision_latency_us":18446744073709551615,"format_version":1,)"
       R"("kind":"decision","op_type":null,"parent":null,"reject_reason":null,"seq":18446744073709551615,)"
       R"("workspace":"a\tb\n\"c\"\\"})"},
      {"invalid UTF-8 becomes a replacement character",
       LagEvent{LagEvent::CasFailure{"ops/\xff", std::nullopt, std::nullopt}},
       "{\"actual\":null,\"expected\":null,\"format_version\":1,\"kind\":\"cas_failure\",\"workspace\":\"ops/\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lag_event_to_json(c.event), c.line);
  }
}

TEST(LagJournal, WritesOneLinePerEventAndAppendsAcrossRestarts) {
  TempDir dir;
  const std::string path = dir.file("lag-events.jsonl");
  {
    LagSwitch sw;
    ASSERT_TRUE(start_lag_journal(sw, path));
    EXPECT_TRUE(lag_switch_enabled(sw));
    for (uint64_t d = 2; d <= 4; ++d) record_lag_event(sw, LagEvent{LagEvent::QueueDepth{d}});
  }  // the last copy of the switch releases the journal, which drains and closes
  EXPECT_EQ(read_lines(path), (std::vector<std::string>{
                                  R"({"depth":2,"format_version":1,"kind":"queue_depth"})",
                                  R"({"depth":3,"format_version":1,"kind":"queue_depth"})",
                                  R"({"depth":4,"format_version":1,"kind":"queue_depth"})",
                              }));
  {
    // A fresh switch on the same path stands for a restart: the three old lines must remain and
    // the new one becomes the fourth, at index 3.
    LagSwitch sw;
    ASSERT_TRUE(start_lag_journal(sw, path));
    record_lag_event(sw, LagEvent{LagEvent::CasFailure{"w", std::nullopt, std::nullopt}});
  }
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"depth":2,"format_version":1,"kind":"queue_depth"})");
  EXPECT_EQ(lines[3], R"({"actual":null,"expected":null,"format_version":1,"kind":"cas_failure","workspace":"w"})");
}

// Like every file the node writes, the journal is made with its missing
// directories; a path it cannot open is an error and leaves the switch off.
TEST(LagJournal, AMissingDirectoryIsMadeAndAnOpenFailureLeavesTheSwitchOff) {
  TempDir dir;
  {
    LagSwitch sw;
    ASSERT_TRUE(start_lag_journal(sw, dir.file("no-such-dir/lag.jsonl")));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("no-such-dir/lag.jsonl")));
  }
  // A directory at the journal's own path cannot be opened for writing, which gives EISDIR even
  // for root, unlike a permission error.
  std::filesystem::create_directories(dir.file("taken"));
  LagSwitch sw;
  auto started = start_lag_journal(sw, dir.file("taken"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().os_code, EISDIR);
  EXPECT_FALSE(lag_switch_enabled(sw));
}

TEST(LagJournal, FileIsCreatedWithMode0666LessTheUmask) {
  TempDir dir;
  const std::string path = dir.file("mode.jsonl");
  // The umask belongs to the whole process, so it is put back straight after the open and before
  // the assertion, which would return early on failure. The expected mode is 0666 & ~027 = 0640.
  mode_t old = ::umask(027);
  {
    LagSwitch sw;
    auto started = start_lag_journal(sw, path);
    ::umask(old);
    ASSERT_TRUE(started);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(LagJournal, LinesLongerThanTheBufferAndBurstsArriveWhole) {
  TempDir dir;
  const std::string path = dir.file("long.jsonl");
  const std::string huge(20000, 'x');
  std::vector<std::string> expected;
  {
    LagSwitch sw;
    ASSERT_TRUE(start_lag_journal(sw, path));
    for (int i = 0; i < 500; ++i) {
      // Every fiftieth event, 10 of the 500, carries a workspace name of 20000 characters between
      // short ones, so a line split or overtaken by its neighbours shows up in the comparison.
      LagEvent e{LagEvent::CasFailure{i % 50 == 0 ? huge : "ops/" + std::to_string(i), std::nullopt, std::nullopt}};
      expected.push_back(lag_event_to_json(e));
      record_lag_event(sw, std::move(e));
    }
  }
  EXPECT_EQ(read_lines(path), expected);
  EXPECT_EQ(read_all(path).back(), '\n');
}

nlohmann::json parse(const std::string& line) { return nlohmann::json::parse(line); }

// The sequencer's events as the journal writes them.
TEST(LagJournal, SequencerDecisionsAndBatchDepthsReachTheFile) {
  TempDir dir;
  const std::string path = dir.file("sequencer.jsonl");
  std::vector<SequencerReply> accepted;
  {
    LagSwitch sw;
    ASSERT_TRUE(start_lag_journal(sw, path));
    testing::RigOptions options;
    // A copy of the switch shares its sink, so what the sequencer records reaches the same file.
    // The rig is declared after the switch and is therefore destroyed before it.
    options.lag_sink = std::make_unique<LagSwitch>(sw);
    options.rule = [](const SequencerRequest& r) -> Status<std::string> {
      if (!r.author_sig) return Err(std::string("unsigned submission"));
      return Ok{};
    };
    testing::SequencerRig rig(std::move(options));

    auto refused = rig.submit(testing::unsigned_request("ops/anon", "op-u"));
    EXPECT_EQ(testing::text_of(refused), "unsigned submission");
    accepted.push_back(rig.submit(testing::signed_request("ops/a", "op-1", "1e-k")));
    // The hold keeps the sequencer from deciding until all three requests are queued, so they are
    // taken as one batch; otherwise the depth could come out smaller. The hold leaves a line of
    // its own, a decision with the reason "held".
    rig.hold();
    auto batch = rig.submit_batch_async({testing::signed_request("ops/a", "op-2", "1e-k"),
                                         testing::signed_request("ops/b", "op-3", "1e-j"),
                                         testing::signed_request("ops/c", "op-4", "1e-i")});
    rig.release_hold_when_queued(3);
    for (auto& r : testing::get_within(batch)) accepted.push_back(r);
  }
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 7u);  // refused, single accepted, hold, three decisions, one depth

  auto rejected = parse(lines[0]);
  EXPECT_EQ(rejected["kind"], "decision");
  EXPECT_EQ(rejected["decision"], "rejected");
  EXPECT_TRUE(rejected["seq"].is_null());
  EXPECT_TRUE(rejected["parent"].is_null());
  EXPECT_EQ(rejected["reject_reason"], "unsigned submission");
  EXPECT_EQ(rejected["actor_id"], "actor:ops/anon");
  EXPECT_EQ(rejected["op_type"], "op:op-u");
  EXPECT_EQ(rejected["workspace"], "ops/anon");
  EXPECT_EQ(rejected["format_version"], 1);
  EXPECT_TRUE(rejected["decision_latency_us"].is_number_unsigned());

  auto first = parse(lines[1]);
  EXPECT_EQ(first["decision"], "accepted");
  // The refusal before it used up no sequence number, so the first accepted op gets 0 and has no
  // parent.
  EXPECT_EQ(first["seq"], 0);
  EXPECT_TRUE(first["parent"].is_null());
  EXPECT_TRUE(first["reject_reason"].is_null());

  EXPECT_EQ(parse(lines[2])["reject_reason"], "held");
  for (int i = 3; i < 6; ++i) {
    auto d = parse(lines[i]);
    EXPECT_EQ(d["decision"], "accepted");
    // lines[3] has seq 1 and the parent accepted[0]; lines[5] has seq 3 and the parent
    // accepted[2]. The chain runs across the workspaces, each op naming the one accepted just
    // before it.
    EXPECT_EQ(d["seq"], i - 2);
    EXPECT_EQ(d["parent"], digest_text(accepted[i - 3].as_accepted()->hash));
  }
  EXPECT_EQ(lines[6], R"({"depth":3,"format_version":1,"kind":"queue_depth"})");
}

}  // namespace
}  // namespace orvel
