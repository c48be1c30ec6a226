#include "vorn_weight_manager.h"

#include <limits>

#include "vorn_check.h"
#include "vorn_log.h"

namespace vorn {

namespace {

constexpr double kBytesPerMiB = 1048576.0;
constexpr size_t kNone = std::numeric_limits<size_t>::max();

// One weight of a request as the layout sees it.
struct Slot {
  uint64_t rounded = 0;
  size_t duplicate_of = kNone;  // first earlier index with the same key and size
  bool recorded = false;        // takes the address of a recorded weight
  bool is_new = false;          // gets memory from this request's block
};

bool RoundUp(uint64_t size, uint64_t alignment, uint64_t& rounded) {
  const uint64_t rest = size % alignment;
  if (rest == 0) {
    rounded = size;
    return true;
  }
  const uint64_t pad = alignment - rest;
  if (size > std::numeric_limits<uint64_t>::max() - pad) {
    return false;
  }
  rounded = size + pad;
  return true;
}

double Percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

WeightManagerBase::~WeightManagerBase() = default;

bool WeightManagerBase::CheckAndAlloc(const std::vector<WeightKey>& keys,
                                      const std::vector<uint64_t>& sizes,
                                      std::vector<uint64_t>& phy_addr, std::vector<bool>& is_alloc,
                                      uint64_t alignment) {
  std::lock_guard<std::mutex> lock(mutex_);
  phy_addr.clear();
  VORN_CHECK_ERR(keys.size() == sizes.size(), false);
  VORN_CHECK_ERR(alignment > 0, false);

  const size_t count = keys.size();
  std::vector<Slot> slots(count);
  // First index of every (key, size) pair, so duplicates are found by hash.
  std::unordered_map<WeightKey, std::vector<size_t>, WeightKeyHash> firsts;
  uint64_t requested = 0;
  for (size_t i = 0; i < count; ++i) {
    Slot& slot = slots[i];
    VORN_CHECK_ERR(RoundUp(sizes[i], alignment, slot.rounded), false, "weight", i, "of size",
                   sizes[i], "cannot be aligned");
    VORN_CHECK_ERR(slot.rounded <= std::numeric_limits<uint64_t>::max() - requested, false,
                   "the weights of the request overflow 64 bits");
    requested += slot.rounded;
    std::vector<size_t>& same_key = firsts[keys[i]];
    for (size_t j : same_key) {
      if (sizes[j] == sizes[i]) {
        slot.duplicate_of = j;
        break;
      }
    }
    if (slot.duplicate_of == kNone) {
      same_key.push_back(i);
    }
  }

  // A record of another size is no match: a later weight of that key must
  // never get the address of a smaller block.
  uint64_t newly = 0;
  for (size_t i = 0; i < count; ++i) {
    Slot& slot = slots[i];
    auto found = weights_.find(keys[i]);
    slot.recorded = found != weights_.end() && found->second.size == sizes[i];
    phy_addr.push_back(slot.recorded ? found->second.addr : 0);
    slot.is_new = !slot.recorded && slot.duplicate_of == kNone && sizes[i] != 0;
    newly += slot.is_new ? slot.rounded : 0;
  }

  LogUsage(requested, newly);
  if (newly != 0) {
    VORN_LOG_TAG(kInfo, WeightManager)
        << "total_alloc_sz: " << static_cast<double>(newly) / kBytesPerMiB << " MiB";
    MemBlock block;
    if (!AllocateMemPool(newly, block)) {
      for (const Slot& slot : slots) {
        is_alloc.push_back(slot.is_new);
      }
      return false;
    }
    mem_blocks_.push_back(block);
    uint64_t cursor = block.first;
    for (size_t i = 0; i < count; ++i) {
      if (slots[i].is_new) {
        phy_addr[i] = cursor;
        cursor += slots[i].rounded;
      }
    }
  }

  for (size_t i = 0; i < count; ++i) {
    const Slot& slot = slots[i];
    if (slot.is_new) {
      weights_[keys[i]] = WeightEntry{phy_addr[i], sizes[i]};
    } else if (!slot.recorded && slot.duplicate_of != kNone) {
      phy_addr[i] = phy_addr[slot.duplicate_of];
    }
    is_alloc.push_back(slot.is_new);
  }
  return true;
}

// The total is every requested byte, duplicates and recorded weights
// included; the shares split it into what was found and what was reserved.
void WeightManagerBase::LogUsage(uint64_t requested, uint64_t newly) const {
  VORN_LOG_TAG(kInfo, WeightManager)
      << "Weight Manager: " << static_cast<const void*>(this) << " device: " << std::hex
      << device_id_ << " total weight = " << static_cast<double>(requested) / kBytesPerMiB
      << " MiB,"
      << " shared = " << Percent(requested - newly, requested) << "%,"
      << " newly allocated = " << Percent(newly, requested) << "%";
}

bool WeightManagerBase::AllocateMemPool(uint64_t size, MemBlock& block) {
  if (size == 0) {
    return true;
  }
  VORN_LOG_TAG(kDebug, VORN) << VORN_SOURCE_LOCATION << "size = " << std::hex << size;
  uint64_t ptr = 0;
  VORN_CHECK_ERR(AllocMem(&ptr, size), false);
  VORN_LOG_TAG(kDebug, VORN) << VORN_SOURCE_LOCATION << "ptr = " << std::hex << ptr;
  block = MemBlock(ptr, size);
  return true;
}

void WeightManagerBase::FreeAll() {
  for (const MemBlock& mem : GetMemBlocks()) {
    VORN_LOG_TAG(kDebug, VORN) << VORN_SOURCE_LOCATION << "mem.second = " << std::hex << mem.second;
    FreeMem(mem.first, mem.second);
  }
}

std::vector<MemBlock> WeightManagerBase::GetMemBlocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mem_blocks_;
}

}  // namespace vorn
