#pragma once

/* Control interface of the device simulator.
 *
 * These functions live in the simulator library next to the vsa_ entry points
 * under a prefix the runtime never resolves. A test dlopen()s the same file the
 * runtime loads and gets the same instance, so it can shape the devices, break
 * chosen calls and inspect what the runtime did.
 *
 * Settings read from the environment when the simulator starts (its first
 * call of any kind), for what must hold before the runtime's one-time device
 * discovery:
 *
 *   VORNSIM_DEVICE_COUNT     devices (default 4, at most VORNSIM_MAX_DEVICES)
 *   VORNSIM_RESERVED_BYTES   capacity of every device's reserved pool (default 256M)
 *   VORNSIM_DRM_BYTES        capacity of every device's drm pool (default 4G)
 *                            (sizes: decimal or 0x hex, optional K, M or G suffix)
 *   VORNSIM_CORE_MASK        physical core mask of new streams (default 0xF)
 *   VORNSIM_SYNC_TIMEOUT_MS  how long a synchronising call waits (default 10000)
 *   VORNSIM_CALL_LOG_LIMIT   call records kept (default 1048576; later calls are counted only)
 *   VORNSIM_FAIL             failures, separated by ",": "function:N[:code]" fails the Nth
 *                            call of function; "function:aI=V[:code]" fails every call whose
 *                            argument I (from 0) equals V (decimal or 0x hex); code defaults
 *                            to VSA_ERROR_INJECTED
 *   VORNSIM_TRACE            "1": one line per call on stderr
 *
 * All functions are thread-safe. Those returning int32_t give VSA_SUCCESS or a
 * VSA_ERROR_ code of vorn_vsa_api.h.
 */

#include <stdint.h>

#include "vorn_vsa_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORNSIM_MAX_DEVICES 64
#define VORNSIM_ALL_DEVICES (-1)
#define VORNSIM_FUNCTION_NAME_SIZE 32
#define VORNSIM_CALL_MAX_ARGS 10
#define VORNSIM_EVERY_MATCH 0 /* `times` of vornsim_fail_calls_matching */

/* error_code of the tile contexts the simulator reports for faults it finds
 * itself (faults a program raises with kFault carry the program's codes).
 * Such a fault has error type 1002 and reports the context of tile 0 of the
 * stream's lowest core, whose record counts one unsupported op and carries a
 * message saying what went wrong; an access fault also carries a "load"
 * module record whose words 4 and 5 hold the address (low 32 bits, bits
 * 32-47) and word 9 the access size (cut to 17 bits). */
#define VORNSIM_TILE_ERROR_ACCESS 0x10  /* an access outside every live allocation */
#define VORNSIM_TILE_ERROR_PROGRAM 0x20 /* a malformed program or instruction */
#define VORNSIM_TILE_ERROR_PARAMS 0x30  /* the parameter block does not fit the program */

/* One call of a vsa_ function. Arguments are in parameter order, pointers and
 * handles as integers; for vsa_kernel_launch args[4] is the word count,
 * args[7] the core count, args[8] the tile count and args[9] the config. */
typedef struct vornsim_call_record {
  uint64_t sequence; /* 0 for the first call the simulator ever saw */
  char function[VORNSIM_FUNCTION_NAME_SIZE];
  int32_t result;
  uint32_t arg_count;
  uint64_t args[VORNSIM_CALL_MAX_ARGS];
  uint32_t injected; /* 1: the result came from a failure rule, nothing was done */
  uint32_t reserved;
} vornsim_call_record_t;

typedef struct vornsim_counts {
  uint64_t live_allocations;
  uint64_t live_bytes;
  uint64_t live_streams;
  uint64_t live_devices; /* device handles not destroyed */
  uint64_t yields;       /* vsa_stream_yield calls that succeeded */
  uint64_t launches;     /* kernels queued */
  uint64_t kernels_run;  /* kernels a stream worker started */
  uint64_t faults;       /* faults latched on streams */
} vornsim_counts_t;

typedef struct vornsim_allocation {
  int32_t device;
  int32_t pool;  /* VSA_POOL_DRM or VSA_POOL_RESERVED */
  uint64_t base; /* the pointer vsa_mem_alloc returned */
  uint64_t size;
  uint32_t live; /* 0: freed */
  uint32_t reserved;
} vornsim_allocation_t;

