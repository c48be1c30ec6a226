/*
 * Builds, checks, splits and merges descriptions of semi-planar YUV images. An image has shape
 * [batch..., 3, h, w] and a single stride list holding the Y strides, then the UV strides, then
 * the byte offset of the UV plane. Creation derives that list from shape and format, merging joins
 * it from two planes, and splitting cuts it apart again. Merging and splitting both rely on
 * VerifyYUVTensorInfo, which ties the list's length, offset and size to the shape.
 */
#include <algorithm>
#include <limits>

#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_tensor_info_impl.h"
#include "vorn_tensor_info_utils.h"
#include "vorn_utils.h"
#include "vorn_yuv.h"

namespace vorn {

using TensorInfoImpl = TensorInfo::TensorInfoImpl;

namespace {

constexpr uint64_t kUVOffsetAlign = 64;

// An overflowed result becomes INT64_MAX, so an oversized image cannot pass for a small one.
int64_t Saturate(std::optional<int64_t> value) {
  return value ? *value : std::numeric_limits<int64_t>::max();
}

std::vector<int64_t> Concat(std::vector<int64_t> head, const std::vector<int64_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The shape of y with the plane count 3 before its last two dimensions.
std::vector<int64_t> MergedShape(const std::vector<int64_t>& y_shape) {
  std::vector<int64_t> shape = y_shape;
  // The min keeps the insertion point inside a shape of fewer than two dimensions. {2, 4, 4}
  // becomes {2, 3, 4, 4}.
  shape.insert(shape.end() - std::min<size_t>(shape.size(), 2), 3);
  return shape;
}

void SetPlaneInfo(TensorInfoImpl& plane, std::vector<int64_t> strides, std::vector<int64_t> shape) {
  plane.GetDataType() = UINT8;
  plane.GetFormat() = DataFmt::ND;
  plane.GetStride() = std::move(strides);
  plane.GetShape() = std::move(shape);
  plane.GetSpanSize() = 0;
  plane.GetQuantInfo().reset();
  plane.GetStatus() = Status::OK;
  // Runs last, once the plane's own strides and shape have replaced the old ones.
  plane.UpdateContiguous();
}

// Writes `value` into the description behind `info`, which every copy of
// `info` then sees.
void Assign(TensorInfo& info, const TensorInfoImpl& value) {
  if (info.impl()) {
    *info.impl() = value;
  } else {
    info.impl() = std::make_shared<TensorInfoImpl>(value);
  }
}

}  // namespace

// Takes w before h but stores h before w. An unsupported format leaves info untouched; a side or
// batch count that is not positive, or a size that does not fit, is also recorded in info.status_.
Status TensorInfoImpl::InitYUVInfo(TensorInfoImpl& info, int64_t w, int64_t h, DataFmt yuv_format,
                                   const std::vector<int64_t>& batch) {
  VORN_CHECK_ERR(IsYuv4xxsp(yuv_format), Status::INVALID_ARGUMENT);
  info.shape_ = Concat(batch, {3, h, w});
  if (!utils::IsAllPositive(info.shape_)) {
    info.status_ = Status::INVALID_ARGUMENT;
    return info.status_;
  }
  info.dtype_ = UINT8;
  info.format_ = yuv_format;
  info.span_size_ = 0;
  // Needs shape_ and format_ already set, since the chroma sides are computed from both.
  info.stride_ = info.GetYUVFormularStrides();
  info.contiguous_ = true;
  info.status_ = info.CheckSizes();
  if (info.status_ != Status::OK) {
    VORN_LOG_TAG(kError, VORN) << "CreateYUVInfo: the size of shape " << DimsToString(info.shape_)
                               << " does not fit in 64 bits";
  }
  return info.status_;
}

// On failure info is still returned, carrying the status InitYUVInfo stored when the dimensions or
// the size were at fault.
TensorInfo TensorInfo::CreateYUVInfo(int64_t n, int64_t w, int64_t h, DataFmt yuv_format) {
  TensorInfo info;
  VORN_CHECK_ERR(
      TensorInfo::TensorInfoImpl::InitYUVInfo(*info.pimpl_, w, h, yuv_format, {n}) == Status::OK,
      info);
  return info;
}

TensorInfo TensorInfo::CreateYUVInfo(int64_t w, int64_t h, DataFmt yuv_format) {
  TensorInfo info;
  VORN_CHECK_ERR(
      TensorInfo::TensorInfoImpl::InitYUVInfo(*info.pimpl_, w, h, yuv_format) == Status::OK, info);
  return info;
}

// Drops the plane count along with h and w, then leaves only what the Y plane needs.
std::vector<int64_t> TensorInfoImpl::GetYShape() const {
  std::vector<int64_t> shape = shape_;
  if (shape.size() >= YUV_MIN_RANK) {
    shape.erase(shape.end() - YUV_MIN_RANK);
  }
  return shape;
}

// A 4x4 YUV420SP batch {2, 3, 4, 4} gives {2, 2, 2, 2}; the last 2 is the interleaved U and V
// pair.
std::vector<int64_t> TensorInfoImpl::GetUVShape() const {
  if (shape_.size() < YUV_MIN_RANK) {
    return {};
  }
  std::vector<int64_t> shape(shape_.begin(), shape_.end() - YUV_MIN_RANK);
  const int64_t h = shape_[shape_.size() - 2];
  const int64_t w = shape_.back();
  shape.insert(shape.end(), {GetUVHFromImgH(format_, h), GetUVWFromImgW(format_, w), 2});
  return shape;
}

// Covers one image, whatever the batch dimensions are.
int64_t TensorInfoImpl::GetYImgSize() const {
  if (shape_.size() < YUV_MIN_RANK) {
    return 0;
  }
  return Saturate(utils::CheckedMul(shape_[shape_.size() - 2], shape_.back()));
}

// The last stride entry is a byte offset, not a stride.
int64_t TensorInfoImpl::GetUVOffset() const { return HasYUVStrideLayout() ? stride_.back() : 0; }

// The Y plane has every dimension but the plane count. The cast comes before the subtraction, so
// an empty shape gives -1 instead of wrapping.
int64_t TensorInfoImpl::GetYStrideLen() const { return static_cast<int64_t>(shape_.size()) - 1; }

// For rank r there are r - 1 Y strides, r UV strides and one offset, 2r in all.
bool TensorInfoImpl::HasYUVStrideLayout() const {
  return shape_.size() >= YUV_MIN_RANK && stride_.size() == 2 * shape_.size();
}

// For two 4x4 YUV420SP images, Y takes 16 bytes and UV 8, so an image takes 24. The result is {24,
// 4, 1} for Y, {24, 4, 2, 1} for UV and offset 16: the second image has its Y at 24 and its UV at
// 16 + 24 = 40.
std::vector<int64_t> TensorInfoImpl::GetYUVFormularStrides() const {
  if (shape_.size() < YUV_MIN_RANK) {
    return {};
  }
  const std::vector<int64_t> uv_shape = GetUVShape();
  const int64_t uv_h = uv_shape[uv_shape.size() - 3];
  const int64_t uv_w = uv_shape[uv_shape.size() - 2];
  const int64_t uv_row = Saturate(utils::CheckedMul(uv_w, 2));
  const int64_t y_bytes = GetYImgSize();
  const int64_t uv_bytes = Saturate(utils::CheckedMul(uv_h, uv_row));
  // One step of the innermost batch dimension is a whole image in both
  // planes, so that the images of a batch never overlap, odd sides included.
  const int64_t image_bytes = Saturate(utils::CheckedAdd(y_bytes, uv_bytes));
  std::vector<int64_t> batch_strides;
  // A negative size would turn into a huge unsigned element size, hence the clamp to 0.
  utils::CheckedContiguousStrides(std::vector<int64_t>(shape_.begin(), shape_.end() - YUV_MIN_RANK),
                                  static_cast<uint64_t>(std::max<int64_t>(image_bytes, 0)),
                                  batch_strides);
  std::vector<int64_t> strides = Concat(batch_strides, {shape_.back(), 1});
  strides = Concat(strides, batch_strides);
  strides.insert(strides.end(), {uv_row, 2, 1, y_bytes});
  return strides;
}

// Measures up to the end of the UV plane, as offset plus UV span; the Y strides do not enter the
// result. The offset entry is left out of the UV strides.
uint64_t TensorInfoImpl::GetYUVSize() const {
  if (!HasYUVStrideLayout()) {
    return 0;
  }
  const size_t y_len = shape_.size() - 1;
  const std::vector<int64_t> uv_strides(stride_.begin() + y_len, stride_.end() - 1);
  const std::optional<uint64_t> uv_span = utils::StridedSpanSize(GetUVShape(), uv_strides, 1);
  const int64_t offset = GetUVOffset();
  uint64_t size = 0;
  if (!uv_span || offset < 0 ||
      __builtin_add_overflow(static_cast<uint64_t>(offset), *uv_span, &size) ||
      size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return kInvalidSize;
  }
  return size;
}

// Zero strides pass, while zero extents do not.
bool TensorInfoImpl::HasPositiveYUVLayout() const {
  return utils::IsAllPositive(shape_) &&
         std::none_of(stride_.begin(), stride_.end(), [](int64_t s) { return s < 0; });
}

bool TensorInfoImpl::VerifyYUVTensorInfo() const {
  VORN_CHECK_ERR(dtype_ == UINT8, false, "invalid dtype");
  VORN_CHECK_ERR(shape_.size() * 2 == stride_.size(), false,
                 "inconsistent shape & stride for yuv tensor info");
  VORN_CHECK_ERR(isYUV(), false, "unsupported yuv format");
  VORN_CHECK_ERR(GetYStrideLen() >= YUV_MIN_RANK - 1, false, "min rank for yuv tensor is 3");
  // Compares with a single image's Y bytes because later images of a packed batch place their Y
  // plane beyond the offset.
  VORN_CHECK_ERR(GetUVOffset() >= GetYImgSize(), false, "invalid uv offset");
  VORN_CHECK_ERR(HasPositiveYUVLayout(), false,
                 "yuv sides must be positive and strides must not be negative");
  VORN_CHECK_ERR(GetSize() != kInvalidSize, false, "yuv size must fit in 64 bits");
  VORN_CHECK_ERR(GetMemSize() != kInvalidSize, false, "yuv span size should always >= 0");
  return true;
}

// The UV shape must have one dimension more than Y, for the U and V pair. The result is built in a
// local, so info may share its description with either input.
Status TensorInfoImpl::MergeYUV(const TensorInfo& y_ti, const TensorInfo& uv_ti, TensorInfo& info) {
  VORN_LOG_TAG(kInfo, VORN) << "MergeYUV from:";
  VORN_LOG_TAG(kInfo, VORN) << "[y]: " << y_ti;
  VORN_LOG_TAG(kInfo, VORN) << "[uv]: " << uv_ti;
  VORN_CHECK_ERR(y_ti.impl() && uv_ti.impl(), Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(y_ti.Shape().size() + 1 == uv_ti.Shape().size(), Status::INVALID_ARGUMENT);

  const TensorInfoImpl& y = *y_ti.impl();
  const TensorInfoImpl& uv = *uv_ti.impl();
  TensorInfoImpl merged;
  merged.dtype_ = UINT8;
  merged.format_ = InferYUVFormat(y_ti, uv_ti);
  merged.shape_ = MergedShape(y.shape_);
  std::vector<int64_t> y_strides;
  std::vector<int64_t> uv_strides;
  y.GetFormularStrides(y_strides);
  uv.GetFormularStrides(uv_strides);
  // The UV plane starts at the next multiple of 64: a Y plane of 100 bytes puts it at 128. A
  // merged image can therefore have a gap that GetYUVFormularStrides would not leave.
  const std::optional<uint64_t> offset = utils::CheckedRoundUp(y.GetMemSize(), kUVOffsetAlign);
  const bool offset_fits =
      offset && *offset <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  merged.stride_ = Concat(y_strides, uv_strides);
  // With INT64_MAX as offset, adding any non-empty UV span exceeds the limit in GetYUVSize, so the
  // size comes out as kInvalidSize.
  merged.stride_.push_back(offset_fits ? static_cast<int64_t>(*offset)
                                       : std::numeric_limits<int64_t>::max());
  merged.span_size_ = uv.span_size_;
  merged.status_ = Status::OK;
  merged.UpdateContiguous();
  Assign(info, merged);

  const std::shared_ptr<TensorInfoImpl>& impl = info.impl();
  // info is already written at this point, so after INVALID_ARGUMENT it holds the rejected merge.
  VORN_CHECK_ERR(impl->VerifyYUVTensorInfo(), Status::INVALID_ARGUMENT);
  VORN_LOG_TAG(kInfo, VORN) << "to [yuv]: " << info;
  return Status::OK;
}

// Unlike the overload with an output argument, a failed merge gives a fresh TensorInfo.
TensorInfo TensorInfo::MergeYUV(const TensorInfo& y, const TensorInfo& uv) {
  TensorInfo info;
  VORN_CHECK_ERR(TensorInfo::TensorInfoImpl::MergeYUV(y, uv, info) == Status::OK, TensorInfo());
  return info;
}

Status TensorInfo::MergeYUV(const TensorInfo& y, const TensorInfo& uv, TensorInfo& info) {
  return TensorInfoImpl::MergeYUV(y, uv, info);
}

Status TensorInfoImpl::SplitYUV(TensorInfo& y_ti, TensorInfo& uv_ti) const {
  if (!VerifyYUVTensorInfo()) {
    return Status::INVALID_ARGUMENT;
  }
  VORN_LOG_TAG(kInfo, VORN) << "SplitYUV from:";
  VORN_LOG_TAG(kInfo, VORN) << "[yuv]: " << ToStr();
  const auto y_len = static_cast<std::ptrdiff_t>(GetYStrideLen());
  TensorInfoImpl y_plane;
  TensorInfoImpl uv_plane;
  // Strides {24, 4, 1, 24, 4, 2, 1, 16} split into the first three for Y and the next four for UV.
  // The final 16 goes to neither plane, so a caller placing the UV plane in memory reads
  // GetUVOffset from the whole image.
  SetPlaneInfo(y_plane, std::vector<int64_t>(stride_.begin(), stride_.begin() + y_len),
               GetYShape());
  SetPlaneInfo(uv_plane, std::vector<int64_t>(stride_.begin() + y_len, stride_.end() - 1),
               GetUVShape());
  // Both planes are built before either output is written: an output may
  // share this description.
  Assign(y_ti, y_plane);
  Assign(uv_ti, uv_plane);
  VORN_LOG_TAG(kInfo, VORN) << "to:";
  VORN_LOG_TAG(kInfo, VORN) << "[y]: " << y_ti;
  VORN_LOG_TAG(kInfo, VORN) << "[uv]: " << uv_ti;
  return Status::OK;
}

TensorInfo TensorInfoImpl::ToYUVContiguous() const {
  if (!VerifyYUVTensorInfo()) {
    VORN_LOG_TAG(kInfo, VORN) << "ToYUVContiguous error, return empty TensorInfo";
    return TensorInfo();
  }
  VORN_LOG_TAG(kInfo, VORN) << "Convert to contiguous yuv TensorInfo:";
  VORN_LOG_TAG(kInfo, VORN) << "[from]: " << ToStr();
  // Works on a copy, so this description and its other holders keep their strides. The new ones
  // come from shape and format alone, which also removes any gap before the UV plane.
  auto* impl = new TensorInfoImpl(*this);
  impl->stride_ = GetYUVFormularStrides();
  impl->span_size_ = 0;
  impl->contiguous_ = true;
  TensorInfo result(impl);
  VORN_LOG_TAG(kInfo, VORN) << "[to]: " << result;
  return result;
}

}  // namespace vorn
