/*
 * Connects an initialised backend to the module's stream and to the two tensor containers. Init
 * decides which memory kind and allocation mode to use, has MakeContainers build containers whose
 * callbacks lead back to the backend, and then lets each container create and bind its tensors.
 * The backend allocates its buffers last, and the module is marked ready after that succeeds.
 * CreateIoBuffer serves the create callbacks, which the containers use for merged YUV tensors.
 */
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorn_backend.h"
#include "vorn_check.h"
#include "vorn_module_option_impl.h"
#include "vorn_single_module.h"
#include "vorn_stream_impl.h"

namespace vorn {

Status SingleModule::Init(const Module::Option& option) {
  VORN_CHECK_ERR(backend_, UNINITIALIZED, "the module has no backend");
  VORN_CHECK_ERR(option.impl(), INVALID_ARGUMENT, "the option was moved from");
  // The stream is set up on the backend's device before any buffer work, so the backend must
  // already know its device id.
  VORN_CHECK_ERR(stream_.impl()->CheckAndInit(backend_->DevApi(), backend_->device_id(),
                                              backend_->GetModelName()) == OK,
                 ERR_UNDEFINED);
  const Module::Option::OptionImpl& options = *option.impl();
  const std::vector<std::string>& dummy_tensor_names = options.dummy_tensors_;
  // The containers take the names as a set, while AllocBuffers below takes the original list.
  const std::set<std::string> dummy_tensor_set(dummy_tensor_names.begin(),
                                               dummy_tensor_names.end());
  const bool inout_use_reserved = options.inout_use_reserved_;
  const bool* packed_inout = backend_->GetAttr<bool>(binary::kAttrIsPackedInout.name);
  // The model's packed attribute, when present, overrides the option for inputs in both
  // directions. With the attribute false and the option true, inputs use the default pool although
  // the option asks for the reserved one; a null pointer means the option decides.
  const bool input_use_reserved = packed_inout != nullptr ? *packed_inout : inout_use_reserved;
  const bool is_lazy_inout = options.io_lazy_mode_;

  MakeContainers(input_use_reserved, inout_use_reserved, is_lazy_inout);
  // Container initialisation asks the backend for its current buffer of each unmerged tensor and
  // checks its size against the description, so those buffers must report their size even before
  // AllocBuffers runs.
  VORN_CHECK_OK(input_container_->Init(backend_->GetInputIndxMaps(), backend_->GetInputsInfo(),
                                       dummy_tensor_set, is_lazy_inout));
  VORN_CHECK_OK(output_container_->Init(backend_->GetOutputIndxMaps(), backend_->GetOutputsInfo(),
                                        dummy_tensor_set, is_lazy_inout));
  // Runs after both containers have bound their tensors, so the merged tensors' planes are already
  // in place when the backend allocates.
  VORN_CHECK_ERR(
      backend_->AllocBuffers(dummy_tensor_names, false, is_lazy_inout) == vorn::Status::OK,
      INVALID_ARGUMENT);
  // Set last because IsLoaded relies on them: a first Init that fails in an earlier step must not
  // make the module look loaded.
  inited_ = true;
  status_ = OK;
  return OK;
}

Status SingleModule::CreateIoBuffer(uint64_t size, Buffer& buffer, bool lazy,
                                    bool use_reserved) const {
  const std::string buf_type = use_reserved ? "reserved" : "";
  // Both branches take the same pool and size and differ in when the memory is obtained. A lazy
  // buffer can therefore still run out of memory later, at its first use.
  if (lazy) {
    VORN_CHECK_ERR(binary::DeviceBase::CreateLazyBuffer<Device::ZRTL>(
                       backend_->DevApi(), buffer, size, backend_->device_id(), buf_type) == OK,
                   INVALID_ARGUMENT);
    return OK;
  }
  VORN_CHECK_ERR(binary::DeviceBase::CreateBuffer(backend_->DevApi(), buffer, size,
                                                  backend_->device_id(), buf_type) == OK,
                 INVALID_ARGUMENT);
  return OK;
}

// The containers keep their callbacks for their whole life, so the flags are
// captured by value. The callbacks reach the backend through the module,
// which releases the backend before the containers; no container calls back
// while it is being destroyed.
void SingleModule::MakeContainers(bool input_use_reserved, bool inout_use_reserved,
                                  bool is_lazy_inout) {
  auto CreateInputBufferFn = [this, input_use_reserved, is_lazy_inout](uint64_t size,
                                                                       Buffer& buffer) -> Status {
    return CreateIoBuffer(size, buffer, is_lazy_inout, input_use_reserved);
  };
  // A lazily allocated output takes the input's memory kind, one allocated at
  // once the option's.
  auto CreateOutputBufferFn = [this, input_use_reserved, inout_use_reserved, is_lazy_inout](
                                  uint64_t size, Buffer& buffer) -> Status {
    // With a packed attribute of true and an option of false, a lazy output goes to the reserved
    // pool and one allocated at once to the default pool.
    return CreateIoBuffer(size, buffer, is_lazy_inout,
                          is_lazy_inout ? input_use_reserved : inout_use_reserved);
  };
  auto GetInputBufferFn = [this](const std::string& name, Buffer& buffer) -> Status {
    // The iterator is compared with end() from a second call, which requires GetInputIndxMaps to
    // return the same map object each time.
    const auto iter = backend_->GetInputIndxMaps().find(name);
    VORN_CHECK_ERR(iter != backend_->GetInputIndxMaps().end(), INVALID_ARGUMENT);
    // The index map and the buffer list are separate, so a known name may still have an index past
    // the end of the list; 2 needs at least three buffers.
    VORN_CHECK_ERR(static_cast<size_t>(iter->second) < backend_->GetInputs().size(),
                   INVALID_ARGUMENT, "input", name, "has no buffer");
    // Assigns from the backend's list without removing the entry. BindPlanes keeps this result as
    // the buffer to restore if the UV plane is refused.
    buffer = backend_->GetInputs()[iter->second];
    return OK;
  };
  auto GetOutputBufferFn = [this](const std::string& name, Buffer& buffer) -> Status {
    const auto iter = backend_->GetOutputIndxMaps().find(name);
    VORN_CHECK_ERR(iter != backend_->GetOutputIndxMaps().end(), INVALID_ARGUMENT);
    VORN_CHECK_ERR(static_cast<size_t>(iter->second) < backend_->GetOutputs().size(),
                   INVALID_ARGUMENT, "output", name, "has no buffer");
    buffer = backend_->GetOutputs()[iter->second];
    return OK;
  };
  auto SetInputBufferFn = [this](int64_t indx, Buffer& buffer) -> Status {
    // The caller's buffer is moved from, so whoever invokes this callback passes a copy it no
    // longer needs, as SetDevTensor and BindPlanes do.
    VORN_CHECK_ERR(backend_->SetInputBuffer(indx, std::move(buffer)) == vorn::Status::OK,
                   INVALID_ARGUMENT);
    return OK;
  };
  auto SetOutputBufferFn = [this](int64_t indx, Buffer& buffer) -> Status {
    VORN_CHECK_ERR(backend_->SetOutputBuffer(indx, std::move(buffer)) == vorn::Status::OK,
                   INVALID_ARGUMENT);
    return OK;
  };
  // Each Init needs new containers: TensorContainer::Init appends to its lists, and running it
  // again on a filled one would fail on the first repeated public name.
  input_container_ =
      std::make_unique<TensorContainer>(SetInputBufferFn, CreateInputBufferFn, GetInputBufferFn);
  output_container_ =
      std::make_unique<TensorContainer>(SetOutputBufferFn, CreateOutputBufferFn, GetOutputBufferFn);
}

}  // namespace vorn
