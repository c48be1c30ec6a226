#pragma once

/* The vsa device-interface library of the first chip family: argument and
 * result types, the records its error queries fill, and one function-pointer
 * type per entry point. The runtime loads the library at run time and calls
 * it only through these pointer types; the simulator implements the same
 * entry points, so both sides agree on every byte. Plain C, usable from C++.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t vsa_error_t;
typedef uint64_t vsa_mem_t; /* device address */
typedef void* vsa_device_t; /* opaque device handle */
typedef void* vsa_stream_t; /* opaque stream handle */

/* Result codes. Only VSA_SUCCESS is fixed for every driver; the others are
 * the codes this family's libraries use and are printed as plain numbers. */
#define VSA_SUCCESS 0
#define VSA_ERROR_NOT_INITIALIZED 1
#define VSA_ERROR_INVALID_VALUE 2
#define VSA_ERROR_INVALID_DEVICE 3
#define VSA_ERROR_INVALID_HANDLE 4
#define VSA_ERROR_OUT_OF_MEMORY 5
#define VSA_ERROR_INVALID_ADDRESS 6
#define VSA_ERROR_INVALID_KERNEL 7
#define VSA_ERROR_INVALID_PARAMS 8
#define VSA_ERROR_DEVICE_FAULT 9
#define VSA_ERROR_TIMEOUT 10
#define VSA_ERROR_NOT_SUPPORTED 11
#define VSA_ERROR_INJECTED 12 /* default code of a failure asked for by a test */

/* Transfer modes of vsa_mem_copy, vsa_mem_read and vsa_mem_write. */
#define VSA_SYNC 0
#define VSA_ASYNC 1

/* Memory pools of vsa_mem_alloc. */
#define VSA_POOL_DRM 0
#define VSA_POOL_RESERVED 1

/* Launch configs of vsa_kernel_launch. */
#define VSA_LAUNCH_CONFIG_REUSE 1 /* the cores already ran a kernel */
#define VSA_LAUNCH_CONFIG_FIRST 3 /* first launch on this set of cores */

/* error_type values of vsa_sync_error_info_t. Any other non-zero value is an
 * unknown timeout. */
#define VSA_ERROR_TYPE_NONE 0
#define VSA_ERROR_TYPE_WARNING 1001
#define VSA_ERROR_TYPE_INNER_CHECK 1002
#define VSA_ERROR_TYPE_TIMEOUT 1003
#define VSA_ERROR_TYPE_LOST_EVENT 1004
#define VSA_ERROR_TYPE_NEVER_SCHEDULED 1005

/* Filled by vsa_stream_sync_error_info after a failed synchronisation. */
typedef struct vsa_sync_error_info {
  uint32_t error_type;
  uint32_t num_module_data; /* records available through request 4 */
} vsa_sync_error_info_t;

/* request_type values of vsa_sync_error_request_t. */
#define VSA_REQUEST_TILE_CONTEXTS 0
#define VSA_REQUEST_KERNEL_SUMMARY 2
#define VSA_REQUEST_CORE_MASK 3
#define VSA_REQUEST_MODULE_DATA 4

/* Request record of vsa_stream_sync_error_process (40 bytes). */
typedef struct vsa_sync_error_request {
  uint32_t request_type;
  uint32_t padding;
  union {
    /* VSA_REQUEST_MODULE_DATA: num_module_data vsa_module_data_t;
     * VSA_REQUEST_TILE_CONTEXTS: VSA_TILE_CONTEXTS_SIZE bytes. */
    void* buffer;
    uint32_t core_mask; /* VSA_REQUEST_CORE_MASK, filled by the driver */
    struct {            /* VSA_REQUEST_KERNEL_SUMMARY, filled by the driver */
      uint64_t kernel;
      uint64_t reserved[2];
      uint32_t param_num;
      uint16_t core_num;
      uint16_t reserved2;
    } kernel_summary;
    uint8_t bytes[32];
  } data;
} vsa_sync_error_request_t;

#define VSA_MODULE_NAME_SIZE 16
#define VSA_MODULE_DATA_WORDS 64

/* One module's error record (284 bytes). */
typedef struct vsa_module_data {
  uint32_t core;
  uint32_t tile;
  char module[VSA_MODULE_NAME_SIZE];
  uint32_t len; /* valid bytes of data */
  uint32_t data[VSA_MODULE_DATA_WORDS];
} vsa_module_data_t;

/* Tile contexts (request 0): 16 contexts of 32768 bytes, index core * 4 + tile. */
#define VSA_CORE_COUNT 4
#define VSA_TILES_PER_CORE 4
#define VSA_TILE_CONTEXT_COUNT 16
#define VSA_TILE_CONTEXT_SIZE 32768
#define VSA_TILE_CONTEXTS_SIZE (VSA_TILE_CONTEXT_COUNT * VSA_TILE_CONTEXT_SIZE)
#define VSA_TILE_OFFSET_MASK 0x7FFFu /* bits of offset that count */

