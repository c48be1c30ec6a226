/*
 * Executes queued jobs one at a time on a single thread and keeps failures for later collection.
 * Enqueue stores a job and numbers it under one lock, so tickets follow queue order. WorkerLoop
 * counts a job after running it, so the done count reaches a ticket once that job is over.
 * SyncDone relies on both: it queues a job that fetches the stored status and waits for its
 * ticket.
 */
#include "jit/vorn_jit_executor.h"

#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "vorn_check.h"

namespace vorn::jit {

namespace {

std::string StatusName(Status status) {
  std::ostringstream os;
  os << status;
  return os.str();
}

}  // namespace

// With ticket 5, a done count of 4 gives 2^64 - 1 (not reached), 5 gives 0 and 7 gives 2
// (reached).
bool TicketReached(uint64_t done, uint64_t ticket) { return done - ticket < (uint64_t{1} << 62); }

Executor::~Executor() {
  // A thread still joinable when destroyed would terminate the program.
  if (worker_.joinable()) {
    Stop();
  }
}

void Executor::Start() {
  if (worker_.joinable() || !running_.load()) {
    return;
  }
  worker_ = std::thread(&Executor::WorkerLoop, this);
}

bool Executor::Enqueue(const Job& job, uint64_t& ticket) {
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    not_full_.wait(lock, [this] { return queue_.size() < kCapacity || !running_.load(); });
    // The wait ends for free room or for a stop, so the flag decides which it was.
    if (!running_.load()) {
      return false;
    }
    queue_.push_back(job);
    ticket = ++ticket_count_;
  }
  not_empty_.notify_one();
  return true;
}

bool Executor::RunTask(const Job& job) {
  uint64_t ticket = 0;
  return Enqueue(job, ticket);
}

bool Executor::PushTask(const Job& job, uint64_t& ticket) { return Enqueue(job, ticket); }

bool Executor::SyncDone(Status& status) {
  // The fetch job writes into a slot of its own, so a job left in the queue
  // of a stopped executor refers to nothing of the caller's.
  auto fetched = std::make_shared<Status>(Status::OK);
  const Job fetch = [this, fetched] {
    *fetched = status_.exchange(Status::OK);
    return Status::OK;
  };
  uint64_t ticket = 0;
  bool synced = false;
  if (Enqueue(fetch, ticket)) {
    std::unique_lock<std::mutex> lock(done_mutex_);
    done_cv_.wait(lock, [this, ticket] { return TicketReached(done_count_, ticket) || finished_; });
    synced = TicketReached(done_count_, ticket);
  }
  if (!synced) {
    const Status stored = status_.exchange(Status::OK);
    status = stored != Status::OK ? stored : Status::UNAVAILABLE;
  }
  VORN_CHECK_ERR(synced, false, "executor stopped before its jobs ran");
  status = *fetched;
  return true;
}

void Executor::Stop() {
  running_.store(false);
  {
    // Past the bound: a full queue must not hold up the stop.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // The idle worker waits for a non-empty queue and does not test running_ there, so this empty
    // job is what wakes it.
    queue_.push_back(Job());
  }
  not_empty_.notify_one();
  not_full_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
  // Covers an executor that was never started, where no worker sets the flag.
  MarkFinished();
}

uint64_t Executor::DoneCount() const {
  std::lock_guard<std::mutex> lock(done_mutex_);
  return done_count_;
}

void Executor::WorkerLoop() {
  while (running_.load()) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      not_empty_.wait(lock, [this] { return !queue_.empty(); });
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    not_full_.notify_one();
    RunJob(job);
    {
      std::lock_guard<std::mutex> lock(done_mutex_);
      // Failed and empty jobs count too; otherwise a waiting SyncDone would never see its ticket
      // reached.
      ++done_count_;
    }
    done_cv_.notify_all();
  }
  MarkFinished();
}

void Executor::RunJob(const Job& job) {
  if (!job) {
    return;
  }
  // Stays in place when the job raises, so an exception is stored as a failure.
  Status result = Status::ERR_UNDEFINED;
  try {
    result = job();
  } catch (const std::exception& e) {
    VORN_LOG(kError) << "Executor job raised: " << e.what();
  } catch (...) {
    VORN_LOG(kError) << "Executor job raised an unknown exception";
  }
  if (result != Status::OK) {
    VORN_LOG(kError) << "Executor error ret: " << StatusName(result);
    status_.store(result);
  }
}

void Executor::MarkFinished() {
  {
    std::lock_guard<std::mutex> lock(done_mutex_);
    finished_ = true;
  }
  done_cv_.notify_all();
}

}  // namespace vorn::jit
