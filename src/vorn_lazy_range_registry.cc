/*
 * Keeps half-open address ranges in an unsorted list behind one mutex, where equal ranges may
 * stand more than once and are removed one at a time.
 */
#include "vorn_lazy_range_registry.h"

#include <algorithm>

namespace vorn {

LazyRangeRegistry& LazyRangeRegistry::Instance() {
  static LazyRangeRegistry registry;
  return registry;
}

void LazyRangeRegistry::Add(uint64_t begin, uint64_t end) {
  std::lock_guard<std::mutex> lock(mutex_);
  ranges_.emplace_back(begin, end);
}

void LazyRangeRegistry::Remove(uint64_t begin, uint64_t end) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find(ranges_.begin(), ranges_.end(), std::make_pair(begin, end));
  if (it != ranges_.end()) {
    ranges_.erase(it);
  }
}

bool LazyRangeRegistry::Contains(uint64_t address, uint64_t size) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ContainsLocked(address, size);
}

// The caller must hold `mutex_`. Ranges are not joined: with [0x1000, 0x2000) and [0x2000,
// 0x3000), a query for 0x200 bytes at 0x1f00 gives false.
bool LazyRangeRegistry::ContainsLocked(uint64_t address, uint64_t size) const {
  if (size == 0 || address + size < address) {
    return false;
  }
  const uint64_t last = address + size;
  for (const auto& [begin, end] : ranges_) {
    if (begin <= address && last <= end) {
      return true;
    }
  }
  return false;
}

}  // namespace vorn
