/*
 * Brings a model up on a device and publishes its attributes. Init runs the steps in a fixed order
 * because later ones read what earlier ones leave in members: the attributes sum the memory blocks
 * that LoadWeights caused, and InitParams sizes the parameter block from the weight list and the
 * packing flag. Each failing step ends Init at once, so an object whose Init failed may hold part
 * of this state.
 */
#include "backend/vorn_local_backend.h"

#include <numeric>
#include <string>
#include <vector>

#include "vorn_binary.h"
#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_params.h"
#include "vorn_profiler.h"
#include "vorn_weight_manager.h"

namespace vorn::binary {

namespace {

constexpr const char* kKernelGroup = "Kernel";

// The start value is spelled as a 64-bit zero because std::accumulate keeps its sum in that type;
// a plain 0 would narrow each partial sum to int.
uint64_t SumMemSize(const std::vector<::vorn::TensorInfo>& infos) {
  return std::accumulate(
      infos.begin(), infos.end(), uint64_t{0},
      [](uint64_t sum, const ::vorn::TensorInfo& info) { return sum + info.MemSize(); });
}

}  // namespace

LocalBackendBase::LocalBackendBase() = default;

LocalBackendBase::~LocalBackendBase() = default;

const std::string& LocalBackendBase::GetModelName() { return model_name_; }

std::string LocalBackendBase::GetCompatibilityVersion() { return compatibility_version_; }

Status LocalBackendBase::Init(const std::shared_ptr<ModelManager>& model) {
  const Model& table = *model->GetModel();
  // Set before anything else, since the error text, the timer labels and later the kernel
  // profiler's name are built from it. A model without a name gets an empty one.
  model_name_ = table.name() != nullptr ? table.name()->str() : std::string();
  compatibility_version_ = model->GetCompatibilityVersion();
  VORN_CHECK_ERR(table.kernels(), INVALID_ARGUMENT, "the model", model_name_, "has no kernels");
  {
    ScopedTimeProfile timed(kKernelGroup, "Backend_RegisterKernel_" + model_name_);
    VORN_CHECK_OK(InitKernel(*table.kernels()));
  }
  {
    ScopedTimeProfile timed(kKernelGroup, "Backend_PrepareWeights_" + model_name_);
    VORN_CHECK_OK(LoadWeights(model));
  }
  // Comes before StoreAttributes and InitParams, which both read the is_pack_inout_ flag set here.
  VORN_CHECK_OK(InitInOutWords(*model));
  const ModelConfig& config = *table.model_config();
  core_mask_ = config.core_mask();
  for_benchmark_ = config.for_benchmark();
  StoreAttributes(table);
  VORN_LOG_TAG(kDebug, VORN) << VORN_SOURCE_LOCATION << "core_num_ = " << core_num_;
  VORN_LOG_TAG(kDebug, VORN) << VORN_SOURCE_LOCATION << "tile_num_ = " << tile_num_;
  VORN_LOG_TAG(kDebug, VORN) << VORN_SOURCE_LOCATION << "core_mask_ = " << core_mask_;
  VORN_LOG_TAG(kDebug, VORN) << VORN_SOURCE_LOCATION
                             << "for_benchmark_ = " << static_cast<int>(for_benchmark_);
  VORN_LOG_TAG(kDebug, VORN) << VORN_SOURCE_LOCATION
                             << "is_pack_inout_ = " << static_cast<int>(is_pack_inout_);
  VORN_CHECK_OK(InitParams(model));
  return OK;
}

// One word per input and output name, in reserved memory, for kernels that
// take their in/out addresses packed.
Status LocalBackendBase::InitInOutWords(const ModelManager& model) {
  is_pack_inout_ = model.GetModel()->model_config()->pack_inout();
  if (!is_pack_inout_) {
    return OK;
  }
  // Two inputs and one output give three zeroed host words and, with 8-byte pointers, a 24-byte
  // device buffer.
  inout_host_.assign(model.GetInputMap().size() + model.GetOutputMap().size(), 0);
  VORN_CHECK_ERR(DeviceBase::CreateBuffer(DevApi(), inout_buf_, inout_host_.size() * sizeof(void*),
                                          device_id(), "reserved") == vorn::Status::OK,
                 UNINITIALIZED);
  return OK;
}

// The weight bytes count every block of the weight manager, so a manager
// shared with models loaded before reports their weights too.
void LocalBackendBase::StoreAttributes(const Model& model) {
  SetAttr(kAttrCoreNum, static_cast<int64_t>(core_num_));
  SetAttr(kAttrIsPackedInout, is_pack_inout_);
  // Blocks hold sizes rounded up to the alignment, so this sum can exceed the bytes of the weights
  // themselves.
  uint64_t weight_bytes = 0;
  for (const MemBlock& block : weight_manager_->GetMemBlocks()) {
    weight_bytes += block.second;
  }
  uint64_t workspace_bytes = 0;
  for (const Workspace* workspace : *model.workspaces()) {
    workspace_bytes += workspace->size();
  }
  // The four totals are told apart by position alone: weights, workspaces, inputs, outputs.
  SetAttr(kAttrMemSize,
          std::vector<uint64_t>{weight_bytes, workspace_bytes, SumMemSize(GetInputsInfo()),
                                SumMemSize(GetOutputsInfo())});
}

}  // namespace vorn::binary
