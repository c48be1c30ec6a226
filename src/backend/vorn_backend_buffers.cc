/*
 * Gives an initialised backend its device memory: input and output buffers, workspaces and the
 * optional extended configuration. AllocBuffers drives the work, using the buffers and sizes
 * recorded by InitBase, so that must have succeeded first. Workspaces are either private to the
 * backend or taken from the weight manager's list, which several backends can share. Callers fetch
 * them through GetWorkspaces, and may replace input and output buffers with their own.
 */
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vorn_backend.h"
#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_schd_info.h"
#include "vorn_weight_manager.h"

namespace vorn::binary {

namespace {

bool IsDummy(const std::vector<std::string>& dummy_tensor_names, const std::string& name) {
  return std::find(dummy_tensor_names.begin(), dummy_tensor_names.end(), name) !=
         dummy_tensor_names.end();
}

// The name maps come from the model the buffers were made for; an index
// without a buffer means the backend's Init did not finish.
bool InRange(int64_t index, const std::vector<Buffer>& buffers) {
  return index >= 0 && static_cast<size_t>(index) < buffers.size();
}

}  // namespace

Status BackendBase::AllocBuffers(const std::vector<std::string>& dummy_tensor_names,
                                 bool shared_workspace, bool is_lazy_inout) {
  VORN_LOG(kInfo) << "AllocBuffers with shared_workspace: " << shared_workspace;
  VORN_CHECK_ERR(creator_ && weight_manager_, UNINITIALIZED, "the backend is not initialised");
  // With lazy inputs and outputs this step is skipped and none of their buffers is touched here.
  if (!is_lazy_inout) {
    const Status status = AllocInOuts(dummy_tensor_names);
    if (status != OK) {
      return status;
    }
  }
  // A model that uses as many cores as the chip family has shares its workspaces even when the
  // caller did not ask. With 4 cores in the family, a 4-core model always shares, while a 2-core
  // model shares only on request.
  shared_workspace_ = shared_workspace || creator_->core_num == core_num_;
  // Both modes need the slots in place: private allocation fills them by index, and
  // ReadSharedWorkspaces copies no more entries than the vector already has.
  workspaces_.resize(workspaces_size_.size());
  const Status status = shared_workspace_ ? AllocSharedWorkspaces() : AllocPrivateWorkspaces();
  if (status != OK) {
    return status;
  }
  // A null ext_cfg_ means SetExtCfgScheduleInfo supplied nothing, so there is no configuration to
  // upload.
  if (ext_cfg_ == nullptr) {
    return OK;
  }
  VORN_CHECK_ERR(DeviceBase::CreateBuffer(DevApi(), ext_param_, ext_cfg_->GetSize(), device_id(),
                                          "reserved") == vorn::Status::OK,
                 UNINITIALIZED);
  VORN_CHECK_ERR(ext_param_.CopyFromHost(ext_cfg_->GetBufferPointer(), ext_cfg_->GetSize()) ==
                     vorn::Status::OK,
                 UNINITIALIZED);
  return OK;
}

// Dummies stay lazy until first used; every other buffer is allocated now.
Status BackendBase::AllocInOuts(const std::vector<std::string>& dummy_tensor_names) {
  for (const auto& in : input_indx_map_) {
    VORN_CHECK_ERR(InRange(in.second, inputs_), UNINITIALIZED, "Input", in.first, "has no buffer");
    VORN_CHECK_ERR(inputs_[in.second].GetInitStatus() == vorn::OK, UNINITIALIZED);
    if (IsDummy(dummy_tensor_names, in.first)) {
      VORN_LOG_TAG(kInfo, OPTION) << "Set dummy tensor: " << in.first << " to LazyBuffer";
      continue;
    }
    // Asking for the data pointer is what makes a lazy buffer allocate, so this line does the work
    // as well as checking it.
    VORN_CHECK_ERR(inputs_[in.second].Data() != nullptr, UNAVAILABLE,
                   "Input buffer is not allocated");
  }
  for (const auto& out : output_indx_map_) {
    VORN_CHECK_ERR(InRange(out.second, outputs_), UNINITIALIZED, "Output", out.first,
                   "has no buffer");
    VORN_CHECK_ERR(outputs_[out.second].GetInitStatus() == vorn::OK, UNINITIALIZED);
    if (IsDummy(dummy_tensor_names, out.first)) {
      VORN_LOG_TAG(kInfo, OPTION) << "Set dummy tensor: " << out.first << " to LazyBuffer";
      continue;
    }
    VORN_CHECK_ERR(outputs_[out.second].Data() != nullptr, UNAVAILABLE,
                   "Output buffer is not allocated");
  }
  return OK;
}

// Entry i of the shared list grows to the largest workspace i of any backend
// that uses the list; it is replaced, not resized, so a backend still holding
// the smaller buffer keeps valid memory.
Status BackendBase::AllocSharedWorkspaces() {
  // The callback runs under the manager's mutex, so comparing and replacing entries is one step
  // for other backends. It must not call ReadSharedWorkspaces, which takes the same non-recursive
  // mutex.
  return weight_manager_->UpdateSharedWorkspaces([this](std::vector<Buffer>& shared) -> Status {
    for (size_t i = 0; i < workspaces_size_.size(); ++i) {
      // With shared sizes 100 and 200 and needs of 150, 50 and 80, entry 0 is replaced by 150,
      // entry 1 is kept and 80 is appended.
      if (i < shared.size() && shared[i].Size() >= workspaces_size_[i]) {
        continue;
      }
      Buffer buf;
      VORN_CHECK_ERR(DeviceBase::CreateBuffer(DevApi(), buf, workspaces_size_[i], device_id(),
                                              "reserved") == vorn::Status::OK,
                     UNINITIALIZED);
      if (i < shared.size()) {
        shared[i] = buf;
      } else {
        // Each earlier pass left an entry at its own index, so i equals shared.size() here and the
        // new buffer lands at position i.
        shared.push_back(buf);
      }
    }
    return OK;
  });
}

Status BackendBase::AllocPrivateWorkspaces() {
  for (size_t i = 0; i < workspaces_size_.size(); ++i) {
    VORN_CHECK_ERR(DeviceBase::CreateBuffer(DevApi(), workspaces_[i], workspaces_size_[i],
                                            device_id(), "reserved") == vorn::Status::OK,
                   UNINITIALIZED);
  }
  return OK;
}

std::vector<Buffer>& BackendBase::GetWorkspaces() {
  if (shared_workspace_) {
    // The handles are read again on each call because another backend may have replaced an entry
    // with a larger one. The returned reference is to workspaces_, which the next call overwrites.
    weight_manager_->ReadSharedWorkspaces(workspaces_);
  }
  return workspaces_;
}

Status BackendBase::SetInputBuffer(int64_t indx, const Buffer& buffer) {
  VORN_CHECK_ERR(indx >= 0 && static_cast<size_t>(indx) < inputs_.size(), OUT_OF_RANGE);
  // The replacement must be on the same device as the buffer it displaces; otherwise the old
  // buffer stays in place.
  VORN_CHECK_ERR(inputs_[indx].Device() == buffer.Device(), INVALID_ARGUMENT);
  inputs_[indx] = buffer;
  return OK;
}

Status BackendBase::SetOutputBuffer(int64_t indx, const Buffer& buffer) {
  VORN_CHECK_ERR(indx >= 0 && static_cast<size_t>(indx) < outputs_.size(), OUT_OF_RANGE);
  VORN_CHECK_ERR(outputs_[indx].Device() == buffer.Device(), INVALID_ARGUMENT);
  outputs_[indx] = buffer;
  return OK;
}

Status BackendBase::SetExtCfgScheduleInfo(int32_t executor_id,
                                          const std::vector<SchdInfo>& schd_infos) {
  // Only builds the configuration on the host; AllocBuffers uploads it, so a change made
  // afterwards does not reach the device until that runs again.
  ext_cfg_ = BuildExtCfg(executor_id, schd_infos);
  return OK;
}

}  // namespace vorn::binary
