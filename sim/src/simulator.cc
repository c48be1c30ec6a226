/*
 * Implements the driver's calls on top of streams and device memory. Handles carry a tag and an
 * id; the id is looked up in a map under the mutex, and stream lookups hand back shared ownership
 * so work goes on outside that lock. Launches and copies are checked at the call, then queued on a
 * stream's worker or, for a copy without a stream, done at once. Errors of queued work come later:
 * StreamSynchronize reports the fault, and the two error queries then read it. Driver calls other
 * than Init fail until Init has run; control calls do not.
 */
#include "simulator.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "address.h"
#include "kernel.h"
#include "param_block.h"

namespace vorn::sim {
namespace {

// One bit per core from bit 0 up; four cores would give 0xF. The mask setters refuse bits outside
// it.
constexpr uint32_t kAllCores = (1u << VSA_CORE_COUNT) - 1;

uint64_t Bits(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

bool ValidMode(int mode) { return mode == VSA_SYNC || mode == VSA_ASYNC; }

vsa_error_t CopyResult(const Access& access) {
  return access.ok() ? VSA_SUCCESS : VSA_ERROR_INVALID_ADDRESS;
}

// A queued copy that finds its memory gone latches a fault on the stream.
void LatchCopyFault(Stream& stream, uint64_t address, uint64_t size, AccessError error) {
  FaultSite site;
  site.core_mask = stream.core_mask();
  stream.Latch(AccessFault(site, address, size, error, "copy"));
}

}  // namespace

// The static local makes concurrent first calls build one instance. The environment is read at
// that moment, so later changes to it have no effect.
Simulator& Simulator::Get() {
  static Simulator* const instance = new Simulator(ReadSettings());
  return *instance;
}

Simulator::Simulator(const Settings& settings)
    : calls_(settings.call_log_limit, settings.trace),
      memory_(settings.drm_bytes, settings.reserved_bytes),
      sync_timeout_ms_(settings.sync_timeout_ms),
      device_count_(settings.device_count),
      default_core_mask_(settings.core_mask) {
  // Parsing accepts any non-empty function name, so unknown names first show up here; they are
  // reported and skipped while the other rules still apply.
  for (const FailureSetting& failure : settings.failures) {
    const std::optional<Function> function = FindFunction(failure.function);
    if (!function) {
      std::fprintf(stderr, "vornsim: VORNSIM_FAIL names no function \"%s\"\n",
                   failure.function.c_str());
      continue;
    }
    if (failure.by_argument) {
      calls_.FailMatching(*function, failure.argument, failure.value, failure.result,
                          VORNSIM_EVERY_MATCH);
    } else {
      calls_.FailNth(*function, failure.nth, failure.result);
    }
  }
}

// Loaded anew for each wait, so SetSyncTimeout affects later waits but not one already in
// progress.
std::chrono::milliseconds Simulator::timeout() const {
  return std::chrono::milliseconds(sync_timeout_ms_.load());
}

// The tag test refuses a handle of another kind before its id is looked up. The result is the
// device index, not the handle's id.
std::optional<int> Simulator::DeviceOf(vsa_device_t device) {
  const uint64_t handle = Bits(device);
  if (!HasTag(handle, kDeviceHandleTag)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = devices_.find(HandleId(handle));
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

// Returns shared ownership, so the stream object stays alive for the caller even if StreamDestroy
// takes it out of the map right after the lock is released.
std::shared_ptr<Stream> Simulator::FindStream(vsa_stream_t stream) {
  const uint64_t handle = Bits(stream);
  if (!HasTag(handle, kStreamHandleTag)) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(HandleId(handle));
  return it == streams_.end() ? nullptr : it->second;
}

vsa_error_t Simulator::Init() {
  initialized_.store(true);
  return VSA_SUCCESS;
}

vsa_error_t Simulator::GetDeviceCount(int* count) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  if (count == nullptr) return VSA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(mutex_);
  *count = device_count_;
  return VSA_SUCCESS;
}

vsa_error_t Simulator::DeviceCreate(int index, vsa_device_t* device) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  if (device == nullptr) return VSA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || index >= device_count_) return VSA_ERROR_INVALID_DEVICE;
  // Devices and streams draw ids from one counter that only goes up, so a destroyed handle does
  // not come to name a newer object. Creating the same index twice gives two separate handles.
  const uint64_t id = next_id_++;
  devices_[id] = index;
  *device = reinterpret_cast<vsa_device_t>(MakeHandle(kDeviceHandleTag, id));
  return VSA_SUCCESS;
}

// Removes only the handle. Streams made through it keep running, since they hold the device index
// and not the handle.
vsa_error_t Simulator::DeviceDestroy(vsa_device_t device) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  const uint64_t handle = Bits(device);
  if (!HasTag(handle, kDeviceHandleTag)) return VSA_ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_.erase(HandleId(handle)) == 1 ? VSA_SUCCESS : VSA_ERROR_INVALID_HANDLE;
}

