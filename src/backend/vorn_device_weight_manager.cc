#include <algorithm>

#include "vorn_weight_manager.h"

namespace vorn::binary {

WeightManagerBase::WeightManagerBase(std::shared_ptr<DeviceBase> device, int device_id)
    : ::vorn::WeightManagerBase(device_id), device_(std::move(device)) {}

WeightManagerBase::~WeightManagerBase() = default;

// Growing the list may replace an entry that a running backend still holds;
// that backend keeps its own handle, so the old buffer lives until its next
// read of the list.
Status WeightManagerBase::UpdateSharedWorkspaces(const WorkspaceUpdate& update) {
  std::lock_guard<std::mutex> lock(mutex_);
  return update(shared_workspaces_);
}

void WeightManagerBase::ReadSharedWorkspaces(std::vector<Buffer>& workspaces) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t count = std::min(workspaces.size(), shared_workspaces_.size());
  std::copy_n(shared_workspaces_.begin(), count, workspaces.begin());
}

}  // namespace vorn::binary
