// The delivery thread as start-up starts it: subscriptions read at start and
// re-read by modification time, deliveries in file order, drop reports, and
// the drain when the sender goes.
#include <fcntl.h>
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "hook_test_support.h"
#include "node/hooks/hook_worker.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::RecordingPauser;
using testing::ScratchDir;
using testing::TestReceiver;
using testing::journal_lines;
using testing::sample_hook_event;
using testing::write_file;

// Gives the file a modification time of its own, so a rewrite within one
// clock tick still counts as a change.
void write_with_mtime(const std::string& path, const std::string& text, int64_t seconds) {
  write_file(path, text);
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class HookThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks_ = dir_.file("hooks");
    journal_ = dir_.file(".orvel/hooks.jsonl");
    std::filesystem::create_directories(dir_.file(".orvel"));
  }
  void TearDown() override { stop(); }

  Status<std::string> start() {
    HookRuntime rt;
    rt.log = log_.sink();
    rt.pauser = std::make_shared<RecordingPauser>();
    auto ended = std::make_shared<std::promise<void>>();
    ended_ = ended->get_future();
    rt.on_thread_end = [ended] { ended->set_value(); };
    return start_webhooks(slot_, hooks_, journal_, std::move(rt));
  }
  // Drops the sender and waits for the thread to drain and end.
  void stop() {
    slot_.clear();
    if (ended_.valid()) {
      ASSERT_EQ(ended_.wait_for(10s), std::future_status::ready);
    }
    ended_ = {};
  }
  std::string line(const TestReceiver& r, const std::string& target, const std::string& path) {
    return target + " http://127.0.0.1:" + std::to_string(r.port()) + path + " secret allow-private\n";
  }
  std::vector<std::string> paths(TestReceiver& r) {
    std::vector<std::string> out;
    for (const auto& req : r.requests()) out.push_back(req.target);
    return out;
  }

  ScratchDir dir_;
  std::string hooks_;
  std::string journal_;
  LogLines log_;
  HookSenderSlot slot_;
  std::future<void> ended_;
};

TEST_F(HookThreadTest, DeliversToEveryMatchingSubscriptionInFileOrder) {
  TestReceiver receiver;
  write_file(hooks_, "# hooks\n" + line(receiver, "acme/app:refs/heads/main", "/exact") +
                         line(receiver, "other/repo:*", "/other") + line(receiver, "acme/app:refs/heads/*", "/prefix"));
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(slot_.installed());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"webhooks enabled (3 subscriptions)"});
  size_t named = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (testing::read_file(task.path().string() + "/comm") == "orvel-hooks\n") ++named;
  }
  EXPECT_EQ(named, 1u);
  ASSERT_EQ(slot_.offer(sample_hook_event("acme/app:refs/heads/main")), HookOffer::Queued);
  ASSERT_EQ(slot_.offer(sample_hook_event("acme/app:refs/heads/dev")), HookOffer::Queued);
  ASSERT_EQ(slot_.offer(sample_hook_event("nobody:refs/heads/main")), HookOffer::Queued);
  stop();  // the queued events are delivered before the thread ends
  EXPECT_EQ(paths(receiver), (std::vector<std::string>{"/exact", "/prefix", "/prefix"}));
  EXPECT_EQ(journal_lines(journal_).size(), 3u);
}

TEST_F(HookThreadTest, UnusableFileStopsStartAndInstallsNothing) {
  auto missing = start();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), hooks_ + ": No such file or directory (os error 2)");
  write_file(hooks_, "a:b https://h/ s\na:b HTTPS://h/ s\n");
  auto bad = start();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "line 2: a target url must start with http:// or https://");
  EXPECT_FALSE(slot_.installed());
  EXPECT_TRUE(log_.lines().empty());
  ended_ = {};
}

TEST_F(HookThreadTest, EmptyFileStartsWithNoSubscriptions) {
  write_file(hooks_, "# nothing yet\n\n");
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"webhooks enabled (0 subscriptions)"});
  ASSERT_EQ(slot_.offer(sample_hook_event()), HookOffer::Queued);
  stop();
  EXPECT_FALSE(std::filesystem::exists(journal_));
}