// Checks everything it can on the caller's thread, then queues the kernel. Success means the
// launch was accepted, not that it ran; a fault during the run is latched on the stream and seen
// at a later synchronize.
vsa_error_t Simulator::KernelLaunch(vsa_stream_t stream, vsa_mem_t kernel, uint64_t kernel_size,
                                    const std::vector<uint64_t>* words, void* extra,
                                    uint64_t extra_size, int64_t core_num, int64_t tile_num,
                                    uint32_t config) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  std::shared_ptr<Stream> target = FindStream(stream);
  if (!target) return VSA_ERROR_INVALID_HANDLE;
  if (extra != nullptr || extra_size != 0) return VSA_ERROR_NOT_SUPPORTED;
  if (core_num < 1 || core_num > VSA_CORE_COUNT || tile_num < 1 || tile_num > VSA_TILES_PER_CORE ||
      (config != VSA_LAUNCH_CONFIG_FIRST && config != VSA_LAUNCH_CONFIG_REUSE)) {
    return VSA_ERROR_INVALID_VALUE;
  }
  if (kernel_size == 0) return VSA_ERROR_INVALID_KERNEL;
  if (!memory_.Resolve(kernel, kernel_size, AddressForm::kAny).ok()) {
    return VSA_ERROR_INVALID_ADDRESS;
  }
  std::string error;
  if (words == nullptr || !ParamBlock::Check(*words, &error)) return VSA_ERROR_INVALID_PARAMS;

  Launch launch;
  launch.kernel = kernel;
  launch.kernel_size = kernel_size;
  launch.core_num = core_num;
  launch.tile_num = tile_num;
  launch.config = config;
  // The words are copied, so the caller may drop its vector after the call. Copies of the launch
  // made for the queue share this one immutable block.
  launch.params = std::make_shared<const ParamBlock>(*words);
  // A raw pointer is enough because the stream joins its worker before it is destroyed. A shared
  // pointer would make the queue own its own stream, and the last release could happen on the
  // worker, which cannot join itself.
  Stream* worker_stream = target.get();
  const bool queued = target->Enqueue(
      {[this, launch, worker_stream] { RunKernel(launch, memory_, *worker_stream); }, [] {}});
  if (!queued) return VSA_ERROR_INVALID_HANDLE;
  // Counted only once the queue has accepted the launch. The worker may be faster, so kernels_run
  // can briefly be ahead of launches.
  stats_.launches.fetch_add(1);
  return VSA_SUCCESS;
}

vsa_error_t Simulator::MemAlloc(vsa_device_t device, int pool, uint64_t size, void** ptr) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  if (ptr == nullptr || size == 0 || (pool != VSA_POOL_DRM && pool != VSA_POOL_RESERVED)) {
    return VSA_ERROR_INVALID_VALUE;
  }
  const std::optional<int> index = DeviceOf(device);
  if (!index) return VSA_ERROR_INVALID_HANDLE;
  uint64_t address = 0;
  const vsa_error_t result = memory_.Allocate(*index, pool, size, &address);
  // On failure the caller's pointer is left untouched.
  if (result == VSA_SUCCESS) *ptr = reinterpret_cast<void*>(address);
  return result;
}

vsa_error_t Simulator::MemFree(void* ptr) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  return memory_.Free(Bits(ptr));
}

