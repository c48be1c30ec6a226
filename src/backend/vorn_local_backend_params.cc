#include <cstring>
#include <memory>

#include "backend/vorn_local_backend.h"
#include "vorn_binary.h"
#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_params.h"

namespace vorn::binary {

namespace {

// The pointer arrays of the parameter block live in the default pool of the
// backend's device. The function keeps the device interface alive itself, as
// the block may outlive the registry entry's handle.
ParamAllocFunc MakeAllocFunc(std::shared_ptr<DeviceBase> api, int dev_id) {
  return [api = std::move(api), dev_id](MemRegion region, uint64_t size, Buffer& buffer,
                                        uint64_t* address) -> Status {
    VORN_CHECK_ERR(region == MemRegion_GM, UNSUPPORTED);
    VORN_CHECK_ERR(DeviceBase::CreateBuffer(api, buffer, size, dev_id, "") == vorn::Status::OK,
                   UNAVAILABLE);
    *address = api->GetPhysicalAddr(buffer, 0);
    return OK;
  };
}

}  // namespace

Status LocalBackendBase::InitParams(const std::shared_ptr<ModelManager>& model) {
  binary_params_ = std::make_unique<BinaryParams>(MakeAllocFunc(DevApi(), device_id()), true);
  VORN_CHECK_OK(binary_params_->Init(GetInputsInfo().size() + GetOutputsInfo().size(),
                                     is_pack_inout_, model->GetModel()->workspaces()->size(),
                                     weight_host_.size()));
  VORN_CHECK_OK(CopyWeightAddresses());
  return OK;
}

// Written once: the weight addresses do not change between runs, and the
// first Serialize copies them to the device.
Status LocalBackendBase::CopyWeightAddresses() {
  const ParamBlock* weights = binary_params_->params()->weights();
  if (weights == nullptr) {
    return OK;
  }
  HostParamSegment* block = nullptr;
  VORN_CHECK_OK(HostWords(weights, weight_host_.size(), block));
  std::memcpy(block->host, weight_host_.data(), weight_host_.size() * sizeof(uint64_t));
  VORN_LOG_TAG(kInfo, Param) << "weights: " << std::hex << block->addr;
  return OK;
}

Status LocalBackendBase::HostWords(const ParamBlock* block, uint64_t count,
                                   HostParamSegment*& segment) {
  Result<HostParamView*> host_view = binary_params_->GetHostParamBuffer(block);
  VORN_CHECK_OK(host_view.GetStatus());
  std::vector<HostParamSegment>& blocks = host_view.Value()->blocks;
  VORN_CHECK_ERR(blocks.size() == 1, INVALID_ARGUMENT);
  HostParamSegment& words = blocks.front();
  VORN_CHECK_ERR(words.size == count, INVALID_ARGUMENT, "the block holds", words.size, "words for",
                 count, "addresses");
  VORN_CHECK_ERR(words.host != nullptr && words.byte_size >= count * sizeof(uint64_t),
                 INVALID_ARGUMENT, "the block's host copy holds", words.byte_size, "bytes");
  segment = &words;
  return OK;
}

}  // namespace vorn::binary
