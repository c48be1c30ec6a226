/*
 * Forwards tensor operations to a shared TensorImpl, so copying a Tensor shares its info and
 * buffer instead of duplicating them. A moved-from tensor has no TensorImpl: GetInitStatus,
 * MemSize and AsFormular handle that, while the other accessors, the comparisons, Clone and
 * SplitYUV dereference it, so check GetInitStatus first.
 */
#include "vorn/vorn_tensor.h"

#include "vorn_check.h"
#include "vorn_tensor_impl.h"

namespace vorn {

Tensor::Tensor() : pimpl_(std::make_shared<TensorImpl>()) {}
Tensor::Tensor(const TensorInfo& info, const ::vorn::Buffer& buffer)
    : pimpl_(std::make_shared<TensorImpl>(info, buffer)) {}
Tensor::Tensor(const Tensor& other) = default;
Tensor::Tensor(Tensor&& other) noexcept = default;
Tensor& Tensor::operator=(const Tensor& other) = default;
Tensor& Tensor::operator=(Tensor&& other) noexcept = default;
Tensor::~Tensor() = default;

// Bad info yields a default-constructed tensor rather than an error code, so callers have to look
// at GetInitStatus() of the result.
Tensor Tensor::CreateHostTensor(const TensorInfo& info, uint64_t size, void* ptr) {
  Tensor tensor;
  VORN_CHECK_ERR(info.GetInitStatus() == Status::OK, tensor);
  tensor.pimpl_ = TensorImpl::CreateHostTensor(info, size, ptr);
  return tensor;
}

Tensor Tensor::CreateDeviceTensor(const TensorInfo& info, uint64_t size, int device_id,
                                  const std::string& backend) {
  Tensor tensor;
  VORN_CHECK_ERR(info.GetInitStatus() == Status::OK, tensor);
  tensor.pimpl_ = TensorImpl::CreateDeviceTensor(info, size, device_id, backend);
  return tensor;
}

// The reference points into the shared state and is valid only while some tensor still holds that
// state.
const TensorInfo& Tensor::Info() const { return pimpl_->GetInfo(); }

::vorn::Buffer& Tensor::Buffer() const { return pimpl_->GetBuffer(); }

void* Tensor::Data() const { return pimpl_->GetBuffer().Data(); }

::vorn::Device Tensor::Device() const { return pimpl_->GetBuffer().Device(); }

int Tensor::DeviceId() const { return pimpl_->GetBuffer().DeviceId(); }

uint64_t Tensor::MemSize() const { return pimpl_ ? pimpl_->GetInfo().MemSize() : 0; }

Status Tensor::GetInitStatus() const {
  return pimpl_ ? pimpl_->GetStatus() : Status::UNINITIALIZED;
}

// Compares the data address and the info, not the contents: two buffers with equal bytes at
// different addresses are unequal.
bool Tensor::operator==(const Tensor& other) const noexcept {
  return Data() == other.Data() && Info() == other.Info();
}

bool Tensor::operator!=(const Tensor& other) const noexcept {
  return Data() != other.Data() || Info() != other.Info();
}

Tensor Tensor::Clone(bool copy_data) const { return pimpl_->Clone(copy_data); }

Tensor Tensor::AsFormular() const {
  VORN_CHECK_ERR(pimpl_, Tensor());
  // Only the info is converted; the new tensor is built on this one's buffer, and this tensor
  // keeps its own info.
  return Tensor(Info().AsFormular(), Buffer());
}

Status Tensor::SplitYUV(Tensor& y, Tensor& uv) const { return pimpl_->SplitYUV(y, uv); }

}  // namespace vorn