// Chooses one of three paths. Without a stream the copy runs on the calling thread whatever the
// mode, with no ordering against queued work. In sync mode it takes its place in the queue and the
// caller waits for its result. In async mode the caller only learns that it was queued, and the
// copy's own result is dropped, which is why the copies latch a fault themselves.
vsa_error_t Simulator::Transfer(Stream* stream, int mode, std::function<vsa_error_t()> copy) {
  if (stream == nullptr) return copy();
  if (mode == VSA_SYNC) return stream->RunAndWait(std::move(copy), timeout());
  return stream->Enqueue({[copy = std::move(copy)] { copy(); }, [] {}}) ? VSA_SUCCESS
                                                                        : VSA_ERROR_INVALID_HANDLE;
}

bool Simulator::StreamOrNone(vsa_stream_t stream, std::shared_ptr<Stream>* target) {
  // The target stays null here, which Transfer takes as a copy without a stream.
  if (stream == nullptr) return true;
  *target = FindStream(stream);
  return *target != nullptr;
}

// Resolves the source twice: now, to refuse a bad address at the call, and again when the copy
// runs, since the memory may be freed while the copy waits in the queue. In async mode the host
// buffer must stay valid until the copy has run.
vsa_error_t Simulator::MemRead(vsa_stream_t stream, vsa_mem_t src, int mode, uint64_t size,
                               void* host) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  if (!ValidMode(mode) || (host == nullptr && size != 0)) return VSA_ERROR_INVALID_VALUE;
  if (!memory_.Resolve(src, size, AddressForm::kHostPointer).ok()) {
    return VSA_ERROR_INVALID_ADDRESS;
  }
  std::shared_ptr<Stream> target;
  if (!StreamOrNone(stream, &target)) return VSA_ERROR_INVALID_HANDLE;
  // Only an async copy latches, because in sync mode the error goes straight back to the caller.
  // An async call without a stream also gets null here and returns its error directly.
  Stream* latch = mode == VSA_ASYNC ? target.get() : nullptr;
  return Transfer(target.get(), mode, [this, src, size, host, latch] {
    const Access access = memory_.Resolve(src, size, AddressForm::kHostPointer);
    if (!access.ok()) {
      if (latch != nullptr) LatchCopyFault(*latch, src, size, access.error);
      return CopyResult(access);
    }
    // With size 0 the host pointer may be null, which memcpy does not allow.
    if (size != 0) std::memcpy(host, access.data, size);
    return VSA_SUCCESS;
  });
}

// Mirrors MemRead with the direction reversed. The host bytes are read when the copy runs, so an
// async caller must not change or free them before synchronizing.
vsa_error_t Simulator::MemWrite(vsa_stream_t stream, vsa_mem_t dst, int mode, uint64_t size,
                                const void* host) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  if (!ValidMode(mode) || (host == nullptr && size != 0)) return VSA_ERROR_INVALID_VALUE;
  if (!memory_.Resolve(dst, size, AddressForm::kHostPointer).ok()) {
    return VSA_ERROR_INVALID_ADDRESS;
  }
  std::shared_ptr<Stream> target;
  if (!StreamOrNone(stream, &target)) return VSA_ERROR_INVALID_HANDLE;
  Stream* latch = mode == VSA_ASYNC ? target.get() : nullptr;
  // The device address is captured rather than the resolved pointer, which could be stale by the
  // time the worker gets here.
  return Transfer(target.get(), mode, [this, dst, size, host, latch] {
    const Access access = memory_.Resolve(dst, size, AddressForm::kHostPointer);
    if (!access.ok()) {
      if (latch != nullptr) LatchCopyFault(*latch, dst, size, access.error);
      return CopyResult(access);
    }
    if (size != 0) std::memcpy(access.data, host, size);
    return VSA_SUCCESS;
  });
}

