#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "call_log.h"
#include "memory.h"
#include "settings.h"
#include "stats.h"
#include "stream.h"
#include "vorn_sim/control.h"
#include "vorn_vsa_api.h"

namespace vorn::sim {

// The simulated driver: devices, their memory and streams, one per process.
class Simulator {
 public:
  // Created on the first call of any entry point and never destroyed, so
  // runtime objects torn down at exit can still call in.
  static Simulator& Get();

  explicit Simulator(const Settings& settings);

  vsa_error_t Init();
  vsa_error_t GetDeviceCount(int* count);
  vsa_error_t DeviceCreate(int index, vsa_device_t* device);
  vsa_error_t DeviceDestroy(vsa_device_t device);
  vsa_error_t KernelLaunch(vsa_stream_t stream, vsa_mem_t kernel, uint64_t kernel_size,
                           const std::vector<uint64_t>* words, void* extra, uint64_t extra_size,
                           int64_t core_num, int64_t tile_num, uint32_t config);
  vsa_error_t MemAlloc(vsa_device_t device, int pool, uint64_t size, void** ptr);
  vsa_error_t MemCopy(vsa_stream_t stream, vsa_mem_t src, vsa_mem_t dst, uint64_t size, int mode);
  vsa_error_t MemFree(void* ptr);
  vsa_error_t MemRead(vsa_stream_t stream, vsa_mem_t src, int mode, uint64_t size, void* host);
  vsa_error_t MemWrite(vsa_stream_t stream, vsa_mem_t dst, int mode, uint64_t size,
                       const void* host);
  vsa_error_t StreamCreate(vsa_device_t device, vsa_stream_t* stream);
  vsa_error_t StreamDestroy(vsa_stream_t stream);
  vsa_error_t StreamSynchronize(vsa_stream_t stream);
  vsa_error_t StreamYield(vsa_stream_t stream);
  vsa_error_t GetPhyCoreMask(vsa_stream_t stream, uint32_t* mask);
  vsa_error_t SyncErrorProcess(vsa_stream_t stream, vsa_sync_error_request_t* request);
  vsa_error_t SyncErrorInfo(vsa_stream_t stream, vsa_sync_error_info_t* info);

  // Control interface.
  CallLog& calls() { return calls_; }
  Memory& memory() { return memory_; }
  vsa_error_t SetDeviceCount(int count);
  vsa_error_t SetDefaultCoreMask(uint32_t mask);
  vsa_error_t SetStreamCoreMask(vsa_stream_t stream, uint32_t mask);
  void SetSyncTimeout(uint32_t milliseconds) { sync_timeout_ms_.store(milliseconds); }
  vornsim_counts_t Counts();
  vsa_error_t StreamInfo(vsa_stream_t stream, vornsim_stream_info_t* info);

 private:
  bool initialized() const { return initialized_.load(); }
  std::optional<int> DeviceOf(vsa_device_t device);
  std::shared_ptr<Stream> FindStream(vsa_stream_t stream);
  std::chrono::milliseconds timeout() const;
  // False for a handle that names no stream; a null handle means none.
  bool StreamOrNone(vsa_stream_t stream, std::shared_ptr<Stream>* target);
  // A copy on `stream`: done now without one, queued or run in order with one.
  vsa_error_t Transfer(Stream* stream, int mode, std::function<vsa_error_t()> copy);

  CallLog calls_;
  Memory memory_;
  Stats stats_;
  std::atomic<bool> initialized_{false};
  std::atomic<uint32_t> sync_timeout_ms_;

  std::mutex mutex_;
  int device_count_;
  uint32_t default_core_mask_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, int> devices_;  // handle id -> device index
  std::unordered_map<uint64_t, std::shared_ptr<Stream>> streams_;
};

}  // namespace vorn::sim
