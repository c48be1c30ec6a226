#include <mutex>
#include <string>
#include <vector>

#include "vorn/vorn_module.h"
#include "vorn_backend.h"

namespace vorn {

namespace binary {

std::vector<std::string> CollectBackendNames() {
  BackendFactory* factory = BackendFactory::Instance();
  std::lock_guard<std::mutex> lock(factory->mutex_);
  std::vector<std::string> names;
  names.reserve(factory->factory_map_.size());
  for (const auto& entry : factory->factory_map_) {
    names.push_back(entry.first);
  }
  return names;
}

}  // namespace binary

// Backends register while the library loads, so the first call sees them all.
const std::vector<std::string>& GetSupportedBackend() {
  static const std::vector<std::string> names = binary::CollectBackendNames();
  return names;
}

}  // namespace vorn
