#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "vorn/vorn_status.h"

namespace vorn::jit {

// Whether a done count has reached a ticket, both wrapping 64-bit sequence
// numbers: `done - ticket` (mod 2^64) is below 2^62.
bool TicketReached(uint64_t done, uint64_t ticket);

// Runs jobs in order on one worker thread of its own. Producers hand jobs in
// through a queue of at most 32 (and block while it is full), wait for
// everything handed in so far with SyncDone, and learn the latest failure
// since they last asked.
//
// Two locks, never held together: the queue mutex (queue, not-full and
// not-empty conditions) and the done mutex (done count, done condition). The
// worker holds neither while a job runs. A job must not call back into its own
// executor, nor release its last owner.
class Executor {
 public:
  // A job may be empty: it is taken and counted, but nothing is called.
  using Job = std::function<Status()>;

  static constexpr uint64_t kCapacity = 32;

  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Stops the executor if its owner did not.
  ~Executor();

  // Starts the worker thread; nothing when it runs already or the executor
  // was stopped. A stopped executor stays stopped: the wake-up job left in
  // its queue holds no ticket and would put the done count ahead of the
  // tickets. A failure to create the thread is the thread facility's error.
  void Start();
  // Hands a job in without waiting for it to run; waits while 32 jobs are
  // queued. False, with the job dropped, once the executor is stopped.
  bool RunTask(const Job& job);
  // As RunTask, and writes the job's ticket: the job has run once the done
  // count has reached it.
  bool PushTask(const Job& job, uint64_t& ticket);
  // Waits until every job handed in before the call has run and moves the
  // latest failure since the previous fetch (OK when none) into `status`.
  // False when that can no longer happen because the executor is stopped:
  // `status` then holds an unfetched failure, else UNAVAILABLE.
  bool SyncDone(Status& status);
  // Ends the worker after the job it runs (at once when it waits for work)
  // and joins it; queued jobs never run. Raises the thread facility's
  // resource-deadlock error when called by the worker itself.
  void Stop();

  uint64_t DoneCount() const;

 private:
  // Every job handed in gets a ticket: a job without one would count towards
  // the done count of a later ticket. The wake-up job of Stop is the one
  // exception, and no job is handed in after it.
  bool Enqueue(const Job& job, uint64_t& ticket);
  void WorkerLoop();
  void RunJob(const Job& job);
  void MarkFinished();

  std::deque<Job> queue_;
  std::mutex queue_mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::thread worker_;
  mutable std::mutex done_mutex_;
  std::condition_variable done_cv_;
  uint64_t ticket_count_ = 0;  // under queue_mutex_
  std::atomic<Status> status_{Status::OK};
  uint64_t done_count_ = 0;  // under done_mutex_
  bool finished_ = false;    // under done_mutex_: no further job will be counted
  std::atomic<bool> running_{true};
};

}  // namespace vorn::jit
