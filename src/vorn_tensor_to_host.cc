/*
 * Brings tensors into CPU memory and, on request, packs them. The two methods call each other, and
 * a null handle or a failed copy gives an empty Tensor.
 */
#include "vorn/vorn_tensor.h"
#include "vorn_check.h"
#include "vorn_tensor_impl.h"

namespace vorn {

Tensor Tensor::ToHost(bool contiguous) const {
  VORN_CHECK_ERR(pimpl_, Tensor());
  if (Device() == Device::COMPND) {
    Tensor tensor =
        CreateHostTensor(TensorInfo::CreateNDInfo(Info().Shape(), Info().DataType(), {}, 0));
    VORN_CHECK_ERR(CopyTo(tensor) == Status::OK, Tensor());
    return tensor;
  }
  if (Device() == Device::CPU) {
    return contiguous ? Contiguous() : *this;
  }
  Tensor tensor = CreateHostTensor(Info());
  VORN_CHECK_ERR(CopyTo(tensor) == Status::OK, Tensor());
  return contiguous ? tensor.Contiguous() : tensor;
}

Tensor Tensor::Contiguous() const {
  VORN_CHECK_ERR(pimpl_, Tensor());
  if (Info().IsContiguous() && Device() == Device::CPU) {
    return *this;
  }
  Tensor tensor = CreateHostTensor(Info().AsContiguous());
  // ToHost must get false here: with true it would call back into Contiguous for the same strided
  // tensor.
  VORN_CHECK_ERR(ToHost(false).CopyTo(tensor) == Status::OK, Tensor());
  return tensor;
}

}  // namespace vorn