vsa_error_t Simulator::MemCopy(vsa_stream_t stream, vsa_mem_t src, vsa_mem_t dst, uint64_t size,
                               int mode) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  if (!ValidMode(mode)) return VSA_ERROR_INVALID_VALUE;
  if (!memory_.Resolve(src, size, AddressForm::kHostPointer).ok() ||
      !memory_.Resolve(dst, size, AddressForm::kHostPointer).ok()) {
    return VSA_ERROR_INVALID_ADDRESS;
  }
  std::shared_ptr<Stream> target;
  if (!StreamOrNone(stream, &target)) return VSA_ERROR_INVALID_HANDLE;
  Stream* latch = mode == VSA_ASYNC ? target.get() : nullptr;
  return Transfer(target.get(), mode, [this, src, dst, size, latch] {
    const Access from = memory_.Resolve(src, size, AddressForm::kHostPointer);
    const Access to = memory_.Resolve(dst, size, AddressForm::kHostPointer);
    if (!from.ok() || !to.ok()) {
      if (latch != nullptr) {
        // One fault is latched even if both ranges are gone; the source is named first, and the
        // destination only when the source is still good.
        LatchCopyFault(*latch, from.ok() ? dst : src, size, from.ok() ? to.error : from.error);
      }
      return VSA_ERROR_INVALID_ADDRESS;
    }
    // Source and destination may overlap in device memory, so memcpy would not do.
    if (size != 0) std::memmove(to.data, from.data, size);
    return VSA_SUCCESS;
  });
}

vsa_error_t Simulator::StreamCreate(vsa_device_t device, vsa_stream_t* stream) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  if (stream == nullptr) return VSA_ERROR_INVALID_VALUE;
  // DeviceOf takes the same non-recursive mutex, so it must finish before the lock below is taken.
  const std::optional<int> index = DeviceOf(device);
  if (!index) return VSA_ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = next_id_++;
  const uint64_t handle = MakeHandle(kStreamHandleTag, id);
  // The stream copies the default mask now, so a later SetDefaultCoreMask leaves it unchanged. It
  // also keeps a pointer to the counters, which must outlive it.
  streams_[id] = std::make_shared<Stream>(handle, *index, default_core_mask_, &stats_);
  *stream = reinterpret_cast<vsa_stream_t>(handle);
  return VSA_SUCCESS;
}

vsa_error_t Simulator::StreamDestroy(vsa_stream_t stream) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  const uint64_t handle = Bits(stream);
  if (!HasTag(handle, kStreamHandleTag)) return VSA_ERROR_INVALID_HANDLE;
  std::shared_ptr<Stream> target;
  {
    // Taking the stream out of the map under the lock lets only one of two concurrent destroy
    // calls succeed; the other finds no entry.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(HandleId(handle));
    if (it == streams_.end()) return VSA_ERROR_INVALID_HANDLE;
    target = std::move(it->second);
    streams_.erase(it);
  }
  // Runs without the simulator's mutex, because it can wait for the timeout and then for the
  // worker to end, and calls on other streams must not block meanwhile. The result is success even
  // if work had to be aborted.
  target->Shutdown(timeout());
  return VSA_SUCCESS;
}

vsa_error_t Simulator::StreamSynchronize(vsa_stream_t stream) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  std::shared_ptr<Stream> target = FindStream(stream);
  if (!target) return VSA_ERROR_INVALID_HANDLE;
  return target->Synchronize(timeout());
}

// Only counts the yield; it neither waits nor touches the queue.
vsa_error_t Simulator::StreamYield(vsa_stream_t stream) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  std::shared_ptr<Stream> target = FindStream(stream);
  if (!target) return VSA_ERROR_INVALID_HANDLE;
  target->CountYield();
  return VSA_SUCCESS;
}

vsa_error_t Simulator::GetPhyCoreMask(vsa_stream_t stream, uint32_t* mask) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  if (mask == nullptr) return VSA_ERROR_INVALID_VALUE;
  std::shared_ptr<Stream> target = FindStream(stream);
  if (!target) return VSA_ERROR_INVALID_HANDLE;
  *mask = target->core_mask();
  return VSA_SUCCESS;
}

vsa_error_t Simulator::SyncErrorInfo(vsa_stream_t stream, vsa_sync_error_info_t* info) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  if (info == nullptr) return VSA_ERROR_INVALID_VALUE;
  std::shared_ptr<Stream> target = FindStream(stream);
  if (!target) return VSA_ERROR_INVALID_HANDLE;
  // Reads the fault handed over by the last synchronize, not one still pending. The module count
  // tells the caller how large a buffer to pass for the module data request.
  const std::optional<DeviceFault> fault = target->Reported();
  info->error_type = fault ? fault->error_type : VSA_ERROR_TYPE_NONE;
  info->num_module_data = fault ? static_cast<uint32_t>(fault->modules.size()) : 0;
  return VSA_SUCCESS;
}

