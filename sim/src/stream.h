#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "fault.h"
#include "vorn_sim/control.h"
#include "vorn_vsa_api.h"

namespace vorn::sim {

struct Stats;

// A device stream: queued work runs in order on a worker thread of its own.
// A stopping fault makes the worker discard the queued work until a
// synchronisation reports the fault; the report stays readable through the
// error queries until the next synchronisation.
class Stream {
 public:
  struct Work {
    std::function<void()> run;
    std::function<void()> discard;  // instead of run while a stopping fault is latched
  };

  Stream(uint64_t handle, int device, uint32_t core_mask, Stats* stats);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint64_t handle() const { return handle_; }
  int device() const { return device_; }

  // False once the stream is shut down.
  bool Enqueue(Work work);
  // Runs `run` on the worker after the work queued before it and returns its
  // result; VSA_ERROR_DEVICE_FAULT when it was discarded, VSA_ERROR_TIMEOUT
  // when the stream did not get to it in time.
  vsa_error_t RunAndWait(std::function<vsa_error_t()> run, std::chrono::milliseconds timeout);
  // Waits for the queued work; reports and clears the latched fault.
  vsa_error_t Synchronize(std::chrono::milliseconds timeout);
  // Waits for the queued work (giving up after `timeout`) and stops the worker.
  void Shutdown(std::chrono::milliseconds timeout);

  // For work running on the worker.
  void Latch(DeviceFault fault);
  // Sleeps up to `duration` (forever when empty); true when a waiting caller
  // gave up or the stream shuts down.
  bool WaitUnlessAborted(std::optional<std::chrono::microseconds> duration);
  uint64_t NextLaunchIndex() { return launches_++; }

  uint32_t core_mask() const { return core_mask_.load(); }
  void set_core_mask(uint32_t mask) { core_mask_.store(mask); }
  void CountYield();
  void CountKernelRun();
  // The fault the last synchronisation reported.
  std::optional<DeviceFault> Reported() const;
  vornsim_stream_info_t Info() const;

 private:
  void WorkerLoop();
  bool Idle() const { return queue_.empty() && !running_; }
  // A waiting caller gave up: latch a timeout unless the kernel described one
  // and make waiting work return.
  void TimeOutLocked();

  const uint64_t handle_;
  const int device_;
  Stats* const stats_;
  std::atomic<uint32_t> core_mask_;
  std::atomic<uint64_t> launches_{0};
  std::atomic<uint64_t> yields_{0};
  std::atomic<uint64_t> kernels_run_{0};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Work> queue_;
  bool running_ = false;
  bool aborting_ = false;
  bool accepting_ = true;
  bool stopping_ = false;
  std::optional<DeviceFault> pending_;
  std::optional<DeviceFault> reported_;
  std::thread worker_;
};

}  // namespace vorn::sim
