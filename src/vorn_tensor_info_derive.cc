#include "vorn_log.h"
#include "vorn_tensor_info_impl.h"
#include "vorn_tensor_info_utils.h"

namespace vorn {

using TensorInfoImpl = TensorInfo::TensorInfoImpl;

namespace {

TensorInfo RefusedInfo(Status status) {
  TensorInfo info;
  info.impl()->GetStatus() = status;
  return info;
}

// Gives `impl` C-order strides for its type. A derivation keeps its source's
// status unless the new layout no longer has an exact size.
void SetCOrderStrides(TensorInfoImpl& impl) {
  const bool strides_fit =
      utils::CheckedContiguousStrides(impl.GetShape(), impl.GetElementSize(), impl.GetStride());
  impl.GetContiguous() = true;
  if (impl.GetStatus() == Status::OK && (!strides_fit || impl.CheckSizes() != Status::OK)) {
    impl.GetStatus() = Status::INVALID_ARGUMENT;
  }
}

bool IsFloatType(DataType dtype) { return dtype == FLOAT16 || dtype == FLOAT32; }

}  // namespace

TensorInfo TensorInfoImpl::AsType(::vorn::DataType dtype) const {
  if (IsUnknownDataType(dtype)) {
    return RefusedInfo(Status::INVALID_ARGUMENT);
  }
  if (isYUV() && dtype != UINT8) {
    VORN_LOG_TAG(kError, VORN) << "AsType error: YUV format only supports UINT8, cannot convert to "
                               << dtype;
    return RefusedInfo(Status::UNSUPPORTED);
  }
  VORN_LOG_TAG(kDebug, VORN) << "TensorInfo AsType: " << dtype;
  auto* impl = new TensorInfoImpl(*this);
  impl->dtype_ = dtype;
  if (isYUV()) {
    // A YUV layout is already in bytes; C-order strides would destroy it.
    impl->UpdateContiguous();
    return TensorInfo(impl);
  }
  SetCOrderStrides(*impl);
  if (IsFloatType(dtype)) {
    impl->quant_info_.reset();
  }
  return TensorInfo(impl);
}

TensorInfo TensorInfoImpl::AsFormular() const {
  auto* impl = new TensorInfoImpl(*this);
  if (impl->shape_.empty()) {
    impl->shape_ = {1};
  }
  if (impl->stride_.empty()) {
    if (impl->isYUV()) {
      impl->stride_ = impl->GetYUVFormularStrides();
    } else {
      SetCOrderStrides(*impl);
    }
  }
  impl->UpdateContiguous();
  return TensorInfo(impl);
}

TensorInfo TensorInfoImpl::AsContiguous() const {
  if (isYUV()) {
    return ToYUVContiguous();
  }
  auto* impl = new TensorInfoImpl(*this);
  impl->span_size_ = 0;
  SetCOrderStrides(*impl);
  return TensorInfo(impl);
}

}  // namespace vorn
