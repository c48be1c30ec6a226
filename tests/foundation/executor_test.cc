/*
 * Drives an executor whose worker runs queued jobs in the order they were handed in, through
 * RunTask, PushTask, SyncDone and Stop. The fixture starts a fresh executor for each test and
 * stops it afterwards; jobs report back through a counter, captured vectors or the status they
 * return, which SyncDone hands to the caller. Tests that need a known queue state park the worker
 * in a Gate job, fill the queue or begin a stop, and then open the gate. The lifecycle tests build
 * their own executor, and the last test checks how tickets compare once the counter wraps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "jit/vorn_jit_executor.h"

namespace vorn::jit {
namespace {

using Job = Executor::Job;

// Holds the worker inside a job until opened.
class Gate {
 public:
  // The job keeps a pointer to this gate, so the gate must outlive it. Waiting on cv_ releases
  // mutex_, which lets WaitEntered and Open take the lock while the worker is parked here.
  Job HoldJob() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      return OK;
    };
  }
  // Returns once the worker is inside the held job. That job has then left the queue, and the
  // tests count on all kCapacity places being free.
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return entered_; });
  }
  // The flag is set under the mutex, so a worker that has just found open_ false cannot miss the
  // notification before it sleeps.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// Runs `job` until RunTask reports the executor stopped; RunTask is refused
// from the moment Stop has begun.
void WaitUntilStopping(Executor& executor, const Job& job) {
  // Calls made before the stop begins may be accepted, so `job` can be queued several times; on a
  // full queue the call blocks instead of spinning.
  while (executor.RunTask(job)) {
    std::this_thread::yield();
  }
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before the worker starts, because a log level stays with the destination it had
    // at its first use.
    capture_ = vorn::testing::CaptureLog();
    executor_.Start();
  }
  // Tests that have already stopped the executor reach a second Stop here, so repeating it has to
  // be harmless.
  void TearDown() override { executor_.Stop(); }

  Job Returns(Status status) {
    return [status] { return status; };
  }
  Job Counts() {
    return [this] {
      ++ran_;
      return OK;
    };
  }

  std::shared_ptr<vorn::testing::LogCapture> capture_;
  Executor executor_;
  // Written on the worker and read on the test thread, hence atomic. It is destroyed before
  // executor_, which is fine only because TearDown stops the worker first.
  std::atomic<int> ran_{0};
};

TEST_F(ExecutorTest, JobsRunInOrder) {
  // Needs no lock: the worker alone appends to it, and the test reads it after SyncDone has waited
  // for those jobs.
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(executor_.RunTask([&order, i] {
      order.push_back(i);
      return OK;
    }));
  }
  // Starting from a failure value shows that SyncDone itself wrote the OK.
  Status status = ERR_FATAL;
  ASSERT_TRUE(executor_.SyncDone(status));
  EXPECT_EQ(status, OK);
  ASSERT_EQ(order.size(), 100u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(ExecutorTest, SyncDoneOnIdleExecutorCountsItsFetchJob) {
  Status status = ERR_FATAL;
  ASSERT_TRUE(executor_.SyncDone(status));
  EXPECT_EQ(status, OK);
  // SyncDone fetches the status through a job of its own, so the count is 1 although the test
  // queued nothing.
  EXPECT_EQ(executor_.DoneCount(), 1u);
}

TEST_F(ExecutorTest, TicketsFollowTheQueue) {
  uint64_t first = 0;
  uint64_t second = 0;
  ASSERT_TRUE(executor_.PushTask(Job(), first));
  ASSERT_TRUE(executor_.RunTask(Job()));
  ASSERT_TRUE(executor_.PushTask(Counts(), second));
  // Tickets start at 1. RunTask uses up ticket 2 without reporting it, so the next PushTask gets
  // 3, and the fetch job of SyncDone becomes the fourth.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 3u);
  Status status = ERR_FATAL;
  ASSERT_TRUE(executor_.SyncDone(status));
  // Empty jobs are counted like any other.
  EXPECT_EQ(executor_.DoneCount(), 4u);
  EXPECT_EQ(ran_.load(), 1);
}

// Both failures are logged, but only the later one is kept, and the OK job after TIMEOUT does not
// erase it. Fetching clears it, so the second SyncDone gives OK.
TEST_F(ExecutorTest, LatestFailureIsReturnedOnceThenCleared) {
  for (Status s : {OK, ERR_KERNEL, OK, TIMEOUT, OK}) {
    ASSERT_TRUE(executor_.RunTask(Returns(s)));
  }
  Status status = OK;
  ASSERT_TRUE(executor_.SyncDone(status));
  EXPECT_EQ(status, TIMEOUT);
  EXPECT_EQ(capture_->Messages(), (std::vector<std::string>{"Executor error ret: ERR_KERNEL",
                                                            "Executor error ret: TIMEOUT"}));
  ASSERT_TRUE(executor_.SyncDone(status));
  EXPECT_EQ(status, OK);
}

TEST_F(ExecutorTest, ThrowingJobIsRecordedAndLaterJobsRun) {
  ASSERT_TRUE(executor_.RunTask([]() -> Status { throw std::runtime_error("boom"); }));
  // An int is not a std::exception, so this covers the path that has no message to log. It too
  // must leave ERR_UNDEFINED and a living worker.
  ASSERT_TRUE(executor_.RunTask([]() -> Status { throw 7; }));
  ASSERT_TRUE(executor_.RunTask(Counts()));
  Status status = OK;
  ASSERT_TRUE(executor_.SyncDone(status));
  EXPECT_EQ(status, ERR_UNDEFINED);
  EXPECT_EQ(ran_.load(), 1);
  EXPECT_TRUE(capture_->Contains("boom"));
  EXPECT_TRUE(capture_->Contains("Executor error ret: ERR_UNDEFINED"));
}

TEST_F(ExecutorTest, FullQueueHoldsBackTheProducer) {
  Gate gate;
  ASSERT_TRUE(executor_.RunTask(gate.HoldJob()));
  gate.WaitEntered();
  // With the worker held, these jobs fill the queue exactly, so the next RunTask has to wait for a
  // place.
  for (uint64_t i = 0; i < Executor::kCapacity; ++i) {
    ASSERT_TRUE(executor_.RunTask(Counts()));
  }
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    executor_.RunTask(Counts());
    returned = true;
  });
  // A negative check: the producer must still be blocked a while later.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(ran_.load(), 0);
  gate.Open();
  // Must come after Open: the producer gets its place only when the worker takes jobs again.
  producer.join();
  EXPECT_TRUE(returned.load());
  Status status = ERR_FATAL;
  ASSERT_TRUE(executor_.SyncDone(status));
  // The producer has been joined before SyncDone, so its job was queued ahead of the fetch job and
  // is included: kCapacity jobs plus one. The held job does not touch ran_.
  EXPECT_EQ(ran_.load(), static_cast<int>(Executor::kCapacity) + 1);
}

TEST_F(ExecutorTest, StopOnFullQueueReturnsAndSkipsQueuedJobs) {
  Gate gate;
  ASSERT_TRUE(executor_.RunTask(gate.HoldJob()));
  gate.WaitEntered();
  for (uint64_t i = 0; i < Executor::kCapacity; ++i) {
    ASSERT_TRUE(executor_.RunTask(Counts()));
  }
  // Stop runs on a thread of its own because the worker is still held, and this thread has to open
  // the gate.
  std::thread stopper([this] { executor_.Stop(); });
  // A producer blocked on the full queue is released by the stop.
  WaitUntilStopping(executor_, Counts());
  // Opened only after the stop is known to have begun; earlier, the worker could run queued jobs
  // and ran_ would not stay 0.
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran_.load(), 0);
  // Only the held job finished. Skipped jobs are not counted as done.
  EXPECT_EQ(executor_.DoneCount(), 1u);
}

TEST_F(ExecutorTest, StopOnIdleExecutorRunsTheWakeUpJob) {
  Status status = ERR_FATAL;
  ASSERT_TRUE(executor_.SyncDone(status));
  // Let the worker go back to waiting for work: a worker stopped before it
  // waits ends without taking the wake-up job.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  executor_.Stop();
  // One for the fetch job of SyncDone and one for the job that Stop uses to wake the waiting
  // worker.
  EXPECT_EQ(executor_.DoneCount(), 2u);
  EXPECT_FALSE(executor_.RunTask(Counts()));
}

TEST_F(ExecutorTest, SyncDoneAfterStopFails) {
  ASSERT_TRUE(executor_.RunTask(Returns(ERR_KERNEL)));
  // Polls the count instead of calling SyncDone, which would fetch the failure and clear it before
  // the stop.
  while (executor_.DoneCount() < 1) {
    std::this_thread::yield();
  }
  executor_.Stop();
  // Drops the line the worker logged for ERR_KERNEL, so the two messages counted at the end belong
  // to the calls below.
  capture_->Clear();
  Status status = OK;
  // The unfetched failure still comes out, then "nothing will run".
  EXPECT_FALSE(executor_.SyncDone(status));
  EXPECT_EQ(status, ERR_KERNEL);
  EXPECT_FALSE(executor_.SyncDone(status));
  EXPECT_EQ(status, UNAVAILABLE);
  EXPECT_EQ(capture_->Messages().size(), 2u);
}

TEST_F(ExecutorTest, SyncDoneWaitingForAStoppedExecutorReturns) {
  Gate gate;
  ASSERT_TRUE(executor_.RunTask(gate.HoldJob()));
  gate.WaitEntered();
  Status status = OK;
  // Starts as true so that the false expected below must come from SyncDone.
  bool synced = true;
  // The waiter may get its fetch job in before the stop begins or be refused after it; both paths
  // must end in false and UNAVAILABLE. `synced` and `status` are plain variables, read only after
  // the join.
  std::thread waiter([&] { synced = executor_.SyncDone(status); });
  std::thread stopper([this] { executor_.Stop(); });
  WaitUntilStopping(executor_, Job());
  gate.Open();
  stopper.join();
  waiter.join();
  EXPECT_FALSE(synced);
  EXPECT_EQ(status, UNAVAILABLE);
}

TEST_F(ExecutorTest, ManyProducers) {
  constexpr int kProducers = 8;
  constexpr int kJobs = 400;
  // Sized before any thread starts, so the outer vectors never move. The worker writes runs[p],
  // which producer p reads only after its own SyncDone; tickets[p] belongs to producer p until the
  // join.
  std::vector<std::vector<int>> runs(kProducers);
  std::vector<std::vector<uint64_t>> tickets(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kJobs; ++i) {
        uint64_t ticket = 0;
        // A failed ASSERT leaves this lambda only, so the other producers go on and the joins
        // below still happen.
        ASSERT_TRUE(executor_.PushTask(
            [&runs, p, i] {
              runs[p].push_back(i);
              // Fails for i = 0, 97, 194, 291 and 388, so failures keep arriving while producers
              // synchronise.
              return i % 97 == 0 ? ERR_KERNEL : OK;
            },
            ticket));
        tickets[p].push_back(ticket);
        if (i % 50 == 49) {
          // The value is not checked: the failure kept at that moment may come from any producer,
          // or may already have been fetched by another one.
          Status status = OK;
          ASSERT_TRUE(executor_.SyncDone(status));
          // Everything this producer handed in has run.
          ASSERT_GE(runs[p].size(), static_cast<size_t>(i + 1));
        }
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  Status status = OK;
  ASSERT_TRUE(executor_.SyncDone(status));
  std::vector<uint64_t> all;
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(runs[p].size(), static_cast<size_t>(kJobs));
    EXPECT_TRUE(std::is_sorted(runs[p].begin(), runs[p].end()));
    EXPECT_TRUE(std::is_sorted(tickets[p].begin(), tickets[p].end()));
    all.insert(all.end(), tickets[p].begin(), tickets[p].end());
  }
  std::sort(all.begin(), all.end());
  // After sorting, equal tickets would be neighbours, so finding no such pair proves them all
  // distinct across producers.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(ExecutorLifecycleTest, DestroyingARunningExecutorStopsIt) {
  // Lives outside the block so that it outlasts the executor whose job refers to it. No Stop is
  // called; leaving the block relies on the destructor.
  std::atomic<int> ran{0};
  {
    Executor executor;
    executor.Start();
    ASSERT_TRUE(executor.RunTask([&ran] {
      ++ran;
      return OK;
    }));
    Status status = ERR_FATAL;
    ASSERT_TRUE(executor.SyncDone(status));
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(ExecutorLifecycleTest, NeverStartedExecutorStopsAndRefusesWork) {
  auto capture = vorn::testing::CaptureLog();
  Executor executor;
  // There is no worker to wake or wait for, so neither Stop nor the SyncDone below may block.
  executor.Stop();
  Status status = OK;
  EXPECT_FALSE(executor.SyncDone(status));
  EXPECT_EQ(status, UNAVAILABLE);
  EXPECT_FALSE(executor.RunTask(Job()));
}

TEST(ExecutorLifecycleTest, StoppedExecutorIsNotStartedAgain) {
  auto capture = vorn::testing::CaptureLog();
  Executor executor;
  executor.Start();
  executor.Stop();
  // A stop is final: this second Start must leave the executor refusing work.
  executor.Start();
  EXPECT_FALSE(executor.RunTask(Job()));
  Status status = OK;
  EXPECT_FALSE(executor.SyncDone(status));
  EXPECT_EQ(status, UNAVAILABLE);
}

struct ReachedCase {
  uint64_t done;
  uint64_t ticket;
  bool reached;
};

TEST(TicketReachedTest, ComparesAsWrappingSequenceNumbers) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kWindow = uint64_t{1} << 62;
  // The answers follow from done - ticket taken modulo 2^64, which counts as reached below 2^62.
  // For {1, kMax} the difference wraps to 2, so it is reached; for {3, 5} it is 2^64 - 2, so it is
  // not. A distance of exactly kWindow is already too far, while {kWindow + 9, 10} is one short of
  // it.
  const std::vector<ReachedCase> cases = {
      {0, 0, true},           {5, 3, true},        {3, 5, false},
      {1, kMax, true},        {kMax, 1, false},    {0, kMax, true},
      {kWindow - 1, 0, true}, {kWindow, 0, false}, {kWindow + 9, 10, true},
  };
  for (const ReachedCase& c : cases) {
    EXPECT_EQ(TicketReached(c.done, c.ticket), c.reached) << c.done << " vs " << c.ticket;
  }
}

}  // namespace
}  // namespace vorn::jit