vsa_error_t Simulator::SyncErrorProcess(vsa_stream_t stream, vsa_sync_error_request_t* request) {
  if (!initialized()) return VSA_ERROR_NOT_INITIALIZED;
  if (request == nullptr) return VSA_ERROR_INVALID_VALUE;
  std::shared_ptr<Stream> target = FindStream(stream);
  if (!target) return VSA_ERROR_INVALID_HANDLE;
  // Without a reported fault an empty one is used, so the requests still get an answer; the core
  // mask then comes from the stream.
  DeviceFault fault = target->Reported().value_or(DeviceFault{});
  if (fault.error_type == VSA_ERROR_TYPE_NONE) fault.core_mask = target->core_mask();
  switch (request->request_type) {
    case VSA_REQUEST_MODULE_DATA:
      if (fault.modules.empty()) return VSA_SUCCESS;
      if (request->data.buffer == nullptr) return VSA_ERROR_INVALID_VALUE;
      // The request carries no buffer size here, so the caller must provide room for as many
      // entries as SyncErrorInfo counted.
      std::memcpy(request->data.buffer, fault.modules.data(),
                  fault.modules.size() * sizeof(vsa_module_data_t));
      return VSA_SUCCESS;
    case VSA_REQUEST_KERNEL_SUMMARY:
      // Cleared first so that whatever is not set below reads as zero.
      std::memset(&request->data, 0, sizeof(request->data));
      request->data.kernel_summary.kernel = fault.kernel.kernel;
      request->data.kernel_summary.param_num = fault.kernel.param_num;
      request->data.kernel_summary.core_num = fault.kernel.core_num;
      return VSA_SUCCESS;
    case VSA_REQUEST_CORE_MASK: request->data.core_mask = fault.core_mask; return VSA_SUCCESS;
    case VSA_REQUEST_TILE_CONTEXTS:
      if (request->data.buffer == nullptr) return VSA_ERROR_INVALID_VALUE;
      WriteTileContexts(fault, static_cast<uint8_t*>(request->data.buffer));
      return VSA_SUCCESS;
    default: break;
  }
  return VSA_ERROR_NOT_SUPPORTED;
}

// Zero is allowed and makes each later DeviceCreate fail. Handles already given out keep working,
// even if their index is now past the count.
vsa_error_t Simulator::SetDeviceCount(int count) {
  if (count < 0 || count > VORNSIM_MAX_DEVICES) return VSA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(mutex_);
  device_count_ = count;
  return VSA_SUCCESS;
}

// Applies to streams created from now on; SetStreamCoreMask changes an existing one. An empty mask
// is accepted.
vsa_error_t Simulator::SetDefaultCoreMask(uint32_t mask) {
  if ((mask & ~kAllCores) != 0) return VSA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(mutex_);
  default_core_mask_ = mask;
  return VSA_SUCCESS;
}

vsa_error_t Simulator::SetStreamCoreMask(vsa_stream_t stream, uint32_t mask) {
  if ((mask & ~kAllCores) != 0) return VSA_ERROR_INVALID_VALUE;
  std::shared_ptr<Stream> target = FindStream(stream);
  if (!target) return VSA_ERROR_INVALID_HANDLE;
  target->set_core_mask(mask);
  return VSA_SUCCESS;
}

// The values are read one after another, not as one snapshot, so they can disagree slightly while
// streams are busy. The mutex is taken only for the two maps.
vornsim_counts_t Simulator::Counts() {
  vornsim_counts_t counts{};
  counts.live_allocations = memory_.LiveCount();
  counts.live_bytes = memory_.LiveBytes();
  counts.yields = stats_.yields.load();
  counts.launches = stats_.launches.load();
  counts.kernels_run = stats_.kernels_run.load();
  counts.faults = stats_.faults.load();
  std::lock_guard<std::mutex> lock(mutex_);
  counts.live_streams = streams_.size();
  counts.live_devices = devices_.size();
  return counts;
}

vsa_error_t Simulator::StreamInfo(vsa_stream_t stream, vornsim_stream_info_t* info) {
  if (info == nullptr) return VSA_ERROR_INVALID_VALUE;
  std::shared_ptr<Stream> target = FindStream(stream);
  if (!target) return VSA_ERROR_INVALID_HANDLE;
  *info = target->Info();
  return VSA_SUCCESS;
}

}  // namespace vorn::sim
