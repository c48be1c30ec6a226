#include "vorn_tensor_copy.h"

#include "vorn/vorn_tensor.h"
#include "vorn_check.h"
#include "vorn_layout_copy.h"
#include "vorn_log.h"
#include "vorn_tensor_impl.h"
#include "vorn_tensor_info_utils.h"
#include "vorn_yuv.h"

namespace vorn {

Status Tensor::CopyTo(Tensor& dst) const {
  VORN_CHECK_ERR(pimpl_ && dst.pimpl_, Status::INVALID_ARGUMENT);
  VORN_LOG_TAG(kInfo, CopyTo) << "src: " << Info() << " DevType " << Device()
                              << " dst: " << dst.Info() << " DevType " << dst.Device();
  // Composite and block tensors keep their elements elsewhere than behind
  // their buffer's data pointer; their copies come with those layouts.
  if (Device() == Device::COMPND || dst.Device() == Device::COMPND) {
    return TensorCompNdCopy(*this, dst);
  }
  if (Device() == Device::BLOCKND || dst.Device() == Device::BLOCKND) {
    return TensorBlockNdCopy(*this, dst);
  }
  return pimpl_->CopyTo(dst.pimpl_);
}

Status Tensor::TensorImpl::CopyTo(const std::shared_ptr<TensorImpl>& dst) const {
  VORN_CHECK_ERR(dst, Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(info_.Format() == dst->info_.Format(), Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(info_.DataType() == dst->info_.DataType(), Status::INVALID_ARGUMENT);
  if (!IsSameShape(info_.Shape(), dst->info_.Shape())) {
    return Status::INVALID_ARGUMENT;
  }
  VORN_CHECK_OK(tensor_copy::CheckLayout(info_));
  VORN_CHECK_OK(tensor_copy::CheckLayout(dst->info_));
  VORN_CHECK_OK(tensor_copy::CheckElementsFit(info_, buffer_));
  VORN_CHECK_OK(tensor_copy::CheckElementsFit(dst->info_, dst->buffer_));

  // A flat copy also writes the bytes between elements, which in a view
  // belong to other elements of its parent.
  if (IsSameStride(info_.Stride(), dst->info_.Stride()) &&
      !tensor_copy::WriteBoundsOf(dst->info_, dst->buffer_).elements_only) {
    // A byte count of 0 would ask the buffer for a whole-buffer copy.
    if (info_.Size() == 0) {
      return Status::OK;
    }
    VORN_CHECK_OK(buffer_.CopyTo(dst->GetBuffer(), info_.Size()));
    return Status::OK;
  }
  if (info_.Format() == DataFmt::ND) {
    VORN_CHECK_OK(CopyToNd(dst));
    return Status::OK;
  }
  if (!IsYuv4xxsp(info_.Format())) {
    return Status::INVALID_ARGUMENT;
  }
  Tensor src_y;
  Tensor src_uv;
  VORN_CHECK_OK(SplitYUV(src_y, src_uv));
  Tensor dst_y;
  Tensor dst_uv;
  VORN_CHECK_OK(dst->SplitYUV(dst_y, dst_uv));
  VORN_CHECK_OK(src_y.impl()->CopyToNd(dst_y.impl()));
  VORN_CHECK_OK(src_uv.impl()->CopyToNd(dst_uv.impl()));
  return Status::OK;
}

}  // namespace vorn
