// The seventeen vsa_ entry points, each also exported under its "sim_" name.
// A build may leave out chosen ones (VORNSIM_OMIT_<name>) to stand for a
// driver library that lacks them.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "call_log.h"
#include "functions.h"
#include "simulator.h"
#include "vorn_vsa_api.h"

// C linkage keeps the plain function name as the symbol, so a caller can look it up by string.
// Default visibility keeps it in the library's symbol table even when the rest is built with
// hidden symbols.
#define VORNSIM_EXPORT extern "C" __attribute__((visibility("default")))
// The alias is a second symbol for the same code, so a call through either name runs the same body
// and leaves the same kind of record. An alias needs its target defined in the same translation
// unit, so each use must stay inside the #ifndef of its function; leaving out a function then
// drops both names.
#define VORNSIM_SIM_ALIAS(name) \
  extern "C" __attribute__((visibility("default"), alias(#name))) decltype(name) sim_##name;

namespace {

using vorn::sim::CallArgs;
using vorn::sim::Function;
using vorn::sim::Simulator;

// Parameter words are copied at the call; a count beyond this is refused
// without reading them.
constexpr uint64_t kMaxParamWords = 1ull << 24;

// Flattens one argument to 64 bits so that pointers, signed and unsigned values fit the same
// array. The branches are chosen at compile time, since no single cast is valid for all three
// kinds.
template <typename T>
uint64_t ArgBits(T value) {
  if constexpr (std::is_pointer_v<T>) {
    // Just the address is kept. What it points to, including a result written through it, never
    // enters the argument list.
    return reinterpret_cast<uintptr_t>(value);
  } else if constexpr (std::is_signed_v<T>) {
    // A negative value fills the upper half with its sign: int -1 becomes 0xFFFFFFFFFFFFFFFF.
    return static_cast<uint64_t>(static_cast<int64_t>(value));
  } else {
    return static_cast<uint64_t>(value);
  }
}

// The arguments must be passed in the order of the entry point's signature, because the record has
// positions but no names.
template <typename... Ts>
CallArgs Args(Ts... values) {
  CallArgs args;
  args.count = sizeof...(Ts);
  // The comma fold below evaluates left to right, so values[0] is the first argument, values[1]
  // the second and so on. With no arguments the fold does nothing and count is 0.
  uint32_t i = 0;
  ((args.values[i++] = ArgBits(values)), ...);
  return args;
}

// Failure rules, the call itself, then its record.
template <typename Body>
vsa_error_t Dispatch(Function function, const CallArgs& args, Body body,
                     std::vector<uint64_t> words = {}) {
  Simulator& simulator = Simulator::Get();
  // The failure rules are asked before the body runs. An injected failure therefore leaves the
  // simulator's state and the caller's output variables untouched.
  if (std::optional<int32_t> injected = simulator.calls().TakeFailure(function, args)) {
    // The true flag marks this result as injected, which tells it apart from the same error code
    // returned by the simulator itself.
    simulator.calls().Record(function, args, *injected, true, std::move(words));
    return *injected;
  }
  // No lock is held here while the body runs, so a call that blocks does not keep other threads
  // out of Dispatch. The record follows the return, so overlapping calls are recorded in order of
  // completion, not of start.
  const vsa_error_t result = body();
  simulator.calls().Record(function, args, result, false, std::move(words));
  return result;
}

}  // namespace

#ifndef VORNSIM_OMIT_vsa_init
VORNSIM_EXPORT vsa_error_t vsa_init(void) {
  // The lambda delays the simulator call until Dispatch has consulted the failure rules; calling
  // Init directly here would run it even when a failure is to be injected.
  return Dispatch(Function::vsa_init, Args(), [] { return Simulator::Get().Init(); });
}
VORNSIM_SIM_ALIAS(vsa_init)
#endif

#ifndef VORNSIM_OMIT_vsa_get_device_count
VORNSIM_EXPORT vsa_error_t vsa_get_device_count(int* count) {
  return Dispatch(Function::vsa_get_device_count, Args(count),
                  [&] { return Simulator::Get().GetDeviceCount(count); });
}
VORNSIM_SIM_ALIAS(vsa_get_device_count)
#endif

#ifndef VORNSIM_OMIT_vsa_device_create
VORNSIM_EXPORT vsa_error_t vsa_device_create(int index, vsa_device_t* device) {
  return Dispatch(Function::vsa_device_create, Args(index, device),
                  [&] { return Simulator::Get().DeviceCreate(index, device); });
}
VORNSIM_SIM_ALIAS(vsa_device_create)
#endif

#ifndef VORNSIM_OMIT_vsa_device_destroy
VORNSIM_EXPORT vsa_error_t vsa_device_destroy(vsa_device_t device) {
  return Dispatch(Function::vsa_device_destroy, Args(device),
                  [&] { return Simulator::Get().DeviceDestroy(device); });
}
VORNSIM_SIM_ALIAS(vsa_device_destroy)
#endif

#ifndef VORNSIM_OMIT_vsa_kernel_launch
VORNSIM_EXPORT vsa_error_t vsa_kernel_launch(vsa_stream_t stream, vsa_mem_t kernel,
                                             uint64_t kernel_size, uint64_t* params,
                                             uint64_t param_words, void* extra, uint64_t extra_size,
                                             int64_t core_num, int64_t tile_num, uint32_t config) {
  std::vector<uint64_t> words;
  // A null pointer is unreadable even with a count of 0, while a valid pointer with a count of 0
  // gives a readable, empty list. The largest count accepted is 16777216 words, which is 128 MiB.
  const bool readable = params != nullptr && param_words <= kMaxParamWords;
  // Copying before Dispatch lets the record carry the words even when the launch is made to fail,
  // and the caller may reuse its array once the call returns.
  if (readable) words.assign(params, params + param_words);
  // The words go to Dispatch as a copy while the body reads the local vector. Moving them in would
  // empty the local vector before the body runs, and the launch would see no parameters.
  return Dispatch(
      Function::vsa_kernel_launch,
      Args(stream, kernel, kernel_size, params, param_words, extra, extra_size, core_num, tile_num,
           config),
      [&] {
        // Null tells the simulator that the parameters could not be read, which an empty vector
        // would not show.
        return Simulator::Get().KernelLaunch(stream, kernel, kernel_size,
                                             readable ? &words : nullptr, extra, extra_size,
                                             core_num, tile_num, config);
      },
      words);
}
VORNSIM_SIM_ALIAS(vsa_kernel_launch)
#endif

#ifndef VORNSIM_OMIT_vsa_mem_alloc
VORNSIM_EXPORT vsa_error_t vsa_mem_alloc(vsa_device_t device, int pool, uint64_t size, void** ptr) {
  return Dispatch(Function::vsa_mem_alloc, Args(device, pool, size, ptr),
                  [&] { return Simulator::Get().MemAlloc(device, pool, size, ptr); });
}
VORNSIM_SIM_ALIAS(vsa_mem_alloc)
#endif

#ifndef VORNSIM_OMIT_vsa_mem_copy
VORNSIM_EXPORT vsa_error_t vsa_mem_copy(vsa_stream_t stream, vsa_mem_t src, vsa_mem_t dst,
                                        uint64_t size, int mode) {
  // The source comes before the destination here, and the record keeps that order.
  return Dispatch(Function::vsa_mem_copy, Args(stream, src, dst, size, mode),
                  [&] { return Simulator::Get().MemCopy(stream, src, dst, size, mode); });
}
VORNSIM_SIM_ALIAS(vsa_mem_copy)
#endif

#ifndef VORNSIM_OMIT_vsa_mem_free
VORNSIM_EXPORT vsa_error_t vsa_mem_free(void* ptr) {
  return Dispatch(Function::vsa_mem_free, Args(ptr), [&] { return Simulator::Get().MemFree(ptr); });
}
VORNSIM_SIM_ALIAS(vsa_mem_free)
#endif

#ifndef VORNSIM_OMIT_vsa_mem_read
VORNSIM_EXPORT vsa_error_t vsa_mem_read(vsa_stream_t stream, vsa_mem_t src, int mode, uint64_t size,
                                        void* host) {
  return Dispatch(Function::vsa_mem_read, Args(stream, src, mode, size, host),
                  [&] { return Simulator::Get().MemRead(stream, src, mode, size, host); });
}
VORNSIM_SIM_ALIAS(vsa_mem_read)
#endif

#ifndef VORNSIM_OMIT_vsa_mem_write
VORNSIM_EXPORT vsa_error_t vsa_mem_write(vsa_stream_t stream, vsa_mem_t dst, int mode,
                                         uint64_t size, const void* host) {
  // Unlike the parameter words of a launch, the bytes at host are not added to the record; it
  // holds their address and size.
  return Dispatch(Function::vsa_mem_write, Args(stream, dst, mode, size, host),
                  [&] { return Simulator::Get().MemWrite(stream, dst, mode, size, host); });
}
VORNSIM_SIM_ALIAS(vsa_mem_write)
#endif

#ifndef VORNSIM_OMIT_vsa_stream_create
VORNSIM_EXPORT vsa_error_t vsa_stream_create(vsa_device_t device, vsa_stream_t* stream) {
  return Dispatch(Function::vsa_stream_create, Args(device, stream),
                  [&] { return Simulator::Get().StreamCreate(device, stream); });
}
VORNSIM_SIM_ALIAS(vsa_stream_create)
#endif

#ifndef VORNSIM_OMIT_vsa_stream_destroy
VORNSIM_EXPORT vsa_error_t vsa_stream_destroy(vsa_stream_t stream) {
  return Dispatch(Function::vsa_stream_destroy, Args(stream),
                  [&] { return Simulator::Get().StreamDestroy(stream); });
}
VORNSIM_SIM_ALIAS(vsa_stream_destroy)
#endif

#ifndef VORNSIM_OMIT_vsa_stream_synchronize
VORNSIM_EXPORT vsa_error_t vsa_stream_synchronize(vsa_stream_t stream) {
  return Dispatch(Function::vsa_stream_synchronize, Args(stream),
                  [&] { return Simulator::Get().StreamSynchronize(stream); });
}
VORNSIM_SIM_ALIAS(vsa_stream_synchronize)
#endif

#ifndef VORNSIM_OMIT_vsa_stream_yield
VORNSIM_EXPORT vsa_error_t vsa_stream_yield(vsa_stream_t stream) {
  return Dispatch(Function::vsa_stream_yield, Args(stream),
                  [&] { return Simulator::Get().StreamYield(stream); });
}
VORNSIM_SIM_ALIAS(vsa_stream_yield)
#endif

#ifndef VORNSIM_OMIT_vsa_get_phy_core_mask
VORNSIM_EXPORT vsa_error_t vsa_get_phy_core_mask(vsa_stream_t stream, uint32_t* mask) {
  return Dispatch(Function::vsa_get_phy_core_mask, Args(stream, mask),
                  [&] { return Simulator::Get().GetPhyCoreMask(stream, mask); });
}
VORNSIM_SIM_ALIAS(vsa_get_phy_core_mask)
#endif

#ifndef VORNSIM_OMIT_vsa_stream_sync_error_process
VORNSIM_EXPORT vsa_error_t vsa_stream_sync_error_process(vsa_stream_t stream,
                                                         vsa_sync_error_request_t* request) {
  // The request is both input and output, and the record has its address alone, so the kind of
  // request cannot be told from the log entry.
  return Dispatch(Function::vsa_stream_sync_error_process, Args(stream, request),
                  [&] { return Simulator::Get().SyncErrorProcess(stream, request); });
}
VORNSIM_SIM_ALIAS(vsa_stream_sync_error_process)
#endif

#ifndef VORNSIM_OMIT_vsa_stream_sync_error_info
VORNSIM_EXPORT vsa_error_t vsa_stream_sync_error_info(vsa_stream_t stream,
                                                      vsa_sync_error_info_t* info) {
  return Dispatch(Function::vsa_stream_sync_error_info, Args(stream, info),
                  [&] { return Simulator::Get().SyncErrorInfo(stream, info); });
}
VORNSIM_SIM_ALIAS(vsa_stream_sync_error_info)
#endif
