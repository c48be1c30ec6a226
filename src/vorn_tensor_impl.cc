/*
 * Builds tensors from a description and a buffer, and records in the status whether the two belong
 * together. The factories settle the size of the memory before they create a buffer, so a block
 * smaller than the description needs is refused early.
 */
#include "vorn_tensor_impl.h"

#include "vorn_buffer_impl.h"
#include "vorn_check.h"
#include "vorn_comp_nd_buffer.h"

namespace vorn {

namespace {

Status CheckTensor(const TensorInfo& info, const Buffer& buffer) {
  VORN_CHECK_ERR(info.GetInitStatus() == Status::OK, Status::UNINITIALIZED);
  // A buffer that failed to initialise skips this comparison and still yields OK, so callers who
  // need usable memory must check the buffer's status as well.
  if (buffer.GetInitStatus() == Status::OK && buffer.Device() == Device::COMPND) {
    const CompNdBuffer* comp_nd = GetCompNdBuffer(buffer);
    VORN_CHECK_ERR(comp_nd, Status::UNINITIALIZED);
    VORN_CHECK_ERR(comp_nd->Info() == info, Status::UNINITIALIZED);
  }
  return Status::OK;
}

}  // namespace

Tensor::TensorImpl::TensorImpl(const TensorInfo& info, const ::vorn::Buffer& buffer)
    : buffer_(buffer), info_(info) {
  status_ = CheckTensor(info, buffer);
}

std::shared_ptr<Tensor::TensorImpl> Tensor::TensorImpl::CreateHostTensor(const TensorInfo& info,
                                                                         uint64_t size, void* ptr) {
  // Only a null pointer together with size 0 asks for memory of the description's own size. A
  // pointer passed with size 0 goes on to the size test below.
  if (ptr == nullptr && size == 0) {
    return std::make_shared<TensorImpl>(info, Buffer::CreateHostBuffer(info.MemSize(), nullptr));
  }
  if (size < info.MemSize()) {
    // Refused without touching memory: the caller's block is too small.
    auto impl = std::make_shared<TensorImpl>();
    impl->info_ = info;
    impl->status_ = Status::INVALID_ARGUMENT;
    return impl;
  }
  return std::make_shared<TensorImpl>(info, Buffer::CreateHostBuffer(size, ptr));
}

std::shared_ptr<Tensor::TensorImpl> Tensor::TensorImpl::CreateDeviceTensor(
    const TensorInfo& info, uint64_t size, int device_id, const std::string& backend) {
  if (size == 0) {
    size = info.MemSize();
  }
  VORN_CHECK_ERR(size >= info.MemSize(), nullptr);
  auto impl =
      std::make_shared<TensorImpl>(info, Buffer::CreateDeviceBuffer(size, device_id, backend, ""));
  // The constructor's status ignores the buffer, so a failed device allocation becomes visible
  // only through this assignment.
  impl->status_ = impl->buffer_.GetInitStatus();
  return impl;
}

Tensor Tensor::TensorImpl::Clone(bool copy_data) const {
  const ::vorn::Buffer buffer = buffer_.Clone(copy_data);
  VORN_CHECK_ERR(buffer.GetInitStatus() == Status::OK, Tensor());
  // The clone gets its own buffer but shares the description with this tensor.
  return Tensor(info_, buffer);
}

}  // namespace vorn