TEST_F(HookThreadTest, EditedFileIsUsedFromTheNextEventAndABrokenOneIsReportedOnce) {
  TestReceiver receiver;
  write_with_mtime(hooks_, line(receiver, "*", "/v1"), 1000);
  ASSERT_TRUE(start().ok());
  auto deliver_one = [&](size_t total) {
    ASSERT_EQ(slot_.offer(sample_hook_event()), HookOffer::Queued);
    ASSERT_TRUE(receiver.wait_for(total));
  };
  deliver_one(1);

  write_with_mtime(hooks_, line(receiver, "*", "/v2"), 2000);
  deliver_one(2);

  write_with_mtime(hooks_, "* https://h/\n", 3000);  // two tokens
  deliver_one(3);
  deliver_one(4);  // unchanged broken file: no second message

  std::filesystem::remove(hooks_);
  deliver_one(5);  // a vanished file: silence, the list stays

  write_with_mtime(hooks_, line(receiver, "*", "/v3") + line(receiver, "*", "/v3b"), 4000);
  deliver_one(7);
  stop();

  EXPECT_EQ(paths(receiver), (std::vector<std::string>{"/v1", "/v2", "/v2", "/v2", "/v2", "/v3", "/v3b"}));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "webhooks enabled (1 subscriptions)",
                              "webhooks: reloaded (1 subscriptions)",
                              "webhooks: file unusable, keeping previous: line 1: each line is `<repo:refname> "
                              "<url> <secret> [allow-private]`",
                              "webhooks: reloaded (2 subscriptions)",
                          }));
}

// A file that does not read on a reload keeps the list in force, and its
// message names neither the secret nor any other field of the line.
TEST_F(HookThreadTest, ARefusedReloadNamesTheLineButNeverItsSecret) {
  TestReceiver receiver;
  write_with_mtime(hooks_, line(receiver, "*", "/kept"), 1000);
  ASSERT_TRUE(start().ok());
  const std::string secret = "s3cret-71ab";
  const std::string url = "http://127.0.0.1:" + std::to_string(receiver.port());
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"# shifted\n* " + url + "/x y " + secret + " allow-private\n",
       "line 2: field 4 is not `allow-private`, the one option a line may end with; a url holding a space must "
       "write it as %20"},
      {"* " + url + "/ok s allow-private\n* " + url + "/" + std::string(kMaxHookLineBytes, 'p') + " " + secret +
           "\n",
       "line 2: the line is longer than 4096 bytes"},
      {"* " + url + "/ok " + secret + "\n#" + std::string(kMaxHookFileBytes, 'c') + "\n",
       hooks_ + ": file is larger than 1048576 bytes"},
  };
  size_t delivered = 0;
  int64_t mtime = 2000;
  for (const Case& c : cases) {
    write_with_mtime(hooks_, c.text, mtime++);
    ASSERT_EQ(slot_.offer(sample_hook_event()), HookOffer::Queued);
    ASSERT_TRUE(receiver.wait_for(++delivered));
  }
  stop();
  for (const auto& req : receiver.requests()) EXPECT_EQ(req.target, "/kept");
  std::vector<std::string> expected = {"webhooks enabled (1 subscriptions)"};
  for (const Case& c : cases) expected.push_back("webhooks: file unusable, keeping previous: " + c.message);
  EXPECT_EQ(log_.lines(), expected);
  for (const std::string& l : log_.lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  EXPECT_EQ(testing::read_file(journal_).find(secret), std::string::npos);
}

// A line whose URL curl would expand into many requests (towards a closed
// port, or a receiver) is refused at each delivery, and the next line's
// delivery goes out at once: each event is one request a subscription.
TEST_F(HookThreadTest, ARunawayLineDoesNotHoldBackTheNextOne) {
  TestReceiver globbed, next;
  uint16_t closed = 0;
  {
    TestReceiver gone;
    closed = gone.port();
  }
  const std::string g = "http://127.0.0.1:" + std::to_string(globbed.port());
  write_file(hooks_, "* http://127.0.0.1:" + std::to_string(closed) + "/r[1-1000000000] secret allow-private\n" +
                         "* " + g + "/g[1-5] secret allow-private\n* " + g + "/b{a,b} secret allow-private\n" +
                         line(next, "*", "/next"));
  ASSERT_TRUE(start().ok());
  ASSERT_EQ(slot_.offer(sample_hook_event()), HookOffer::Queued);
  ASSERT_TRUE(next.wait_for(1));
  // Refused before curl ran (a curl left to expand the first URL would have
  // run to its 15 s limit first): the journal below says why each was
  // refused, which a run of curl would not have written.
  ASSERT_EQ(slot_.offer(sample_hook_event()), HookOffer::Queued);
  ASSERT_TRUE(next.wait_for(2));
  stop();
  EXPECT_TRUE(globbed.requests().empty());
  EXPECT_EQ(next.requests().size(), 2u);
  std::vector<std::string> events;
  for (const std::string& l : journal_lines(journal_)) {
    events.push_back(l.substr(l.find("\"event\":"), l.find(',', l.find("\"event\":")) - l.find("\"event\":")));
  }
  const std::string refused = "\"event\":\"refused\"", delivered = "\"event\":\"delivered\"";
  EXPECT_EQ(events, (std::vector<std::string>{refused, refused, refused, delivered, refused, refused, refused,
                                              delivered}));
}

