#include <algorithm>

#include "vorn_weight_manager.h"

namespace vorn {

// A record replaced since the request (another load of the same key) holds
// another address and stays.
void WeightManagerBase::WithdrawWeights(const std::vector<WeightKey>& keys,
                                        const std::vector<uint64_t>& phy_addr,
                                        const std::vector<bool>& is_alloc) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t count = std::min({keys.size(), phy_addr.size(), is_alloc.size()});
  for (size_t i = 0; i < count; ++i) {
    if (!is_alloc[i]) {
      continue;
    }
    const auto found = weights_.find(keys[i]);
    if (found != weights_.end() && found->second.addr == phy_addr[i]) {
      weights_.erase(found);
    }
  }
}

}  // namespace vorn