typedef struct vornsim_stream_info {
  int32_t device;
  uint32_t core_mask;
  uint64_t yields;
  uint64_t kernels_run;
  uint64_t queued; /* work items not yet finished */
} vornsim_stream_info_t;

/* X(name, return type, parameter list) for every control function. */
#define VORNSIM_CONTROL_FUNCTIONS(X)                                                             \
  X(vornsim_set_device_count, int32_t, (int count))                                              \
  X(vornsim_set_pool_capacity, int32_t, (int device, int pool, uint64_t bytes))                  \
  X(vornsim_get_pool_usage, int32_t, (int device, int pool, uint64_t* used, uint64_t* capacity)) \
  X(vornsim_fail_call, int32_t, (const char* function, uint64_t nth, int32_t result))            \
  X(vornsim_fail_calls_matching, int32_t,                                                        \
    (const char* function, uint32_t arg_index, uint64_t value, int32_t result, uint64_t times))  \
  X(vornsim_clear_failures, void, (void))                                                        \
  X(vornsim_set_default_core_mask, int32_t, (uint32_t mask))                                     \
  X(vornsim_set_stream_core_mask, int32_t, (vsa_stream_t stream, uint32_t mask))                 \
  X(vornsim_set_sync_timeout_ms, int32_t, (uint32_t milliseconds))                               \
  X(vornsim_call_log_size, uint64_t, (void))                                                     \
  X(vornsim_get_call, int32_t, (uint64_t index, vornsim_call_record_t * record))                 \
  X(vornsim_get_launch_params, int32_t,                                                          \
    (uint64_t index, uint64_t * words, uint64_t capacity, uint64_t * count))                     \
  X(vornsim_count_calls, uint64_t, (const char* function))                                       \
  X(vornsim_clear_call_log, void, (void))                                                        \
  X(vornsim_get_counts, int32_t, (vornsim_counts_t * counts))                                    \
  X(vornsim_get_stream_info, int32_t, (vsa_stream_t stream, vornsim_stream_info_t * info))       \
  X(vornsim_describe_address, int32_t, (vsa_mem_t address, vornsim_allocation_t * allocation))   \
  X(vornsim_read_memory, int32_t, (vsa_mem_t address, void* host, uint64_t size))                \
  X(vornsim_write_memory, int32_t, (vsa_mem_t address, const void* host, uint64_t size))

/* vornsim_set_device_count: devices reported and openable from now on (0 to
 *   VORNSIM_MAX_DEVICES); memory of devices beyond the count stays valid.
 * vornsim_set_pool_capacity: capacity of one pool of one device, or of every
 *   device with VORNSIM_ALL_DEVICES; allocations already made are kept.
 * vornsim_fail_call: the nth call of `function` from now on (1 = the next)
 *   returns `result` (0: VSA_ERROR_INJECTED) without doing anything.
 * vornsim_fail_calls_matching: calls of `function` whose argument `arg_index`
 *   equals `value` fail so, `times` times or always (VORNSIM_EVERY_MATCH).
 * vornsim_set_default_core_mask: the mask of streams created from now on.
 * vornsim_call_log_size, vornsim_get_call: the calls recorded since the last
 *   vornsim_clear_call_log, oldest first.
 * vornsim_get_launch_params: the parameter words a recorded vsa_kernel_launch
 *   received; `count` gets their number, at most `capacity` are copied.
 * vornsim_count_calls: calls of `function` (every function when null) since the
 *   last clear, recorded or not.
 * vornsim_describe_address: the allocation holding `address` (either form),
 *   live or freed; VSA_ERROR_INVALID_ADDRESS when no allocation ever held it.
 * vornsim_read_memory, vornsim_write_memory: direct access to device memory,
 *   checked like a copy, bypassing streams and failure rules.
 */

#define VORNSIM_DECLARE_FUNCTION(name, ret, params) ret name params;
VORNSIM_CONTROL_FUNCTIONS(VORNSIM_DECLARE_FUNCTION)
#undef VORNSIM_DECLARE_FUNCTION

#define VORNSIM_DECLARE_FUNCTION_TYPE(name, ret, params) typedef ret(*name##_fn) params;
VORNSIM_CONTROL_FUNCTIONS(VORNSIM_DECLARE_FUNCTION_TYPE)
#undef VORNSIM_DECLARE_FUNCTION_TYPE

#ifdef __cplusplus
} /* extern "C" */
#endif
