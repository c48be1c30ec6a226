/*
 * Allocates and copies host memory, filling new blocks with a configurable pattern unless lazy
 * mode is on. The fill setting is read once per process: positive values select a constant byte,
 * negative ones a repeatable random sequence, and zero leaves the memory as it came.
 */
#include "vorn_host_memory.h"

#include <cstdlib>
#include <cstring>
#include <random>

#include "vorn_check.h"
#include "vorn_env.h"

namespace vorn::host {

namespace {

int32_t HostMemInit() {
  static const int32_t value = GetEnvInt("VORN_HOST_MEM_INIT", 1);
  return value;
}

void FillRandom(uint8_t* bytes, uint64_t size, int32_t value) {
  // The magnitude as unsigned, so that INT32_MIN seeds with 2^31.
  const uint32_t seed = 0u - static_cast<uint32_t>(value);
  std::mt19937 generator(seed);
  for (uint64_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(generator() >> 24);
  }
}

void Fill(void* memory, uint64_t size) {
  const int32_t value = HostMemInit();
  if (value > 0) {
    // Shifted by one because 0 means no fill: the default 1 writes zero bytes, and 256 writes
    // 0xFF.
    std::memset(memory, static_cast<uint8_t>(value - 1), size);
  } else if (value < 0) {
    FillRandom(static_cast<uint8_t*>(memory), size, value);
  }
}

}  // namespace

Status Malloc(void** ptr, uint64_t size) {
  const bool lazy = IsIOLazyMode();
  VORN_CHECK_ERR(ptr != nullptr, Status::INVALID_ARGUMENT);
  *ptr = size == 0 ? nullptr : std::malloc(size);
  VORN_LOG_TAG(kDebug, VORN) << "malloc host:" << *ptr << " size:" << size;
  if (size == 0) {
    return Status::OK;
  }
  VORN_CHECK_ERR(*ptr != nullptr, Status::ERR_UNDEFINED);
  if (!lazy) {
    Fill(*ptr, size);
  }
  return Status::OK;
}

Status Memcpy(void* dst, const void* src, uint64_t size) {
  // std::memcpy needs valid pointers even for zero bytes, and Malloc yields null for size 0.
  if (size > 0) {
    std::memcpy(dst, src, size);
  }
  return Status::OK;
}

}  // namespace vorn::host
