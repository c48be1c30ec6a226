// Type conversion of tensors: the choice between the element-wise cast and
// block-wise quantisation or dequantisation, and the checks around them.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vorn/vorn_tensor.h"
#include "vorn_check.h"
#include "vorn_convert.h"
#include "vorn_tensor_impl.h"
#include "vorn_tensor_info_impl.h"
#include "vorn_tensor_info_utils.h"

namespace vorn {
namespace {

// The byte strides a conversion walks: the description's own, or the C-order
// strides of `shape` when the description keeps fewer.
I64_VEC WalkStrides(const TensorInfo& info, const I64_VEC& shape) {
  I64_VEC strides;
  info.impl()->GetFormularStrides(strides);
  if (strides.size() < shape.size()) {
    utils::CheckedContiguousStrides(shape, info.DataTypeSize(), strides);
  }
  return strides;
}

// The bytes of a tensor's buffer that a conversion reads or writes: none
// without elements, else up to the end of the last element, whether reached
// densely or through the strides. Absent when that cannot be represented.
std::optional<uint64_t> ReachedBytes(const I64_VEC& shape, const I64_VEC& strides,
                                     uint64_t element_size) {
  const std::optional<uint64_t> count = utils::CheckedContiguousSize(shape, 1);
  if (!count || *count == 0) {
    return count;
  }
  const std::optional<uint64_t> dense = utils::CheckedContiguousSize(shape, element_size);
  const I64_VEC walked(strides.begin(), strides.begin() + static_cast<ptrdiff_t>(shape.size()));
  const std::optional<uint64_t> strided = utils::StridedSpanSize(shape, walked, element_size);
  if (!dense || !strided) {
    return std::nullopt;
  }
  return std::max(*dense, *strided);
}

// Quantises or dequantises; the source's parameters when it carries them.
Status ConvertBlocks(const QuantInfo& quant, bool dequantise, DataType src_dtype,
                     DataType dst_dtype, const void* src_data, void* dst_data, const I64_VEC& shape,
                     const I64_VEC& src_strides, const I64_VEC& dst_strides) {
  bool ret = false;
  if (dequantise) {
    VORN_LOG_TAG(kDebug, VORN) << "Dequant to " << dst_dtype;
    ret = BlockScaleAdd<Dequant>(src_dtype, dst_dtype, src_data, dst_data, shape, src_strides,
                                 dst_strides, quant.block_shape, quant.scales, quant.zero_points);
  } else {
    ret = BlockScaleAdd<Quant>(src_dtype, dst_dtype, src_data, dst_data, shape, src_strides,
                               dst_strides, quant.block_shape, quant.scales, quant.zero_points);
  }
  VORN_CHECK_ERR(ret, Status::INVALID_ARGUMENT);
  return Status::OK;
}

// The element-wise cast over the bytes of the shape's elements: a source
// buffer may be larger than its tensor (a span, or a tensor over part of a
// buffer), and nothing beyond the tensor may reach the destination.
Status CastElements(DataType src_dtype, DataType dst_dtype, const void* src_data, void* dst_data,
                    uint64_t element_bytes) {
  // Stands in for the source buffer in the check, which keeps its usual text.
  const struct {
    uint64_t bytes;
    uint64_t Size() const { return bytes; }
  } buffer_{element_bytes};
  VORN_CHECK_ERR(CastWithType(src_dtype, dst_dtype, src_data, dst_data, buffer_.Size()),
                 Status::UNSUPPORTED);
  return Status::OK;
}

}  // namespace

Status Tensor::TensorImpl::CastTo(const std::shared_ptr<TensorImpl>& tensor) const {
  VORN_CHECK_ERR(tensor, Status::UNINITIALIZED);
  VORN_CHECK_ERR(GetInfo().IsContiguous() && tensor->GetInfo().IsContiguous(), Status::UNSUPPORTED);
  VORN_CHECK_ERR(tensor->GetInfo().Format() == DataFmt::ND, Status::UNSUPPORTED);
  const TensorInfo& src_info = GetInfo();
  const TensorInfo& dst_info = tensor->GetInfo();
  VORN_LOG_TAG(kInfo, VORN) << "Cast from: " << src_info << " to " << dst_info;
  if (buffer_.Device() != Device::CPU || tensor->GetBuffer().Device() != Device::CPU) {
    VORN_LOG_TAG(kError, VORN) << "Cast error: device not supported: " << buffer_.Device() << " to "
                               << tensor->GetBuffer().Device();
    return Status::UNSUPPORTED;
  }
  if (!IsSameShape(src_info.Shape(), dst_info.Shape()) || src_info.Format() != dst_info.Format()) {
    VORN_LOG_TAG(kError, VORN) << "Cast error: shape or format not match: ("
                               << DimsToString(src_info.Shape()) << "," << src_info.Format()
                               << ") vs (" << DimsToString(dst_info.Shape()) << ","
                               << dst_info.Format() << ")";
    return Status::INVALID_ARGUMENT;
  }
  I64_VEC shape = src_info.Shape();
  if (shape.empty()) {
    shape = {1};
  }
  const I64_VEC src_strides = WalkStrides(src_info, shape);
  const I64_VEC dst_strides = WalkStrides(dst_info, shape);

  // Neither side is trusted to be as large as its description: the count
  // comes from the shape, and both buffers must hold what it reaches.
  const std::optional<uint64_t> src_bytes =
      ReachedBytes(shape, src_strides, src_info.DataTypeSize());
  const std::optional<uint64_t> dst_bytes =
      ReachedBytes(shape, dst_strides, dst_info.DataTypeSize());
  VORN_CHECK_ERR(src_bytes && *src_bytes <= buffer_.Size(), Status::OUT_OF_RANGE,
                 "source buffer of", buffer_.Size(), "bytes for", DimsToString(shape));
  VORN_CHECK_ERR(dst_bytes && *dst_bytes <= tensor->GetBuffer().Size(), Status::OUT_OF_RANGE,
                 "destination buffer of", tensor->GetBuffer().Size(), "bytes for",
                 DimsToString(shape));

  const DataType src_dtype = src_info.DataType();
  const DataType dst_dtype = dst_info.DataType();
  const void* src_data = buffer_.Data();
  void* dst_data = tensor->GetBuffer().Data();
  const std::shared_ptr<QuantInfo> src_quant = src_info.GetQuantInfo();
  const std::shared_ptr<QuantInfo> dst_quant = dst_info.GetQuantInfo();
  if (src_quant && dst_quant) {
    VORN_LOG_TAG(kError, VORN)
        << "Current version not support quant to quant as it need extend memory"
        << "using src.AsType(FLOAT32, true).CastTo(dst) instead!";
    return Status::UNSUPPORTED;
  }
  if (src_quant || dst_quant) {
    return ConvertBlocks(src_quant ? *src_quant : *dst_quant, src_quant != nullptr, src_dtype,
                         dst_dtype, src_data, dst_data, shape, src_strides, dst_strides);
  }
  return CastElements(src_dtype, dst_dtype, src_data, dst_data, *src_bytes);
}

Status Tensor::CastTo(Tensor& dst) const {
  VORN_CHECK_ERR(pimpl_, Status::UNINITIALIZED);
  return pimpl_->CastTo(dst.impl());
}

Tensor Tensor::AsType(DataType dtype, bool convert) const {
  VORN_CHECK_ERR(pimpl_, Tensor());
  VORN_CHECK_ERR(Info().Format() == vorn::DataFmt::ND, Tensor());
  Tensor tensor = CreateHostTensor(Info().AsType(dtype), 0, nullptr);
  VORN_CHECK_ERR(tensor.GetInitStatus() == Status::OK, Tensor(), "no host tensor of type", dtype);
  if (convert) {
    VORN_CHECK_ERR(ToHost(true).CastTo(tensor) == Status::OK, Tensor());
  }
  return tensor;
}

}  // namespace vorn
