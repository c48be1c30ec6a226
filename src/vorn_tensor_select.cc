#include <algorithm>
#include <optional>

#include "vorn/vorn_tensor.h"
#include "vorn_buffer_check.h"
#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_tensor_impl.h"
#include "vorn_tensor_info_impl.h"
#include "vorn_tensor_info_utils.h"
#include "vorn_yuv.h"

namespace vorn {

namespace {

using TensorInfoImpl = TensorInfo::TensorInfoImpl;

bool AnyNegative(const std::vector<int64_t>& values) {
  return std::any_of(values.begin(), values.end(), [](int64_t v) { return v < 0; });
}

// The sum of index i times stride i over the indices (strides beyond them are
// not read); none when a term or the sum does not fit.
std::optional<int64_t> DotProduct(const std::vector<int64_t>& index,
                                  const std::vector<int64_t>& stride, size_t first_stride = 0) {
  std::optional<int64_t> sum = 0;
  for (size_t i = 0; i < index.size() && sum; ++i) {
    const std::optional<int64_t> term = utils::CheckedMul(index[i], stride[first_stride + i]);
    sum = term ? utils::CheckedAdd(*sum, *term) : std::nullopt;
  }
  return sum;
}

// Every region [start, start + size) lies inside its extent.
bool RegionFits(const std::vector<int64_t>& roi_start, const std::vector<int64_t>& shape,
                const std::vector<int64_t>& src_shape) {
  for (size_t i = 0; i < src_shape.size(); ++i) {
    const std::optional<int64_t> end = utils::CheckedAdd(roi_start[i], shape[i]);
    if (!end || *end > src_shape[i]) {
      return false;
    }
  }
  return true;
}

Status CheckOffset(const std::optional<int64_t>& offset) {
  VORN_CHECK_ERR(offset && *offset >= 0, Status::INVALID_ARGUMENT,
                 "the view's byte offset does not fit");
  return Status::OK;
}

// A block tensor's buffer holds its layout record, not its elements.
Status CheckHoldsElements(const Tensor::TensorImpl& src) {
  VORN_CHECK_ERR(src.GetBuffer().Device() != Device::BLOCKND, Status::INVALID_ARGUMENT,
                 "no view of a block-layout tensor");
  return Status::OK;
}

Status BatchOfNd(const std::vector<int64_t>& batch, const std::vector<int64_t>& src_shape,
                 const TensorInfoImpl& src_info, TensorInfoImpl& view, int64_t& offset) {
  VORN_CHECK_ERR(batch.size() <= src_shape.size(), Status::INVALID_ARGUMENT);
  std::vector<int64_t> strides;
  src_info.GetFormularStrides(strides);
  VORN_CHECK_ERR(strides.size() == src_shape.size(), Status::INVALID_ARGUMENT);
  const std::optional<int64_t> sum = DotProduct(batch, strides);
  VORN_CHECK_OK(CheckOffset(sum));
  offset = *sum;
  const auto n = static_cast<std::ptrdiff_t>(batch.size());
  view.GetShape().erase(view.GetShape().begin(), view.GetShape().begin() + n);
  if (view.GetShape().empty()) {
    view.GetStride().clear();
    view.GetContiguous() = true;
  } else {
    if (!view.GetStride().empty()) {
      view.GetStride().erase(view.GetStride().begin(), view.GetStride().begin() + n);
    }
    view.UpdateContiguous();
  }
  view.GetSpanSize() = 0;
  return Status::OK;
}

// Removes the first n UV strides, then the first n Y strides; nothing when
// the description does not keep both planes' strides.
std::vector<int64_t> YUVBatchStrides(const std::vector<int64_t>& src_stride, size_t rank,
                                     size_t n) {
  if (src_stride.size() != 2 * rank) {
    return {};
  }
  std::vector<int64_t> strides = src_stride;
  const auto y_len = static_cast<std::ptrdiff_t>(rank - 1);
  const auto count = static_cast<std::ptrdiff_t>(n);
  strides.erase(strides.begin() + y_len, strides.begin() + y_len + count);
  strides.erase(strides.begin(), strides.begin() + count);
  return strides;
}

Status BatchOfYUV(const std::vector<int64_t>& batch, const std::vector<int64_t>& src_shape,
                  const TensorInfoImpl& src_info, TensorInfo& dst_info, int64_t& offset) {
  // Each index removes one Y stride, of which there is one fewer than the rank.
  VORN_CHECK_ERR(batch.size() < src_shape.size(), Status::INVALID_ARGUMENT);
  const std::vector<int64_t>& src_stride = src_info.GetStride();
  std::vector<int64_t> dst_stride = YUVBatchStrides(src_stride, src_shape.size(), batch.size());
  VORN_CHECK_ERR(!src_stride.empty() && !dst_stride.empty(), Status::INVALID_ARGUMENT);
  const std::optional<int64_t> y_offset = DotProduct(batch, src_stride);
  const std::optional<int64_t> uv_sum = DotProduct(batch, src_stride, src_shape.size() - 1);
  VORN_CHECK_OK(CheckOffset(y_offset));
  VORN_CHECK_OK(CheckOffset(uv_sum));
  // The UV offset stays relative to the view's first Y element.
  const std::optional<int64_t> uv_start = utils::CheckedAdd(*uv_sum, src_info.GetUVOffset());
  const std::optional<int64_t> uv_offset =
      uv_start ? utils::CheckedAdd(*uv_start, -*y_offset) : std::nullopt;
  VORN_CHECK_ERR(uv_offset.has_value(), Status::INVALID_ARGUMENT, "the UV offset does not fit");
  dst_stride.back() = *uv_offset;

  TensorInfoImpl& view = *dst_info.impl();
  view.GetShape().erase(view.GetShape().begin(),
                        view.GetShape().begin() + static_cast<std::ptrdiff_t>(batch.size()));
  view.GetStride() = std::move(dst_stride);
  view.GetSpanSize() = 0;
  VORN_CHECK_ERR(dst_info.impl()->VerifyYUVTensorInfo(), Status::UNSUPPORTED);
  view.UpdateContiguous();
  offset = *y_offset;
  return Status::OK;
}

// `dst` becomes the tensor of `info` over the bytes of `src` from `offset` on.
Status MakeView(const TensorInfo& info, int64_t offset, const Tensor::TensorImpl& src,
                Tensor::TensorImpl& dst) {
  const Buffer dst_buf =
      src.GetBuffer().GetSubBuffer(info.MemSize(), static_cast<uint64_t>(offset));
  VORN_CHECK_OK(dst_buf.GetInitStatus());
  dst = Tensor::TensorImpl(info, dst_buf);
  return Status::OK;
}

}  // namespace

Tensor Tensor::SelectROI(const std::vector<int64_t>& roi_start,
                         const std::vector<int64_t>& shape) const {
  Tensor tensor;
  VORN_CHECK_ERR(pimpl_, Tensor());
  VORN_CHECK_ERR(TensorImpl::SelectROI(roi_start, shape, *pimpl_, *tensor.pimpl_) == Status::OK,
                 Tensor());
  return tensor;
}

Tensor Tensor::SelectBatch(const std::vector<int64_t>& d) const {
  Tensor tensor;
  VORN_CHECK_ERR(pimpl_, Tensor());
  VORN_CHECK_ERR(TensorImpl::SelectBatch(d, *pimpl_, *tensor.pimpl_) == Status::OK, Tensor());
  return tensor;
}

Status Tensor::TensorImpl::SelectROI(const std::vector<int64_t>& roi_start,
                                     const std::vector<int64_t>& shape, const TensorImpl& src,
                                     TensorImpl& dst) {
  VORN_CHECK_ERR(src.info_.impl(), Status::INVALID_ARGUMENT);
  const TensorInfoImpl& src_info = *src.info_.impl();
  VORN_LOG_TAG(kInfo, SelectROI) << "roi_start: " << roi_start << " shape: " << shape << " from "
                                 << src_info.ToStr();
  VORN_CHECK_ERR(src.info_.Format() == vorn::DataFmt::ND, Status::INVALID_ARGUMENT);
  VORN_CHECK_OK(CheckHoldsElements(src));
  const std::vector<int64_t>& src_shape = src_info.GetShape();
  VORN_CHECK_ERR(!src_shape.empty(), Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(roi_start.size() == src_shape.size() && shape.size() == roi_start.size(),
                 Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(!AnyNegative(roi_start) && !AnyNegative(shape), Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR_AS(RegionFits(roi_start, shape, src_shape),
                    "std::all_of(src_shape.begin(), src_shape.end(), [ st = roi_start.begin(), s "
                    "= shape.begin() ](auto len) mutable { return *(st++) + *(s++) <= len; })",
                    Status::INVALID_ARGUMENT);
  std::vector<int64_t> strides;
  src_info.GetFormularStrides(strides);
  VORN_CHECK_ERR(strides.size() == src_shape.size(), Status::INVALID_ARGUMENT);

  TensorInfo view_info = src.info_.Clone();
  view_info.impl()->GetShape() = shape;
  view_info.impl()->GetStride() = strides;
  view_info.impl()->UpdateContiguous();
  const std::optional<int64_t> offset = DotProduct(roi_start, strides);
  VORN_CHECK_OK(CheckOffset(offset));
  VORN_LOG_TAG(kInfo, SelectROI) << "offset: " << *offset;
  return MakeView(view_info, *offset, src, dst);
}

Status Tensor::TensorImpl::SelectBatch(const std::vector<int64_t>& batch, const TensorImpl& src,
                                       TensorImpl& dst) {
  VORN_CHECK_ERR(src.info_.impl(), Status::INVALID_ARGUMENT);
  const TensorInfoImpl& src_info = *src.info_.impl();
  VORN_CHECK_ERR(batch.size() > 0, Status::INVALID_ARGUMENT);
  const std::vector<int64_t>& src_shape = src_info.GetShape();
  VORN_CHECK_ERR(!src_shape.empty(), Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(!AnyNegative(batch), Status::INVALID_ARGUMENT);
  VORN_CHECK_OK(CheckHoldsElements(src));

  TensorInfo dst_info = src.info_.Clone();
  int64_t offset = 0;
  if (src_info.IsFormatND()) {
    VORN_CHECK_OK(BatchOfNd(batch, src_shape, src_info, *dst_info.impl(), offset));
  } else {
    VORN_CHECK_ERR(IsYuv4xxsp(src.info_.Format()) && batch.size() < src_shape.size() + 3,
                   Status::INVALID_ARGUMENT);
    VORN_CHECK_OK(BatchOfYUV(batch, src_shape, src_info, dst_info, offset));
  }
  return MakeView(dst_info, offset, src, dst);
}

}  // namespace vorn
