/*
 * Runs queued work in order on one worker thread per stream and keeps the stream's fault state.
 * One mutex guards the queue, flags and faults, and one condition variable announces their
 * changes. A fault is first pending; Synchronize moves it to reported, where queries can read it.
 * While a pending fault is of the stopping kind, queued work is discarded instead of run.
 */
#include "stream.h"

#include <memory>

#include "stats.h"

namespace vorn::sim {

Stream::Stream(uint64_t handle, int device, uint32_t core_mask, Stats* stats)
    : handle_(handle), device_(device), stats_(stats), core_mask_(core_mask) {
  // Started in the body, when all members the worker uses are constructed.
  worker_ = std::thread([this] { WorkerLoop(); });
}

// Waits no time for unfinished work but aborts it; after an earlier Shutdown this does nothing.
Stream::~Stream() { Shutdown(std::chrono::milliseconds(0)); }

bool Stream::Enqueue(Work work) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!accepting_) return false;
  queue_.push_back(std::move(work));
  changed_.notify_all();
  return true;
}

vsa_error_t Stream::RunAndWait(std::function<vsa_error_t()> run,
                               std::chrono::milliseconds timeout) {
  struct Outcome {
    bool done = false;
    vsa_error_t result = VSA_SUCCESS;
  };
  auto outcome = std::make_shared<Outcome>();
  // The outcome is written under the stream's mutex, so the waiter below sees it.
  Work work{[this, outcome, run = std::move(run)] {
              // Runs without the mutex, because a copy may call Latch, which takes it.
              const vsa_error_t result = run();
              std::lock_guard<std::mutex> lock(mutex_);
              outcome->result = result;
              outcome->done = true;
            },
            [this, outcome] {
              std::lock_guard<std::mutex> lock(mutex_);
              outcome->result = VSA_ERROR_DEVICE_FAULT;
              outcome->done = true;
            }};
  if (!Enqueue(std::move(work))) return VSA_ERROR_INVALID_HANDLE;
  std::unique_lock<std::mutex> lock(mutex_);
  if (changed_.wait_for(lock, timeout, [&] { return outcome->done; })) return outcome->result;
  TimeOutLocked();
  // Waits on without a limit after the timeout, since the work may still use the caller's buffers.
  // The result stays a timeout even if the work then succeeds.
  changed_.wait(lock, [&] { return outcome->done; });
  return VSA_ERROR_TIMEOUT;
}

vsa_error_t Stream::Synchronize(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool in_time = changed_.wait_for(lock, timeout, [&] { return Idle(); });
  if (!in_time) {
    TimeOutLocked();
    changed_.wait(lock, [&] { return Idle(); });
  }
  // Moving from an optional leaves it engaged, hence the reset. Each call overwrites the reported
  // fault, so a clean synchronize clears the previous one.
  reported_ = std::move(pending_);
  pending_.reset();
  if (!in_time) return VSA_ERROR_TIMEOUT;
  return reported_ ? VSA_ERROR_DEVICE_FAULT : VSA_SUCCESS;
}

void Stream::Shutdown(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!accepting_ && !worker_.joinable()) return;
  accepting_ = false;
  if (!changed_.wait_for(lock, timeout, [&] { return Idle(); })) TimeOutLocked();
  stopping_ = true;
  changed_.notify_all();
  // The worker needs the mutex to finish, so joining with it held would deadlock.
  lock.unlock();
  if (worker_.joinable()) worker_.join();
}

// The caller holds the mutex. A pending fault that already stops the stream is kept as the real
// cause; otherwise a generic timeout takes its place. The flag wakes work blocked in
// WaitUnlessAborted.
void Stream::TimeOutLocked() {
  if (!pending_ || !pending_->Stops()) {
    DeviceFault fault;
    fault.error_type = VSA_ERROR_TYPE_TIMEOUT;
    fault.core_mask = core_mask();
    fault.generic_timeout = true;
    pending_ = std::move(fault);
    stats_->faults.fetch_add(1);
  }
  aborting_ = true;
  changed_.notify_all();
}

void Stream::Latch(DeviceFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first fault wins, except that a stopping one replaces a non-stopping one and a specific
  // one replaces a generic timeout.
  const bool replaces = !pending_ || (!pending_->Stops() && fault.Stops()) ||
                        (pending_->generic_timeout && !fault.generic_timeout);
  if (!replaces) return;
  pending_ = std::move(fault);
  stats_->faults.fetch_add(1);
}

// Returns true when cut short and false when the full duration passed; without a duration it
// blocks until an abort or stop.
bool Stream::WaitUnlessAborted(std::optional<std::chrono::microseconds> duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto aborted = [&] { return aborting_ || stopping_; };
  if (duration) return changed_.wait_for(lock, *duration, aborted);
  changed_.wait(lock, aborted);
  return true;
}

void Stream::CountYield() {
  yields_.fetch_add(1);
  stats_->yields.fetch_add(1);
}

void Stream::CountKernelRun() {
  kernels_run_.fetch_add(1);
  stats_->kernels_run.fetch_add(1);
}

std::optional<DeviceFault> Stream::Reported() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reported_;
}

vornsim_stream_info_t Stream::Info() const {
  vornsim_stream_info_t info{};
  info.device = device_;
  info.core_mask = core_mask();
  info.yields = yields_.load();
  info.kernels_run = kernels_run_.load();
  std::lock_guard<std::mutex> lock(mutex_);
  info.queued = queue_.size() + (running_ ? 1 : 0);
  return info;
}

void Stream::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping alone does not end the loop: remaining work is drained first, so waiters on it are
    // still released.
    if (queue_.empty()) return;
    Work work = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    const bool discard = pending_ && pending_->Stops();
    lock.unlock();
    if (discard) {
      work.discard();
    } else {
      work.run();
    }
    work = Work{};  // release what the work holds before reporting it done
    lock.lock();
    running_ = false;
    // Stays set until the queue is empty, so an abort also cuts short the work queued behind the
    // current item.
    if (queue_.empty()) aborting_ = false;
    changed_.notify_all();
  }
}

}  // namespace vorn::sim
