/*
 * Backs device addresses with anonymous host mappings and turns such addresses back into checked
 * host pointers. Allocate records a buffer in live_, Free moves its record to freed_, and Resolve
 * and Describe search live_ first, then freed_, to tell a stale address from one no record covers.
 * Both maps are keyed by the kernel view, so either address form finds the same entry. One mutex
 * guards the pools, both maps and the byte count, and a resolved span stays usable after unlocking
 * because it carries a reference to its allocation.
 */
#include "memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <iterator>

#include "address.h"

namespace vorn::sim {
namespace {

constexpr uint64_t kPageSize = 4096;
// Unused address space after every allocation, so an access just past the
// end never lands in the next buffer.
constexpr uint64_t kGuardBytes = kPageSize;

// 4096 stays 4096 and 4097 becomes 8192. The sum would wrap for sizes near the uint64_t limit,
// which Allocate rejects beforehand.
uint64_t RoundUpToPage(uint64_t size) { return (size + kPageSize - 1) / kPageSize * kPageSize; }

// [view, view + size) lies inside [base, base + length).
bool Contains(uint64_t base, uint64_t length, uint64_t view, uint64_t size) {
  if (view < base) return false;
  const uint64_t skip = view - base;
  // Comparing against the remaining length avoids computing view + size, which could wrap. With
  // length 100, skip 90 and size 20, 20 <= 10 fails.
  return skip <= length && size <= length - skip;
}

// `view` is one of the bytes of [base, base + length).
bool Holds(uint64_t base, uint64_t length, uint64_t view) {
  // Unlike Contains with size 0, this excludes the address exactly at base + length.
  return view >= base && view - base < length;
}

}  // namespace

Allocation::Allocation(int device_index, int pool_index, uint64_t base_address, uint64_t bytes,
                       uint8_t* host_memory, size_t mapped_bytes)
    : device(device_index),
      pool(pool_index),
      base(base_address),
      size(bytes),
      host(host_memory),
      mapped(mapped_bytes) {}

// Runs when the last reference goes, which can be well after Free removed the buffer from live_.
Allocation::~Allocation() { munmap(host, mapped); }

const char* AccessErrorText(AccessError error) {
  switch (error) {
    case AccessError::kNone: return "ok";
    case AccessError::kWrongForm: return "not a device pointer";
    case AccessError::kUnmapped: return "no allocation at this address";
    case AccessError::kFreed: return "use after free";
    case AccessError::kOutOfRange: return "access past the end of the allocation";
  }
  return "unknown";
}

Memory::Memory(uint64_t drm_capacity, uint64_t reserved_capacity) {
  for (auto& device : pools_) {
    device[VSA_POOL_DRM].capacity = drm_capacity;
    device[VSA_POOL_RESERVED].capacity = reserved_capacity;
  }
}

bool Memory::ValidPool(int device, int pool) {
  return device >= 0 && device < VORNSIM_MAX_DEVICES &&
         (pool == VSA_POOL_DRM || pool == VSA_POOL_RESERVED);
}

template <typename MapT>
auto Memory::Holder(MapT& map, uint64_t view) -> decltype(map.begin()) {
  // upper_bound finds the first base above `view`, so its predecessor is the closest base at or
  // below it. With bases 0x1000 and 0x3000, view 0x2000 yields 0x1000 and view 0x800 yields end().
  // The length is not checked here, so callers must do that.
  auto it = map.upper_bound(view);
  if (it == map.begin()) return map.end();
  return std::prev(it);
}

vsa_error_t Memory::Allocate(int device, int pool, uint64_t size, uint64_t* address) {
  if (!ValidPool(device, pool) || size == 0 || address == nullptr) return VSA_ERROR_INVALID_VALUE;
  // Bounding the size first keeps the rounding and the guard addition below from overflowing.
  if (size > kPoolRange - kGuardBytes) return VSA_ERROR_OUT_OF_MEMORY;
  std::lock_guard<std::mutex> lock(mutex_);
  Pool& state = pools_[device][pool];
  // SetCapacity may have lowered the capacity below what is in use; the min then makes the free
  // space 0 instead of letting the subtraction wrap.
  if (size > state.capacity - std::min(state.used, state.capacity)) {
    return VSA_ERROR_OUT_OF_MEMORY;
  }
  const uint64_t span = RoundUpToPage(size);
  // Offsets only grow, so freed buffers give capacity back but no address space. This check also
  // keeps next_offset within kPoolRange, so the subtraction cannot wrap.
  if (span + kGuardBytes > kPoolRange - state.next_offset) return VSA_ERROR_OUT_OF_MEMORY;
  void* host = mmap(nullptr, span, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (host == MAP_FAILED) return VSA_ERROR_OUT_OF_MEMORY;

  const uint64_t base = MakeDeviceAddress(device, pool, state.next_offset);
  state.next_offset += span + kGuardBytes;
  // Usage counts the requested size, without page rounding or guard; Free must subtract the same
  // figure.
  state.used += size;
  live_bytes_ += size;
  live_[KernelView(base)] =
      std::make_shared<Allocation>(device, pool, base, size, static_cast<uint8_t*>(host), span);
  *address = base;
  return VSA_SUCCESS;
}

vsa_error_t Memory::Free(uint64_t address) {
  if (!IsFullForm(address)) return VSA_ERROR_INVALID_ADDRESS;
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the exact base matches, so a pointer into the middle of a buffer is refused, and so is a
  // second free of the same address.
  auto it = live_.find(KernelView(address));
  if (it == live_.end()) return VSA_ERROR_INVALID_ADDRESS;
  const Allocation& allocation = *it->second;
  pools_[allocation.device][allocation.pool].used -= allocation.size;
  live_bytes_ -= allocation.size;
  // Must come before the erase, which invalidates both `it` and possibly the object behind
  // `allocation`.
  freed_[it->first] = Freed{allocation.device, allocation.pool, allocation.base, allocation.size};
  live_.erase(it);
  return VSA_SUCCESS;
}

Access Memory::Resolve(uint64_t address, uint64_t size, AddressForm form) const {
  Access access;
  const bool form_ok = IsFullForm(address) || (form == AddressForm::kAny && IsKernelForm(address));
  if (!form_ok) {
    access.error = AccessError::kWrongForm;
    return access;
  }
  const uint64_t view = KernelView(address);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = Holder(live_, view);
  // Size 0 here also accepts the end address, so overruns starting there count as out of range.
  // For a 100-byte buffer, offset 100 with size 0 succeeds, offset 100 with size 1 is kOutOfRange,
  // and offset 101 falls through to the freed lookup.
  if (it != live_.end() && Contains(it->first, it->second->size, view, 0)) {
    if (!Contains(it->first, it->second->size, view, size)) {
      access.error = AccessError::kOutOfRange;
      return access;
    }
    // This reference keeps `data` mapped once the lock is released, even if another thread frees
    // the buffer.
    access.allocation = it->second;
    access.data = it->second->host + (view - it->first);
    access.size = size;
    return access;
  }
  auto freed = Holder(freed_, view);
  const bool was_freed = freed != freed_.end() && Holds(freed->first, freed->second.size, view);
  access.error = was_freed ? AccessError::kFreed : AccessError::kUnmapped;
  return access;
}

vsa_error_t Memory::SetCapacity(int device, int pool, uint64_t bytes) {
  if (device == VORNSIM_ALL_DEVICES) {
    // The all-devices value is no valid index, so device 0 stands in and only the pool is really
    // tested.
    if (!ValidPool(0, pool)) return VSA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& pools : pools_) pools[pool].capacity = bytes;
    return VSA_SUCCESS;
  }
  if (!ValidPool(device, pool)) return VSA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(mutex_);
  // Existing allocations are untouched even when they exceed the new limit; only later Allocate
  // calls feel it.
  pools_[device][pool].capacity = bytes;
  return VSA_SUCCESS;
}

vsa_error_t Memory::Usage(int device, int pool, uint64_t* used, uint64_t* capacity) const {
  if (!ValidPool(device, pool)) return VSA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(mutex_);
  if (used != nullptr) *used = pools_[device][pool].used;
  if (capacity != nullptr) *capacity = pools_[device][pool].capacity;
  return VSA_SUCCESS;
}

vsa_error_t Memory::Describe(uint64_t address, vornsim_allocation_t* out) const {
  if (out == nullptr) return VSA_ERROR_INVALID_VALUE;
  if (!IsFullForm(address) && !IsKernelForm(address)) return VSA_ERROR_INVALID_ADDRESS;
  const uint64_t view = KernelView(address);
  std::lock_guard<std::mutex> lock(mutex_);
  *out = vornsim_allocation_t{};
  auto it = Holder(live_, view);
  if (it != live_.end() && Holds(it->first, it->second->size, view)) {
    const Allocation& allocation = *it->second;
    *out = {allocation.device, allocation.pool, allocation.base, allocation.size, 1, 0};
    return VSA_SUCCESS;
  }
  auto freed = Holder(freed_, view);
  if (freed != freed_.end() && Holds(freed->first, freed->second.size, view)) {
    const Freed& old = freed->second;
    *out = {old.device, old.pool, old.base, old.size, 0, 0};
    return VSA_SUCCESS;
  }
  return VSA_ERROR_INVALID_ADDRESS;
}

uint64_t Memory::LiveCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.size();
}

uint64_t Memory::LiveBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_bytes_;
}

}  // namespace vorn::sim
