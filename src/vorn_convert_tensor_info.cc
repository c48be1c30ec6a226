/*
 * Translates a serialized tensor description into a runtime one and works out how far its layout
 * reaches beyond its size. ConvertTensorInfo writes into dst in a fixed order: format and data
 * type, shape and strides, size, then span, with later steps reading what earlier ones stored. The
 * stride and span helpers report overflow as an empty optional, which the caller turns into a
 * refusal that also marks dst invalid.
 */
#include <algorithm>
#include <limits>
#include <optional>

#include "vorn_backend.h"
#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_model_generated.h"
#include "vorn_tensor_info_impl.h"
#include "vorn_tensor_info_utils.h"
#include "vorn_types_convert.h"
#include "vorn_utils.h"

namespace vorn {
namespace binary {

namespace {

constexpr int64_t kRowAlign = 64;

using Vec = flatbuffers::Vector<int64_t>;

// An absent vector becomes an empty one, so a missing shape is treated as rank 0.
std::vector<int64_t> ToVector(const Vec* values) {
  return values ? std::vector<int64_t>(values->begin(), values->end()) : std::vector<int64_t>();
}

// Row-major strides of the shape with its last dimension padded to a
// multiple of 64 elements; the shape itself keeps its real last dimension.
std::optional<std::vector<int64_t>> PaddedRowStrides(std::vector<int64_t> shape,
                                                     uint64_t element_size) {
  std::vector<int64_t> strides;
  if (!shape.empty()) {
    const std::optional<int64_t> padded = utils::CheckedAdd(shape.back(), kRowAlign - 1);
    if (!padded) {
      return std::nullopt;
    }
    // The shape was taken by value, so the padding stays local. For {3, 100}, 163 / 64 * 64 gives
    // 128, and rows start 128 elements apart.
    shape.back() = *padded / kRowAlign * kRowAlign;
  }
  if (!utils::CheckedContiguousStrides(shape, element_size, strides)) {
    return std::nullopt;
  }
  return strides;
}

// The largest extent rounded up to its block extent, times the stride.
std::optional<int64_t> MaxBlockSpan(const std::vector<int64_t>& shape,
                                    const std::vector<int64_t>& strides,
                                    const std::vector<int64_t>& block_layout) {
  int64_t largest = 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    const int64_t block = block_layout[i];
    // With block 4, extent 5 gives 8 - 0 = 8 and extent 8 gives 11 - 3 = 8. The caller must ensure
    // positive blocks, since the remainder below divides by them, and a stride for each dimension.
    const std::optional<int64_t> end = utils::CheckedAdd(shape[i], block - 1);
    if (!end) {
      return std::nullopt;
    }
    const std::optional<int64_t> span = utils::CheckedMul(*end - *end % block, strides[i]);
    if (!span) {
      return std::nullopt;
    }
    largest = std::max(largest, *span);
  }
  return largest;
}

bool NoneNegative(const std::vector<int64_t>& values) {
  return std::none_of(values.begin(), values.end(), [](int64_t v) { return v < 0; });
}

// Marks a description that a safety check refused, so that it never says OK.
Status Refuse(vorn::TensorInfo::TensorInfoImpl& info) {
  info.GetStatus() = Status::INVALID_ARGUMENT;
  return Status::INVALID_ARGUMENT;
}

}  // namespace

Status DeviceBase::ConvertTensorInfo(const binary::TensorInfo& src, vorn::TensorInfo& dst) {
  if (!dst.impl()) {
    dst = vorn::TensorInfo();
  }
  const std::shared_ptr<vorn::TensorInfo::TensorInfoImpl>& dst_impl = dst.impl();
  VORN_CHECK_ERR(DataFormatConvert(src.format(), dst_impl->GetFormat()), Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(src.dtype() != nullptr, Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(DataTypeConvert(*src.dtype(), dst_impl->GetDataType()), Status::INVALID_ARGUMENT);

  // These refer into dst itself, so a conversion refused further down leaves it partly filled; the
  // status set by Refuse tells readers so.
  std::vector<int64_t>& shape = dst_impl->GetShape();
  std::vector<int64_t>& stride = dst_impl->GetStride();
  shape = ToVector(src.shape());
  VORN_LOG_TAG(kInfo, VORN) << "ConvertTensorInfo: src.shape()->size()="
                            << (src.shape() ? src.shape()->size()
                                            : std::numeric_limits<uint32_t>::max())
                            << ", dst shape.size()=" << shape.size();
  stride = ToVector(src.stride());
  if (shape.empty()) {
    stride.clear();
    VORN_LOG_TAG(kInfo, VORN)
        << "ConvertTensorInfo: Rank0 scalar detected (empty shape), cleared stride.";
  }
  VORN_CHECK_ERR(NoneNegative(stride), Refuse(*dst_impl), "negative stride in",
                 VectorToString(stride));

  const uint64_t element_size = dst_impl->GetElementSize();
  // Given strides are kept and only their contiguity is updated; without them an ND tensor gets
  // padded rows, and another format keeps an empty stride vector.
  if (src.stride() != nullptr) {
    dst_impl->UpdateContiguous();
  } else if (dst_impl->IsFormatND()) {
    const std::optional<std::vector<int64_t>> padded = PaddedRowStrides(shape, element_size);
    VORN_CHECK_ERR(padded.has_value(), Refuse(*dst_impl), "strides of shape", VectorToString(shape),
                   "overflow");
    stride = *padded;
    dst_impl->GetContiguous() = true;
  }

  const uint64_t size = dst_impl->GetSize();
  // Overflow arrives as a sentinel value, which must not enter the span subtraction below as a
  // real size.
  VORN_CHECK_ERR(size != vorn::TensorInfo::TensorInfoImpl::kInvalidSize, Refuse(*dst_impl),
                 "the size of shape", VectorToString(shape), "with strides", VectorToString(stride),
                 "overflows");
  std::optional<int64_t> max_span;
  // Rank 0 takes this branch even with a block layout, because src.shape() may be null then and
  // the other branch dereferences it.
  if (src.block_layout() == nullptr || shape.empty()) {
    if (src.block_layout() != nullptr) {
      VORN_LOG_TAG(kInfo, VORN) << "ConvertTensorInfo: Rank0 with block_layout, using default "
                                   "aligned size calculation.";
    }
    max_span = utils::MaxDimSpan(shape, stride, static_cast<int64_t>(element_size));
  } else {
    VORN_CHECK_ERR(src.block_layout()->size() == src.shape()->size(), Status::INVALID_ARGUMENT);
    const std::vector<int64_t> block_layout = ToVector(src.block_layout());
    VORN_CHECK_ERR(utils::IsAllPositive(block_layout), Refuse(*dst_impl), "block layout",
                   VectorToString(block_layout));
    // Strides can be empty here, for a format other than ND that came without them, and
    // MaxBlockSpan reads one per dimension.
    VORN_CHECK_ERR(stride.size() >= shape.size(), Refuse(*dst_impl), "block layout over strides",
                   VectorToString(stride), "for shape", VectorToString(shape));
    max_span = MaxBlockSpan(shape, stride, block_layout);
  }
  VORN_CHECK_ERR(max_span.has_value(), Refuse(*dst_impl), "the span of shape",
                 VectorToString(shape), "with strides", VectorToString(stride), "overflows");
  const auto largest = static_cast<uint64_t>(std::max<int64_t>(*max_span, 0));
  // Holds only the excess over the size: 1024 against 800 stores 224. The comparison keeps the
  // unsigned subtraction from wrapping when the span is smaller.
  dst_impl->GetSpanSize() = largest > size ? largest - size : 0;
  dst_impl->GetStatus() = Status::OK;
  VORN_LOG_TAG(kDebug, VORN) << "Converted TensorInfo: " << dst_impl->ToStr();
  // A size of 0 still leaves dst filled in with status OK while the call returns ERR_UNDEFINED, so
  // the return value and the stored status can differ.
  return size == 0 ? Status::ERR_UNDEFINED : Status::OK;
}

}  // namespace binary
}  // namespace vorn