/* Start of every tile context (24 bytes). */
typedef struct vsa_tile_context_head {
  uint64_t error_code;
  uint32_t offset; /* of the tile record, from the context's start */
  uint32_t reserved;
  uint64_t dsize;
} vsa_tile_context_head_t;

#define VSA_TILE_MESSAGE_SIZE 128

/* The record a context holds at its offset (184 bytes). */
typedef struct vsa_tile_record {
  uint64_t reserved0;
  uint64_t static_op_index;
  uint64_t dynamic_op_num;
  uint64_t dynamic_step_num;
  uint64_t dynamic_cmd_num;
  uint64_t unsupported_op_num;
  uint64_t reserved1;
  char message[VSA_TILE_MESSAGE_SIZE];
} vsa_tile_record_t;

/* The seventeen entry points, in the order a loader resolves them:
 * X(name, return type, parameter list). */
#define VSA_API_FUNCTIONS(X)                                                                     \
  X(vsa_init, vsa_error_t, (void))                                                               \
  X(vsa_get_device_count, vsa_error_t, (int* count))                                             \
  X(vsa_device_create, vsa_error_t, (int index, vsa_device_t* device))                           \
  X(vsa_device_destroy, vsa_error_t, (vsa_device_t device))                                      \
  X(vsa_kernel_launch, vsa_error_t,                                                              \
    (vsa_stream_t stream, vsa_mem_t kernel, uint64_t kernel_size, uint64_t * params,             \
     uint64_t param_words, void* extra, uint64_t extra_size, int64_t core_num, int64_t tile_num, \
     uint32_t config))                                                                           \
  X(vsa_mem_alloc, vsa_error_t, (vsa_device_t device, int pool, uint64_t size, void** ptr))      \
  X(vsa_mem_copy, vsa_error_t,                                                                   \
    (vsa_stream_t stream, vsa_mem_t src, vsa_mem_t dst, uint64_t size, int mode))                \
  X(vsa_mem_free, vsa_error_t, (void* ptr))                                                      \
  X(vsa_mem_read, vsa_error_t,                                                                   \
    (vsa_stream_t stream, vsa_mem_t src, int mode, uint64_t size, void* host))                   \
  X(vsa_mem_write, vsa_error_t,                                                                  \
    (vsa_stream_t stream, vsa_mem_t dst, int mode, uint64_t size, const void* host))             \
  X(vsa_stream_create, vsa_error_t, (vsa_device_t device, vsa_stream_t * stream))                \
  X(vsa_stream_destroy, vsa_error_t, (vsa_stream_t stream))                                      \
  X(vsa_stream_synchronize, vsa_error_t, (vsa_stream_t stream))                                  \
  X(vsa_stream_yield, vsa_error_t, (vsa_stream_t stream))                                        \
  X(vsa_get_phy_core_mask, vsa_error_t, (vsa_stream_t stream, uint32_t * mask))                  \
  X(vsa_stream_sync_error_process, vsa_error_t,                                                  \
    (vsa_stream_t stream, vsa_sync_error_request_t * request))                                   \
  X(vsa_stream_sync_error_info, vsa_error_t, (vsa_stream_t stream, vsa_sync_error_info_t * info))

#define VSA_API_FUNCTION_COUNT 17

/* Prototypes, for the library that implements the entry points; the runtime
 * itself never links them and calls through the pointer types below. */
#define VSA_DECLARE_FUNCTION(name, ret, params) ret name params;
VSA_API_FUNCTIONS(VSA_DECLARE_FUNCTION)
#undef VSA_DECLARE_FUNCTION

/* vsa_init_fn, vsa_get_device_count_fn, ...: one pointer type per entry point. */
#define VSA_DECLARE_FUNCTION_TYPE(name, ret, params) typedef ret(*name##_fn) params;
VSA_API_FUNCTIONS(VSA_DECLARE_FUNCTION_TYPE)
#undef VSA_DECLARE_FUNCTION_TYPE

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(vsa_sync_error_info_t) == 8, "error-information record");
static_assert(sizeof(vsa_sync_error_request_t) == 40, "request record");
static_assert(offsetof(vsa_sync_error_request_t, data) == 8, "request data");
static_assert(offsetof(vsa_sync_error_request_t, data.kernel_summary.param_num) == 32,
              "kernel summary: parameter count");
static_assert(offsetof(vsa_sync_error_request_t, data.kernel_summary.core_num) == 36,
              "kernel summary: core count");
static_assert(sizeof(vsa_module_data_t) == 284, "module data record");
static_assert(offsetof(vsa_module_data_t, len) == 24, "module data length");
static_assert(offsetof(vsa_module_data_t, data) == 28, "module data words");
static_assert(sizeof(vsa_tile_context_head_t) == 24, "tile context head");
static_assert(sizeof(vsa_tile_record_t) == 184, "tile record");
static_assert(offsetof(vsa_tile_record_t, unsupported_op_num) == 40, "unsupported op count");
static_assert(offsetof(vsa_tile_record_t, message) == 56, "tile message");
#endif
