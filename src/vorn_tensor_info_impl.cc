#include "vorn_tensor_info_impl.h"

#include <algorithm>

#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_tensor_info_utils.h"

namespace vorn {

using TensorInfoImpl = TensorInfo::TensorInfoImpl;

namespace {

bool AnyNegative(const std::vector<int64_t>& values) {
  return std::any_of(values.begin(), values.end(), [](int64_t v) { return v < 0; });
}

// Refuses what would make a later size or allocation meaningless; the
// description keeps its fields either way.
Status CheckNdInput(const TensorInfoImpl& info, bool strides_fit) {
  if (IsUnknownDataType(info.GetDataType())) {
    VORN_LOG_TAG(kError, VORN) << "CreateNDInfo: unknown data type " << info.GetDataType();
    return Status::INVALID_ARGUMENT;
  }
  if (AnyNegative(info.GetShape())) {
    VORN_LOG_TAG(kError, VORN) << "CreateNDInfo: negative dimension in shape "
                               << DimsToString(info.GetShape());
    return Status::INVALID_ARGUMENT;
  }
  if (AnyNegative(info.GetStride())) {
    VORN_LOG_TAG(kError, VORN) << "CreateNDInfo: negative stride in "
                               << DimsToString(info.GetStride());
    return Status::INVALID_ARGUMENT;
  }
  if (!strides_fit || info.CheckSizes() != Status::OK) {
    VORN_LOG_TAG(kError, VORN) << "CreateNDInfo: the size of shape "
                               << DimsToString(info.GetShape()) << " with strides "
                               << DimsToString(info.GetStride()) << " and span "
                               << info.GetSpanSize() << " does not fit in 64 bits";
    return Status::INVALID_ARGUMENT;
  }
  return Status::OK;
}

}  // namespace

Status TensorInfoImpl::InitNdInfo(TensorInfoImpl& info, const std::vector<int64_t>& shape,
                                  ::vorn::DataType dtype, const std::vector<int64_t>& stride,
                                  size_t span_size) {
  info.shape_ = shape;
  info.dtype_ = dtype;
  info.stride_ = stride;
  info.format_ = DataFmt::ND;
  bool strides_fit = true;
  if (info.stride_.empty()) {
    strides_fit = utils::CheckedContiguousStrides(info.shape_, info.GetElementSize(), info.stride_);
    info.contiguous_ = true;
  } else {
    info.UpdateContiguous();
  }
  info.span_size_ = span_size;
  info.status_ = CheckNdInput(info, strides_fit);
  return info.status_;
}

uint64_t TensorInfoImpl::GetElementSize() const { return ::vorn::DataTypeSize(dtype_); }

uint64_t TensorInfoImpl::GetSize() const {
  if (shape_.empty()) {
    return GetElementSize();
  }
  if (stride_.empty()) {
    return GetContiguousSize();
  }
  return isYUV() ? GetYUVSize() : GetStridedSize();
}

uint64_t TensorInfoImpl::GetContiguousSize() const {
  VORN_CHECK_ERR(!isYUV() && "yuv stride must be valid and cannot be null", uint64_t{0});
  const std::optional<uint64_t> size = utils::CheckedContiguousSize(shape_, GetElementSize());
  return size ? *size : kInvalidSize;
}

uint64_t TensorInfoImpl::GetStridedSize() const {
  const std::optional<uint64_t> size = utils::StridedSpanSize(shape_, stride_, GetElementSize());
  return size ? *size : kInvalidSize;
}

uint64_t TensorInfoImpl::GetMemSize() const {
  const uint64_t size = GetSize();
  uint64_t mem_size = 0;
  if (size == kInvalidSize || __builtin_add_overflow(size, span_size_, &mem_size)) {
    return kInvalidSize;
  }
  return mem_size;
}

Status TensorInfoImpl::CheckSizes() const {
  return GetMemSize() == kInvalidSize ? Status::INVALID_ARGUMENT : Status::OK;
}

std::vector<int64_t> TensorInfoImpl::GetCOrderStrides() const {
  std::vector<int64_t> strides;
  utils::CheckedContiguousStrides(shape_, GetElementSize(), strides);
  return strides;
}

void TensorInfoImpl::UpdateContiguous() {
  if (stride_.empty()) {
    contiguous_ = true;
  } else if (isYUV()) {
    contiguous_ = stride_ == GetYUVFormularStrides();
  } else {
    std::vector<int64_t> c_order;
    contiguous_ =
        utils::CheckedContiguousStrides(shape_, GetElementSize(), c_order) && stride_ == c_order;
  }
}

Status TensorInfoImpl::GetFormularStrides(std::vector<int64_t>& out) const {
  out = stride_.empty() ? GetCOrderStrides() : stride_;
  return Status::OK;
}

bool TensorInfoImpl::IsCOrder() const {
  return std::adjacent_find(stride_.begin(), stride_.end(), [](int64_t outer, int64_t inner) {
           return outer < inner;
         }) == stride_.end();
}

bool TensorInfoImpl::IsMatch(const TensorInfoImpl& other) const {
  if (shape_ == other.shape_ && dtype_ == other.dtype_ && format_ == other.format_) {
    return true;
  }
  VORN_LOG_TAG(kDebug, VORN) << "shape:" << DimsToString(shape_) << ", dtype:" << dtype_
                             << ", format:" << format_;
  VORN_LOG_TAG(kDebug, VORN) << "other.shape:" << DimsToString(other.shape_)
                             << ", other.dtype:" << other.dtype_
                             << ", other.format:" << other.format_;
  return false;
}

bool TensorInfoImpl::IsMatchWithOrder(const TensorInfoImpl& other) const {
  return shape_ == other.shape_ && dtype_ == other.dtype_ && format_ == other.format_ &&
         stride_ == other.stride_;
}

bool TensorInfoImpl::operator==(const TensorInfoImpl& other) const {
  if (format_ != other.format_ || GetSize() != other.GetSize() ||
      !IsSameShape(shape_, other.shape_) || dtype_ != other.dtype_) {
    return false;
  }
  return contiguous_ ? other.contiguous_ : IsSameStride(stride_, other.stride_);
}

bool TensorInfoImpl::isYUV() const { return static_cast<uint32_t>(format_) <= 2U; }

}  // namespace vorn
