#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace vorn {

// The address ranges of files mapped in lazy mode. The weight loader hands
// the pages of weights found here back to the system once they are on the
// device, so a range lives here exactly as long as its mapping: a page that
// is discarded must belong to a read-only file view, never to memory that
// later reuses the addresses.
class LazyRangeRegistry {
 public:
  static LazyRangeRegistry& Instance();

  void Add(uint64_t begin, uint64_t end);
  // Removes one entry equal to [begin, end); the others stay.
  void Remove(uint64_t begin, uint64_t end);
  // True when every byte of [address, address + size) lies in one range; an
  // empty or wrapping byte range is never lazy.
  bool Contains(uint64_t address, uint64_t size) const;

  // Runs `action` under the registry's lock when Contains(address, size), so
  // that the range cannot be removed (and its view unmapped) meanwhile.
  // Returns whether it ran.
  template <typename Action>
  bool RunIfContained(uint64_t address, uint64_t size, Action&& action) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ContainsLocked(address, size)) {
      return false;
    }
    action();
    return true;
  }

 private:
  LazyRangeRegistry() = default;
  bool ContainsLocked(uint64_t address, uint64_t size) const;

  mutable std::mutex mutex_;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
};

}  // namespace vorn