TEST_F(HookThreadTest, SlowReceiverCostsOneDropReportedOnce) {
  TestReceiver receiver;
  // The receiver holds its answer to the first delivery until the test lets
  // it go, so the thread is inside that delivery for as long as the offers
  // below take, however slow the machine.
  std::promise<void> busy;
  std::promise<void> answer;
  std::shared_future<void> may_answer = answer.get_future().share();
  struct Release {
    std::promise<void>& answer;
    bool done = false;
    void operator()() {
      if (!done) answer.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } release{answer};
  receiver.on_request([&busy, &receiver, may_answer](const testing::ReceivedRequest&) {
    busy.set_value();
    receiver.on_request(nullptr);
    may_answer.wait();
  });
  write_file(hooks_, line(receiver, "acme/app:refs/heads/slow", "/slow"));
  ASSERT_TRUE(start().ok());
  ASSERT_EQ(slot_.offer(sample_hook_event("acme/app:refs/heads/slow")), HookOffer::Queued);
  ASSERT_EQ(busy.get_future().wait_for(10s), std::future_status::ready);

  // The thread is inside the slow delivery: 257 quick refs, none waiting.
  // An offer that waited for the thread would wait until the delivery is
  // let go, which comes only after them.
  std::future<std::vector<HookOffer>> offered = std::async(std::launch::async, [this] {
    std::vector<HookOffer> made;
    for (int i = 0; i < 257; ++i) {
      made.push_back(slot_.offer(sample_hook_event("acme/app:refs/heads/n" + std::to_string(i))));
    }
    return made;
  });
  EXPECT_EQ(offered.wait_for(60s), std::future_status::ready) << "an offer waited for the delivering thread";
  release();
  const std::vector<HookOffer> offers = offered.get();
  EXPECT_EQ(std::count(offers.begin(), offers.end(), HookOffer::Queued), 256);
  EXPECT_EQ(offers.back(), HookOffer::Dropped);

  stop();
  std::vector<std::string> dropped_records;
  for (const std::string& l : journal_lines(journal_)) {
    if (l.find("\"event\":\"dropped\"") != std::string::npos) dropped_records.push_back(l);
  }
  EXPECT_EQ(dropped_records, std::vector<std::string>{"{\"dropped\":1,\"dropped_total\":1,\"event\":\"dropped\","
                                                      "\"format_version\":1,\"queue_capacity\":256}"});
  auto lines = log_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "webhooks: dropped 1 event(s) with a full queue (1 total); a receiver is slower than this node "
                       "produces refs"),
            1);
  EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST_F(HookThreadTest, ANewSenderEndsThePreviousThread) {
  write_file(hooks_, "");
  ASSERT_TRUE(start().ok());
  std::future<void> first_ended = std::move(ended_);
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(first_ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(slot_.installed());
}

class HookWorkerStateTest : public ::testing::Test {
 protected:
  HookWorker make_worker() {
    auto [tx, rx] = make_hook_queue();
    sender_.emplace(std::move(tx));
    HookRuntime rt;
    rt.log = log_.sink();
    return HookWorker{std::move(rx), dir_.file("hooks"), {}, dir_.file("hooks.jsonl"), std::nullopt,
                      sender_->dropped(), 0, std::move(rt)};
  }
  ScratchDir dir_;
  LogLines log_;
  std::optional<HookSender> sender_;
};

TEST_F(HookWorkerStateTest, DropReportsCountSinceTheLastReport) {
  HookWorker worker = make_worker();
  report_dropped_events(worker);
  EXPECT_FALSE(std::filesystem::exists(worker.journal_path));

  worker.dropped->store(3);
  report_dropped_events(worker);
  worker.dropped->store(5);
  report_dropped_events(worker);
  report_dropped_events(worker);
  EXPECT_EQ(journal_lines(worker.journal_path),
            (std::vector<std::string>{
                "{\"dropped\":3,\"dropped_total\":3,\"event\":\"dropped\",\"format_version\":1,\"queue_capacity\":256}",
                "{\"dropped\":2,\"dropped_total\":5,\"event\":\"dropped\",\"format_version\":1,\"queue_capacity\":256}",
            }));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "webhooks: dropped 3 event(s) with a full queue (3 total); a receiver is slower than "
                              "this node produces refs",
                              "webhooks: dropped 2 event(s) with a full queue (5 total); a receiver is slower than "
                              "this node produces refs",
                          }));
}

TEST_F(HookWorkerStateTest, UnknownModificationTimeRereadsTheUnchangedFile) {
  HookWorker worker = make_worker();
  write_file(worker.hooks_path, "a:b https://h/ s\n");
  ASSERT_FALSE(worker.hooks_mtime.has_value());
  reload_hook_subscriptions(worker);
  EXPECT_EQ(worker.subscriptions.size(), 1u);
  EXPECT_EQ(worker.hooks_mtime, hook_file_time(worker.hooks_path));
  reload_hook_subscriptions(worker);  // unchanged now: not parsed again
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"webhooks: reloaded (1 subscriptions)"});
}

}  // namespace
}  // namespace orvel
