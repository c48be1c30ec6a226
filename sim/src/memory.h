#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "vorn_sim/control.h"
#include "vorn_vsa_api.h"

namespace vorn::sim {

// Host memory behind one device allocation. Work that touches it holds a
// reference, so a buffer freed while a stream still uses it stays mapped
// until that work ends (the access itself is refused).
struct Allocation {
  Allocation(int device, int pool, uint64_t base, uint64_t size, uint8_t* host, size_t mapped);
  ~Allocation();
  Allocation(const Allocation&) = delete;
  Allocation& operator=(const Allocation&) = delete;

  const int device;
  const int pool;
  const uint64_t base;  // full form, as vsa_mem_alloc returned it
  const uint64_t size;
  uint8_t* const host;
  const size_t mapped;
};

// Which address forms an access accepts: host-side calls (copies, free) use
// the pointer vsa_mem_alloc returned; kernels may also drop the top byte.
enum class AddressForm { kHostPointer, kAny };

enum class AccessError { kNone, kWrongForm, kUnmapped, kFreed, kOutOfRange };
const char* AccessErrorText(AccessError error);

// A checked span of device memory.
struct Access {
  std::shared_ptr<Allocation> allocation;
  uint8_t* data = nullptr;
  uint64_t size = 0;
  AccessError error = AccessError::kNone;

  bool ok() const { return error == AccessError::kNone; }
};

// Device memory of every device: two pools per device with capacities, and
// addresses that are never handed out twice, so a stale pointer is always
// recognised as freed rather than silently hitting a newer buffer.
class Memory {
 public:
  Memory(uint64_t drm_capacity, uint64_t reserved_capacity);

  vsa_error_t Allocate(int device, int pool, uint64_t size, uint64_t* address);
  vsa_error_t Free(uint64_t address);
  // [address, address + size) inside one live allocation.
  Access Resolve(uint64_t address, uint64_t size, AddressForm form) const;

  vsa_error_t SetCapacity(int device, int pool, uint64_t bytes);
  vsa_error_t Usage(int device, int pool, uint64_t* used, uint64_t* capacity) const;
  vsa_error_t Describe(uint64_t address, vornsim_allocation_t* out) const;
  uint64_t LiveCount() const;
  uint64_t LiveBytes() const;

 private:
  struct Pool {
    uint64_t capacity = 0;
    uint64_t used = 0;
    uint64_t next_offset = 0;
  };
  struct Freed {
    int device;
    int pool;
    uint64_t base;
    uint64_t size;
  };

  static bool ValidPool(int device, int pool);
  // The entry whose range [key, key + size) may hold `view`, or end().
  template <typename MapT>
  static auto Holder(MapT& map, uint64_t view) -> decltype(map.begin());

  mutable std::mutex mutex_;
  std::array<std::array<Pool, 2>, VORNSIM_MAX_DEVICES> pools_;
  std::map<uint64_t, std::shared_ptr<Allocation>> live_;  // by kernel-view base
  std::map<uint64_t, Freed> freed_;                       // by kernel-view base
  uint64_t live_bytes_ = 0;
};

}  // namespace vorn::sim
