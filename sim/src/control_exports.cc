// The control interface (vorn_sim/control.h).

#include <cstring>
#include <optional>
#include <string>

#include "functions.h"
#include "simulator.h"
#include "vorn_sim/control.h"

// Exports a C interface through which tests steer and inspect the one Simulator instance. The
// functions check what they must, turn names into Function values and pass the work on to the
// simulator, its memory or its call log. Failure rules set here take effect later, when a matching
// call asks the log for a rule. Errors come back as VSA_ result codes, since C callers cannot
// receive an optional or a bool-based result directly.
#define VORNSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vorn::sim::Function;
using vorn::sim::Simulator;

// Null and unknown names both give nullopt, so a caller that treats null specially must test for
// it first.
std::optional<Function> Named(const char* function) {
  if (function == nullptr) return std::nullopt;
  return vorn::sim::FindFunction(function);
}

// A rule carrying VSA_SUCCESS would not look like a failure to the caller, so that value is
// replaced by VSA_ERROR_INJECTED.
int32_t Injected(int32_t result) { return result != VSA_SUCCESS ? result : VSA_ERROR_INJECTED; }

}  // namespace

VORNSIM_EXPORT int32_t vornsim_set_device_count(int count) {
  return Simulator::Get().SetDeviceCount(count);
}

VORNSIM_EXPORT int32_t vornsim_set_pool_capacity(int device, int pool, uint64_t bytes) {
  return Simulator::Get().memory().SetCapacity(device, pool, bytes);
}

VORNSIM_EXPORT int32_t vornsim_get_pool_usage(int device, int pool, uint64_t* used,
                                              uint64_t* capacity) {
  return Simulator::Get().memory().Usage(device, pool, used, capacity);
}

VORNSIM_EXPORT int32_t vornsim_fail_call(const char* function, uint64_t nth, int32_t result) {
  const std::optional<Function> named = Named(function);
  // nth counts from now: 1 is the next call. 0 would name a call already counted, which can no
  // longer match.
  if (!named || nth == 0) return VSA_ERROR_INVALID_VALUE;
  Simulator::Get().calls().FailNth(*named, nth, Injected(result));
  return VSA_SUCCESS;
}

VORNSIM_EXPORT int32_t vornsim_fail_calls_matching(const char* function, uint32_t arg_index,
                                                   uint64_t value, int32_t result, uint64_t times) {
  const std::optional<Function> named = Named(function);
  // An index within the limit but beyond the arguments a call records is accepted; the rule then
  // skips that call. A times of 0 keeps the rule until failures are cleared.
  if (!named || arg_index >= VORNSIM_CALL_MAX_ARGS) return VSA_ERROR_INVALID_VALUE;
  Simulator::Get().calls().FailMatching(*named, arg_index, value, Injected(result), times);
  return VSA_SUCCESS;
}

// Drops pending rules only; logged calls and their counts stay.
VORNSIM_EXPORT void vornsim_clear_failures(void) { Simulator::Get().calls().ClearFailures(); }

VORNSIM_EXPORT int32_t vornsim_set_default_core_mask(uint32_t mask) {
  return Simulator::Get().SetDefaultCoreMask(mask);
}

VORNSIM_EXPORT int32_t vornsim_set_stream_core_mask(vsa_stream_t stream, uint32_t mask) {
  return Simulator::Get().SetStreamCoreMask(stream, mask);
}

VORNSIM_EXPORT int32_t vornsim_set_sync_timeout_ms(uint32_t milliseconds) {
  Simulator::Get().SetSyncTimeout(milliseconds);
  return VSA_SUCCESS;
}

VORNSIM_EXPORT uint64_t vornsim_call_log_size(void) { return Simulator::Get().calls().Size(); }

VORNSIM_EXPORT int32_t vornsim_get_call(uint64_t index, vornsim_call_record_t* record) {
  return Simulator::Get().calls().Get(index, record) ? VSA_SUCCESS : VSA_ERROR_INVALID_VALUE;
}

VORNSIM_EXPORT int32_t vornsim_get_launch_params(uint64_t index, uint64_t* words, uint64_t capacity,
                                                 uint64_t* count) {
  return Simulator::Get().calls().GetWords(index, words, capacity, count) ? VSA_SUCCESS
                                                                          : VSA_ERROR_INVALID_VALUE;
}

VORNSIM_EXPORT uint64_t vornsim_count_calls(const char* function) {
  // Null asks for the total over all functions, while an unknown name below gives 0. Counts
  // include calls the full log did not store, so they can exceed vornsim_call_log_size.
  if (function == nullptr) return Simulator::Get().calls().Count(std::nullopt);
  const std::optional<Function> named = Named(function);
  return named ? Simulator::Get().calls().Count(named) : 0;
}

// Pending failure rules survive this.
VORNSIM_EXPORT void vornsim_clear_call_log(void) { Simulator::Get().calls().Clear(); }

VORNSIM_EXPORT int32_t vornsim_get_counts(vornsim_counts_t* counts) {
  if (counts == nullptr) return VSA_ERROR_INVALID_VALUE;
  *counts = Simulator::Get().Counts();
  return VSA_SUCCESS;
}

VORNSIM_EXPORT int32_t vornsim_get_stream_info(vsa_stream_t stream, vornsim_stream_info_t* info) {
  return Simulator::Get().StreamInfo(stream, info);
}

VORNSIM_EXPORT int32_t vornsim_describe_address(vsa_mem_t address,
                                                vornsim_allocation_t* allocation) {
  return Simulator::Get().memory().Describe(address, allocation);
}

VORNSIM_EXPORT int32_t vornsim_read_memory(vsa_mem_t address, void* host, uint64_t size) {
  // A null buffer is accepted for size 0, but the address is still resolved and can still be
  // refused.
  if (host == nullptr && size != 0) return VSA_ERROR_INVALID_VALUE;
  // The Access holds a reference to the allocation, so it has to live until the copy is done.
  const vorn::sim::Access access =
      Simulator::Get().memory().Resolve(address, size, vorn::sim::AddressForm::kAny);
  if (!access.ok()) return VSA_ERROR_INVALID_ADDRESS;
  if (size != 0) std::memcpy(host, access.data, size);
  return VSA_SUCCESS;
}

VORNSIM_EXPORT int32_t vornsim_write_memory(vsa_mem_t address, const void* host, uint64_t size) {
  if (host == nullptr && size != 0) return VSA_ERROR_INVALID_VALUE;
  const vorn::sim::Access access =
      Simulator::Get().memory().Resolve(address, size, vorn::sim::AddressForm::kAny);
  if (!access.ok()) return VSA_ERROR_INVALID_ADDRESS;
  // Skipped for size 0, as memcpy must not be given a null pointer even then.
  if (size != 0) std::memcpy(access.data, host, size);
  return VSA_SUCCESS;
}
