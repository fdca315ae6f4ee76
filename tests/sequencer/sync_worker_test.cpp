/*
 * Checks how SyncWorker carries one DetachedSync at a time from start to finish, off the caller's
 * thread. A started job keeps the worker busy until finish takes the outcome back, while done
 * turns true once the job has answered. A gate holds the job at a known point, so a test can look
 * at the worker mid-job without racing it. Where the job may still be running, finish is called
 * under a deadline.
 */
#include "sequencer/sync_worker.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

#include "sequencer_test_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

OpLogError eio() { return OpLogError::from_io(IoError::from_errno(5)); }

// A job that waits in `gate` and then answers `outcome`.
DetachedSync gated(testing::Gate& gate, Status<OpLogError> outcome) {
  // The gate is captured by reference and must outlive the job, while the outcome is copied in.
  return DetachedSync([&gate, outcome]() -> Status<OpLogError> {
    gate.wait();
    return outcome;
  });
}

TEST(SyncWorker, FinishHandsBackWhatTheJobAnsweredOnceItRan) {
  struct Case {
    const char* name;
    Status<OpLogError> outcome;
  };
  const Case cases[] = {{"ok", Ok{}}, {"failed", Err(eio())}};
  SyncWorker worker;  // one worker for every case: the thread is reused
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Gate gate;
    EXPECT_FALSE(worker.busy());
    worker.start(gated(gate, c.outcome));
    EXPECT_TRUE(worker.busy());
    // start may return before the job runs, so waiting for the gate's entry proves the job is
    // inside it when done is checked.
    gate.wait_entered();
    EXPECT_FALSE(worker.done());  // the job is still waiting
    gate.open();
    auto got = testing::within(testing::kDeadline, [&] { return worker.finish(); });
    // Taking the outcome clears busy but leaves done true.
    EXPECT_TRUE(worker.done());
    EXPECT_FALSE(worker.busy());
    ASSERT_EQ(got.ok(), c.outcome.ok());
    if (!got) {
      EXPECT_EQ(got.error().debug(), eio().debug());
    }
  }
}

TEST(SyncWorker, DoneTurnsTrueWithoutAFinish) {
  SyncWorker worker;
  worker.start(DetachedSync([] { return Status<OpLogError>(Ok{}); }));
  testing::wait_until([&] { return worker.done(); });
  EXPECT_TRUE(worker.busy());  // until the outcome is taken back
  EXPECT_TRUE(worker.finish().ok());
}

TEST(SyncWorker, AnEmptyWaitAnswersOk) {
  SyncWorker worker;
  // A default-constructed DetachedSync has no wait to run, yet finish still gets an answer, and it
  // is success.
  worker.start(DetachedSync{});
  EXPECT_TRUE(testing::within(testing::kDeadline, [&] { return worker.finish(); }).ok());
}

TEST(SyncWorker, AJobThatThrowsHasMadeNothingDurable) {
  struct Case {
    const char* name;
    std::function<Status<OpLogError>()> job;
    std::string text;
  };
  // A thrown value that is not a std::exception carries no text to pass on, so a fixed message is
  // expected in place of what().
  const Case cases[] = {
      {"std::exception", [] () -> Status<OpLogError> { throw std::runtime_error("disk gone"); }, "disk gone"},
      {"anything else", [] () -> Status<OpLogError> { throw 42; }, "the sync failed"},
  };
  SyncWorker worker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    worker.start(DetachedSync(c.job));
    auto got = testing::within(testing::kDeadline, [&] { return worker.finish(); });
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().debug().find(c.text), std::string::npos) << got.error().debug();
  }
  // The thread survived both.
  worker.start(DetachedSync([] { return Status<OpLogError>(Ok{}); }));
  EXPECT_TRUE(testing::within(testing::kDeadline, [&] { return worker.finish(); }).ok());
}

TEST(SyncWorker, StopWaitsForTheRunningJobAndAStartAfterItWorks) {
  SyncWorker worker;
  testing::Gate gate;
  worker.start(gated(gate, Err(eio())));
  gate.wait_entered();
  auto stopping = std::async(std::launch::async, [&] { worker.stop(); });
  // A timeout here shows stop still blocked on the gated job.
  EXPECT_EQ(stopping.wait_for(20ms), std::future_status::timeout);
  gate.open();
  ASSERT_EQ(stopping.wait_for(testing::kDeadline), std::future_status::ready);
  // The outcome of the job it waited for is still there to take.
  EXPECT_TRUE(worker.done());
  EXPECT_FALSE(worker.finish().ok());

  worker.start(DetachedSync([] { return Status<OpLogError>(Ok{}); }));
  EXPECT_TRUE(testing::within(testing::kDeadline, [&] { return worker.finish(); }).ok());
  worker.stop();
  worker.stop();  // stopping twice, or with no thread, is harmless
}

TEST(SyncWorker, DestroyingAWorkerWaitsForItsJob) {
  testing::Gate gate;
  std::atomic<bool> job_done{false};
  auto worker = std::make_unique<SyncWorker>();
  worker->start(DetachedSync([&]() -> Status<OpLogError> {
    gate.wait();
    job_done = true;
    return Ok{};
  }));
  gate.wait_entered();
  auto destroying = std::async(std::launch::async, [&] { worker.reset(); });
  // The gate may open before or after reset begins; in both cases the destructor may return only
  // once the job has run past the store to job_done.
  gate.open();
  ASSERT_EQ(destroying.wait_for(testing::kDeadline), std::future_status::ready);
  EXPECT_TRUE(job_done.load());
}

}  // namespace
}  // namespace orvel
