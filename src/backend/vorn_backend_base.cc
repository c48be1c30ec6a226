/*
 * Turns a loaded model into the backend's tensor descriptions, buffers and settings. Init takes
 * the device id from the weight manager, and InitBase validates the model and device before
 * building anything. Inputs and outputs then go through CreateTensor, and quantisation data is
 * attached by name to the descriptions just made. The workspace sizes and core count recorded at
 * the end are what AllocBuffers later works from.
 */
#include <flatbuffers/flatbuffers.h>

#include <memory>
#include <string>

#include "vorn/vorn_tensor.h"
#include "vorn_backend.h"
#include "vorn_binary.h"
#include "vorn_check.h"
#include "vorn_env.h"
#include "vorn_log.h"
#include "vorn_model_generated.h"
#include "vorn_utils.h"
#include "vorn_weight_manager.h"

namespace vorn::binary {

namespace {

using ModelTensors = flatbuffers::Vector<flatbuffers::Offset<TensorInfo>>;

// Read the first time a missing device is reported.
const std::string& PlatformText() {
  static const std::string text = GetEnvBool("ZRTL_PLATFORM", "ISIM", false) ? "isim" : "asic";
  return text;
}

const char* TensorName(const TensorInfo& info) {
  return info.name() != nullptr ? info.name()->c_str() : "";
}

// Both maps come from the same model, so every index names a description.
Status AttachQuantInfo(const ModelManager& model, const NameIndexMap& names,
                       std::vector<::vorn::TensorInfo>& infos) {
  for (const auto& [name, index] : names) {
    const int64_t quant_index = model.GetQuantInfoIndex(name);
    // A negative index means the model holds no quantisation data for this name, so its
    // description stays as it was.
    if (quant_index < 0) {
      continue;
    }
    auto quant_info = std::make_shared<::vorn::QuantInfo>();
    const Status ret = QuantInfoConvertToStatus(
        *model.GetModel()->quant_infos()->Get(static_cast<uint32_t>(quant_index)), *quant_info);
    VORN_CHECK_ERR(ret == vorn::Status::OK, ret);
    infos[static_cast<size_t>(index)].SetQuantInfo(quant_info);
    VORN_LOG_TAG(kInfo, VORN) << "[Quant] " << name << ": "
                              << VectorToString(quant_info->block_shape);
  }
  return OK;
}

}  // namespace

BackendBase::BackendBase() = default;

BackendBase::~BackendBase() = default;

// The string is static so that the returned reference stays valid after the call.
const std::string& BackendBase::GetModelName() {
  static const std::string empty;
  return empty;
}

// The base refuses block tensors; CreateTensor sends descriptions with block dimensions here and
// passes a failure on.
Status BackendBase::CreateBlockTensor(const TensorInfo& /*info*/, ::vorn::Tensor& /*tensor*/) {
  return UNINITIALIZED;
}

// The getter may yield a null device, as the ra5 one does after its constructor throws, so
// InitBase tests the result before using it.
std::shared_ptr<DeviceBase>& BackendBase::DevApi() { return creator_->get_device(); }

Status BackendBase::Init(const std::shared_ptr<ModelManager>& model,
                         const std::shared_ptr<WeightManagerBase>& weight_manager) {
  VORN_CHECK_ERR(weight_manager, UNAVAILABLE);
  // Each failure of InitBase reaches the caller as UNAVAILABLE, whatever its own status was.
  VORN_CHECK_ERR(InitBase(model, weight_manager->GetDeviceId()) == vorn::Status::OK, UNAVAILABLE);
  // Stored before the one-argument Init runs, so that step can already use the manager.
  weight_manager_ = weight_manager;
  return Init(model);
}

// The order of the checks matters: DevApi() calls through creator_->get_device, so both must be
// known to be set before the device is asked for, and the device before its count is read.
Status BackendBase::InitBase(const std::shared_ptr<ModelManager>& model, int32_t device_id) {
  VORN_CHECK_ERR(model, UNINITIALIZED);
  VORN_CHECK_ERR(model->IsInitted(), UNINITIALIZED);
  VORN_CHECK_ERR(creator_, UNINITIALIZED);
  VORN_CHECK_ERR(creator_->get_device, UNINITIALIZED);
  VORN_CHECK_ERR(DevApi(), UNINITIALIZED);
  VORN_CHECK_ERR(DevApi()->GetDeviceNum() > 0, UNINITIALIZED, "No device found for ",
                 model->GetTarget(), " in ", PlatformText(), " mode.");
  // Ids count from zero: with 4 devices, 0 to 3 pass and 4 gives OUT_OF_RANGE.
  VORN_CHECK_ERR(device_id >= 0 && device_id < DevApi()->GetDeviceNum(), OUT_OF_RANGE,
                 "Invalid device id: ", device_id, ", device num: ", DevApi()->GetDeviceNum());
  const Model& table = *model->GetModel();
  // Flatbuffers returns null for an absent table or vector, and the code below dereferences all
  // four of these.
  VORN_CHECK_ERR(table.inputs(), INVALID_ARGUMENT, "the model has no inputs");
  VORN_CHECK_ERR(table.outputs(), INVALID_ARGUMENT, "the model has no outputs");
  VORN_CHECK_ERR(table.workspaces(), INVALID_ARGUMENT, "the model has no workspaces");
  VORN_CHECK_ERR(table.model_config(), INVALID_ARGUMENT, "the model has no model_config");

  device_id_ = device_id;
  input_indx_map_ = model->GetInputMap();
  output_indx_map_ = model->GetOutputMap();
  Status status = CreateModelTensors(table);
  // Quantisation data is written into existing entries of the description lists, so the tensors
  // must have been created first.
  if (status == OK) {
    status = AttachQuantInfos(*model);
  }
  if (status != OK) {
    return status;
  }
  for (const Workspace* workspace : *table.workspaces()) {
    workspaces_size_.push_back(workspace->size());
  }
  // AllocBuffers compares this with the creator's core count to choose between shared and private
  // workspaces.
  core_num_ = table.model_config()->core_num();
  tile_num_ = table.model_config()->tile_num();
  return OK;
}

Status BackendBase::CreateModelTensors(const Model& model) {
  const auto create = [this](const ModelTensors& model_infos, const char* label,
                             std::vector<::vorn::TensorInfo>& infos,
                             std::vector<Buffer>& buffers) -> Status {
    for (const TensorInfo* model_info : model_infos) {
      ::vorn::Tensor tensor;
      VORN_CHECK_OK(CreateTensor(*model_info, tensor));
      // CreateTensor can return OK and leave the tensor untouched, for instance when a DEV1
      // description lacks its buffer type; this test catches that case.
      VORN_CHECK_ERR(tensor.GetInitStatus() == vorn::OK, UNINITIALIZED);
      VORN_LOG_TAG(kInfo, VORN) << label << TensorName(*model_info) << ": " << tensor.Info();
      // Description and buffer are appended together, so one index, the tensor's position in the
      // model, serves both lists.
      infos.push_back(tensor.Info());
      buffers.push_back(tensor.Buffer());
    }
    return OK;
  };
  const Status status = create(*model.inputs(), "[Input] ", inputs_info_, inputs_);
  return status != OK ? status : create(*model.outputs(), "[Output] ", outputs_info_, outputs_);
}

Status BackendBase::AttachQuantInfos(const ModelManager& model) {
  const Status status = AttachQuantInfo(model, input_indx_map_, inputs_info_);
  return status != OK ? status : AttachQuantInfo(model, output_indx_map_, outputs_info_);
}

}  // namespace vorn::binary
