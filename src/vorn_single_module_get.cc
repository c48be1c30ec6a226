/*
 * Answers queries about a loaded module's inputs and outputs: tensors, descriptions, names and
 * counts. Each public method first checks IsLoaded, then asks the input or output container by
 * public name. Requests for a device tensor hand out the container's own tensor, while host
 * requests copy into a new or caller-supplied tensor through CopyToHost. None of these methods
 * waits for the stream, so a submitted run must be synchronised before its results are read.
 * Output copies that end on the host also pass through DumpOutput.
 */
#include <string>
#include <vector>

#include "vorn_check.h"
#include "vorn_dump.h"
#include "vorn_log.h"
#include "vorn_single_module.h"

namespace vorn {

void SingleModule::DumpOutput(const Tensor& host_tensor) {
  DumpConfig& dump = DumpConfig::Instance();
  if (dump.Enabled()) {
    dump.DumpBuffer(host_tensor.Buffer(), "out");
  }
}

Tensor SingleModule::GetInput(const std::string& name, Device device) {
  VORN_CHECK_ERR(IsLoaded(), Tensor(), "the model is not loaded");
  VORN_LOG_TAG(kInfo, VORN) << "Module GetInput: [" << name << "] "
                            << ", device: " << device;
  // An unknown name yields the container's shared empty tensor. The status check turns that into a
  // fresh empty tensor, so callers do not receive the shared one.
  Tensor& tensor = input_container_->GetDevTensor(name);
  VORN_CHECK_ERR(tensor.GetInitStatus() == OK, Tensor());
  // Any device other than CPU gets the bound device tensor without a copy; its device is not
  // compared with the one requested.
  if (device != Device::CPU) {
    return tensor;
  }
  // The host tensor takes the contiguous form of the description. If the device tensor has
  // 100-byte rows placed 128 bytes apart, the caller gets them packed, and CopyToHost stages the
  // data because the strides differ.
  Tensor host_tensor = Tensor::CreateHostTensor(tensor.Info().AsContiguous());
  VORN_CHECK_ERR(host_tensor.GetInitStatus() == OK, Tensor());
  VORN_CHECK_ERR(input_container_->CopyToHost(name, host_tensor) == OK, Tensor());
  return host_tensor;
}

Tensor SingleModule::GetOutput(const std::string& name, Device device) {
  VORN_CHECK_ERR(IsLoaded(), Tensor(), "the model is not loaded");
  VORN_LOG_TAG(kInfo, VORN) << "Module GetOutput: [" << name << "] "
                            << ", device: " << device;
  Tensor& tensor = output_container_->GetDevTensor(name);
  VORN_CHECK_ERR(tensor.GetInitStatus() == OK, Tensor());
  // A device tensor is returned before DumpOutput is reached, so output dumps cover host copies
  // only.
  if (device != Device::CPU) {
    return tensor;
  }
  Tensor host_tensor = Tensor::CreateHostTensor(tensor.Info().AsContiguous());
  VORN_CHECK_ERR(host_tensor.GetInitStatus() == OK, Tensor());
  VORN_CHECK_ERR(output_container_->CopyToHost(name, host_tensor) == OK, Tensor());
  DumpOutput(host_tensor);
  return host_tensor;
}

// Without a device argument the result is a host copy; GetDevOutput is the counterpart that
// returns the bound device tensor.
Tensor SingleModule::GetOutput(const std::string& name) {
  VORN_CHECK_ERR(IsLoaded(), Tensor(), "the model is not loaded");
  VORN_LOG_TAG(kInfo, VORN) << "Module GetOutput: [" << name << "] ";
  Tensor& dev_tensor = output_container_->GetDevTensor(name);
  VORN_CHECK_ERR(dev_tensor.GetInitStatus() == OK, Tensor());
  Tensor host_tensor = Tensor::CreateHostTensor(dev_tensor.Info().AsContiguous());
  VORN_CHECK_ERR(host_tensor.GetInitStatus() == OK, Tensor());
  VORN_CHECK_ERR(output_container_->CopyToHost(name, host_tensor) == OK, Tensor());
  DumpOutput(host_tensor);
  return host_tensor;
}

Tensor SingleModule::GetDevInput(const std::string& name) {
  VORN_CHECK_ERR(IsLoaded(), Tensor(), "the model is not loaded");
  VORN_LOG_TAG(kInfo, VORN) << "Module GetInput: [" << name << "] ";
  Tensor& tensor = input_container_->GetDevTensor(name);
  VORN_CHECK_ERR(tensor.GetInitStatus() == OK, Tensor());
  // The returned tensor refers to the buffer bound at this moment. After a later SetDevTensor on
  // the same name, fetch it again instead of relying on the earlier result.
  return tensor;
}

Tensor SingleModule::GetDevOutput(const std::string& name) {
  VORN_CHECK_ERR(IsLoaded(), Tensor(), "the model is not loaded");
  VORN_LOG_TAG(kInfo, VORN) << "Module GetDevOutput(Device): [" << name << "] ";
  Tensor& dev_tensor = output_container_->GetDevTensor(name);
  VORN_CHECK_ERR(dev_tensor.GetInitStatus() == OK, Tensor());
  return dev_tensor;
}

Status SingleModule::GetInput(const std::string& name, Tensor& tensor) {
  VORN_CHECK_ERR(IsLoaded(), UNINITIALIZED, "the model is not loaded");
  // The caller must pass an initialised tensor, because its device selects the copy path and its
  // description fixes the layout to fill.
  VORN_CHECK_OK(tensor.GetInitStatus());
  VORN_LOG_TAG(kInfo, VORN) << "Module Input: [" << name << "] to "
                            << "to tensor: " << tensor.Info();
  if (tensor.Device() == Device::CPU) {
    VORN_CHECK_OK(input_container_->CopyToHost(name, tensor));
    return OK;
  }
  // Unlike the CPU path, which stages when layouts differ, this one fails unless the caller's
  // layout equals that of the bound tensor.
  VORN_CHECK_OK(input_container_->CopyToDev(name, tensor));
  return OK;
}

Status SingleModule::GetOutput(const std::string& name, Tensor& tensor) {
  VORN_CHECK_ERR(IsLoaded(), UNINITIALIZED, "the model is not loaded");
  VORN_CHECK_OK(tensor.GetInitStatus());
  VORN_LOG_TAG(kInfo, VORN) << "Module GetOutput: [" << name << "] "
                            << "to tensor: " << tensor.Info();
  if (tensor.Device() == Device::CPU) {
    VORN_CHECK_OK(output_container_->CopyToHost(name, tensor));
    // Reached after a successful copy, so a failed one does not dump stale contents of the
    // caller's buffer.
    DumpOutput(tensor);
    return OK;
  }
  VORN_CHECK_OK(output_container_->CopyToDev(name, tensor));
  return OK;
}

TensorInfo SingleModule::InfoOf(TensorContainer& container, const std::string& name,
                                const char* label) {
  const TensorInfo& info = container.GetDevTensorInfo(name);
  // On failure the description itself is returned, so the caller can read the error from its
  // status.
  VORN_CHECK_ERR(info.GetInitStatus() == OK, info);
  VORN_LOG_TAG(kInfo, VORN) << label << name << "] " << info;
  // A clone keeps the caller's object apart from the container's description, which SetDevTensor
  // compares later bindings against.
  return info.Clone();
}

TensorInfo SingleModule::GetInputInfo(const std::string& name) {
  VORN_CHECK_ERR(IsLoaded(), TensorInfo(), "the model is not loaded");
  return InfoOf(*input_container_, name, "GetInputInfo: [");
}

TensorInfo SingleModule::GetOutputInfo(const std::string& name) {
  VORN_CHECK_ERR(IsLoaded(), TensorInfo(), "the model is not loaded");
  return InfoOf(*output_container_, name, "GetOutputInfo: [");
}

std::string SingleModule::NameAt(const TensorContainer& container, int index) {
  const std::vector<std::string>& names = container.Names();
  // With two names, indices 0 and 1 are valid, while -1 and 2 give an empty string.
  VORN_CHECK_ERR(index >= 0 && static_cast<size_t>(index) < names.size(), std::string());
  return names[static_cast<size_t>(index)];
}

std::string SingleModule::GetInputName(int index) {
  VORN_CHECK_ERR(IsLoaded(), std::string(), "the model is not loaded");
  return NameAt(*input_container_, index);
}

std::string SingleModule::GetOutputName(int index) {
  VORN_CHECK_ERR(IsLoaded(), std::string(), "the model is not loaded");
  return NameAt(*output_container_, index);
}

uint64_t SingleModule::GetInputNum() {
  // A failed load also returns 0, so the count alone does not tell it from a model without inputs.
  VORN_CHECK_ERR(status_ == Status::OK, 0);
  VORN_CHECK_ERR(IsLoaded(), 0, "the model is not loaded");
  // Counts public names, not model tensors: a model with "a.y", "a.uv" and "b" reports 2, since
  // the pair is merged into "a".
  return input_container_->Names().size();
}

uint64_t SingleModule::GetOutputNum() {
  VORN_CHECK_ERR(IsLoaded(), 0, "the model is not loaded");
  return output_container_->Names().size();
}

}  // namespace vorn
