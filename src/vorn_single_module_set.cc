/*
 * Hands the caller's tensors to the input and output containers of a loaded model. SetInput
 * accepts host and device tensors and compares a device tensor with the container's own before
 * binding or converting it. SetDevInput and SetDevOutput take only device tensors and pass them on
 * without such a comparison.
 */
#include <sstream>
#include <string>

#include "vorn_check.h"
#include "vorn_single_module.h"

namespace vorn {

namespace {

std::string ShapeMismatch(const TensorInfo& input, const TensorInfo& local) {
  std::ostringstream os;
  os << "Shape mismatch: " << input.Shape() << " != " << local.Shape();
  return os.str();
}

std::string DataTypeMismatch(const TensorInfo& input, const TensorInfo& local) {
  return "DataType mismatch: " + DataTypeToString(input.DataType()) +
         " != " + DataTypeToString(local.DataType());
}

}  // namespace

// A device tensor of the input's layout is bound; one of another layout is
// copied in through a host tensor, and the input keeps its own buffer.
Status SingleModule::SetInput(const std::string& name, const Tensor& tensor) {
  VORN_CHECK_ERR(IsLoaded(), UNINITIALIZED, "the model is not loaded");
  // Has to precede Buffer(), which dereferences the tensor's state; that state is null after a
  // move, and GetInitStatus() copes with it.
  VORN_CHECK_ERR(tensor.GetInitStatus() == OK, INVALID_ARGUMENT);
  // Host tensors leave here, so the shape and type comparisons below apply to device tensors only.
  if (tensor.Buffer().Device() == Device::CPU) {
    VORN_CHECK_OK(input_container_->CopyFromHost(name, tensor));
    return OK;
  }
  const TensorInfo& input_info = tensor.Info();
  // Held by value, so it does not depend on how long the tensor returned by GetDevTensor lives.
  const TensorInfo local_info = input_container_->GetDevTensor(name).Info();
  const TensorInfo input_formular = input_info.AsFormular();
  const TensorInfo local_formular = local_info.AsFormular();
  // The AsFormular() shapes are compared, but the message prints the shapes as the two infos give
  // them.
  VORN_CHECK_ERR(input_formular.Shape() == local_formular.Shape(), INVALID_ARGUMENT,
                 ShapeMismatch(input_info, local_info));
  VORN_CHECK_ERR(input_info.DataType() == local_info.DataType(), INVALID_ARGUMENT,
                 DataTypeMismatch(input_info, local_info));
  if (input_formular == local_formular) {
    // Pairs the container's own info with the caller's buffer, so the bound tensor keeps the
    // description the container already had.
    const Tensor compatible_tensor(local_info, tensor.Buffer());
    VORN_CHECK_OK(input_container_->SetDevTensor(name, compatible_tensor));
    return OK;
  }
  // Created with the container's info, so CopyTo does the change of layout: if the input's rows
  // step 16 bytes and the container's 12, the rows arrive 12 bytes apart. CopyFromHost then gets a
  // tensor that already has the container's layout.
  Tensor host_tensor = Tensor::CreateHostTensor(local_info);
  VORN_CHECK_ERR(host_tensor.GetInitStatus() == OK, INVALID_ARGUMENT);
  VORN_CHECK_OK(tensor.CopyTo(host_tensor));
  VORN_CHECK_OK(input_container_->CopyFromHost(name, host_tensor));
  return OK;
}

Status SingleModule::SetDevInput(const std::string& name, const Tensor& tensor) {
  VORN_CHECK_ERR(IsLoaded(), UNINITIALIZED, "the model is not loaded");
  VORN_CHECK_ERR(tensor.GetInitStatus() == OK, INVALID_ARGUMENT);
  // There is no copy path here as in SetInput, so a host tensor is refused rather than uploaded.
  VORN_CHECK_ERR(tensor.Buffer().Device() != Device::CPU, INVALID_ARGUMENT);
  VORN_CHECK_OK(input_container_->SetDevTensor(name, tensor));
  return OK;
}

Status SingleModule::SetDevOutput(const std::string& name, Tensor& tensor) {
  VORN_CHECK_ERR(IsLoaded(), UNINITIALIZED, "the model is not loaded");
  VORN_CHECK_ERR(tensor.GetInitStatus() == OK, INVALID_ARGUMENT);
  VORN_CHECK_ERR(tensor.Buffer().Device() != Device::CPU, INVALID_ARGUMENT);
  VORN_CHECK_OK(output_container_->SetDevTensor(name, tensor));
  return OK;
}

}  // namespace vorn
