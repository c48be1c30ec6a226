#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_tensor_impl.h"
#include "vorn_tensor_info_impl.h"

namespace vorn {

namespace {

// Puts `info` and `buffer` into the tensor behind `tensor`, in place: the
// description is written into the one the tensor already holds.
void SetPlane(Tensor& tensor, const TensorInfo& info, const Buffer& buffer) {
  if (!tensor.impl()) {
    tensor.impl() = std::make_shared<Tensor::TensorImpl>();
  }
  Tensor::TensorImpl& impl = *tensor.impl();
  TensorInfo& target = impl.GetInfo();
  if (target.impl()) {
    *target.impl() = *info.impl();
  } else {
    target = info;
  }
  impl.GetBuffer() = buffer;
  impl.GetStatus() = Status::OK;
}

}  // namespace

Status Tensor::TensorImpl::SplitYUV(Tensor& y, Tensor& uv) const {
  VORN_CHECK_ERR(info_.impl(), Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(info_.impl()->VerifyYUVTensorInfo(), Status::INVALID_ARGUMENT);
  TensorInfo y_info;
  TensorInfo uv_info;
  VORN_CHECK_OK(info_.impl()->SplitYUV(y_info, uv_info));
  const auto uv_offset = static_cast<uint64_t>(info_.impl()->GetUVOffset());
  VORN_LOG_TAG(kInfo, VORN) << "uv offset: " << uv_offset;
  // Sub-buffers on every kind of memory, so that the planes keep the image's
  // memory alive.
  const ::vorn::Buffer y_buffer = buffer_.GetSubBuffer(y_info.Size(), 0);
  const ::vorn::Buffer uv_buffer = buffer_.GetSubBuffer(uv_info.Size(), uv_offset);
  VORN_CHECK_ERR(y_buffer.GetInitStatus() == Status::OK, Status::INVALID_ARGUMENT, "no Y plane of",
                 y_info.Size(), "bytes in a buffer of", buffer_.Size());
  VORN_CHECK_ERR(uv_buffer.GetInitStatus() == Status::OK, Status::INVALID_ARGUMENT,
                 "no UV plane of", uv_info.Size(), "bytes at", uv_offset, "in a buffer of",
                 buffer_.Size());
  SetPlane(y, y_info, y_buffer);
  SetPlane(uv, uv_info, uv_buffer);
  return Status::OK;
}

}  // namespace vorn
