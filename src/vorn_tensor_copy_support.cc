/*
 * Supplies the checks, limits and copy functions from which the copy routes are built. CheckLayout
 * and CheckElementsFit come first and make the sizes and strides usable. WriteBoundsOf then gives
 * the limit that is handed to HostCopyFn or DeviceCopyFn, and the functions these return cut each
 * run to it through ClampRun.
 */
#include <algorithm>

#include "vorn_backend.h"
#include "vorn_buffer_check.h"
#include "vorn_buffer_impl.h"
#include "vorn_check.h"
#include "vorn_host_memory.h"
#include "vorn_stream_impl.h"
#include "vorn_tensor_copy.h"
#include "vorn_tensor_info_impl.h"
#include "vorn_tensor_info_utils.h"
#include "vorn_yuv.h"

namespace vorn::tensor_copy {

namespace {

// The part of a run of `count` bytes that lies inside both memories.
uint64_t ClampRun(uint64_t count, uint64_t src_off, uint64_t src_size, uint64_t dst_off,
                  uint64_t dst_limit) {
  // Comparing before subtracting keeps the unsigned difference from wrapping when an offset lies
  // past the end. For a run of 64 bytes at offset 100 of a 128-byte source, 28 are left and only
  // those are copied.
  const uint64_t src_left = src_off < src_size ? src_size - src_off : 0;
  const uint64_t dst_left = dst_off < dst_limit ? dst_limit - dst_off : 0;
  return std::min({count, src_left, dst_left});
}

}  // namespace

bool IsDeviceMemory(::vorn::Device device) {
  return device == Device::ZRTL || device == Device::DEV_INNER;
}

DeviceSide DeviceSideOf(const Buffer& buffer) {
  DeviceSide side;
  // A buffer without an implementation gives a null backend, which callers must test before they
  // start a transfer.
  if (!buffer.impl()) {
    return side;
  }
  side.backend = buffer.impl()->GetDeviceBackend();
  const Stream& stream = buffer.impl()->GetStream();
  side.stream = stream.impl() ? stream.impl()->GetRawStream() : nullptr;
  return side;
}

// A parent marks the buffer as a window. For a 4096-byte buffer under a description reaching 1000
// bytes, the limit is 1000 for a window and 4096 for a buffer of its own.
WriteBounds WriteBoundsOf(const TensorInfo& info, const Buffer& buffer) {
  WriteBounds bounds;
  bounds.limit = buffer.Size();
  const bool window = buffer.impl() && buffer.impl()->GetParent();
  if (window) {
    bounds.limit = std::min<uint64_t>(bounds.limit, info.Size());
    bounds.elements_only = !info.IsContiguous();
  }
  return bounds;
}

Status CheckLayout(const TensorInfo& info) {
  const std::vector<int64_t>& shape = info.Shape();
  const std::vector<int64_t>& stride = info.Stride();
  if (IsYuv4xxsp(info.Format())) {
    VORN_CHECK_ERR(shape.size() >= YUV_MIN_RANK && stride.size() == 2 * shape.size(),
                   Status::INVALID_ARGUMENT, "a YUV description needs two strides per dimension");
  } else {
    VORN_CHECK_ERR(stride.empty() || stride.size() == shape.size(), Status::INVALID_ARGUMENT,
                   "strides", DimsToString(stride), "do not fit shape", DimsToString(shape));
  }
  // Ruling out the invalid size here keeps CheckElementsFit from comparing a marker value with a
  // real buffer size.
  VORN_CHECK_ERR(info.Size() != TensorInfo::TensorInfoImpl::kInvalidSize, Status::INVALID_ARGUMENT);
  return Status::OK;
}

Status CheckElementsFit(const TensorInfo& info, const Buffer& buffer) {
  VORN_CHECK_ERR(buffer.Size() >= info.Size(), Status::OUT_OF_RANGE, "a buffer of", buffer.Size(),
                 "bytes under a description reaching", info.Size(), "bytes");
  return Status::OK;
}

bool IsRunLayout(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides,
                 uint64_t element_size) {
  if (shape.empty()) {
    return true;
  }
  // The size test comes first so that back() is not called on an empty vector, and the sign test
  // comes before the cast, which would turn a negative stride into a huge one.
  if (strides.size() != shape.size() || strides.back() < 0 ||
      static_cast<uint64_t>(strides.back()) != element_size) {
    return false;
  }
  for (size_t k = 0; k + 1 < shape.size(); ++k) {
    int64_t inner_span = 0;
    // With shape {2, 3, 4} and 4-byte elements, strides {48, 16, 4} pass and so do {64, 16, 4},
    // which leave gaps. {32, 16, 4} fail because 32 is less than 3 * 16. A product that overflows
    // counts as a failure.
    if (__builtin_mul_overflow(shape[k + 1], strides[k + 1], &inner_span) ||
        strides[k] < inner_span) {
      return false;
    }
  }
  return true;
}

// Shape, data type and element size are read from the source alone, so the caller must have
// checked that both sides agree on them.
NdLayouts LayoutsOf(const Tensor::TensorImpl& src, const Tensor::TensorImpl& dst) {
  NdLayouts layouts;
  const TensorInfo::TensorInfoImpl& src_info = *src.GetInfo().impl();
  layouts.shape = src_info.GetShape();
  src_info.GetFormularStrides(layouts.stride_src);
  dst.GetInfo().impl()->GetFormularStrides(layouts.stride_dst);
  layouts.dtype = src_info.GetDataType();
  layouts.element_size = src_info.GetElementSize();
  return layouts;
}

bool HasNoElements(const std::vector<int64_t>& shape) {
  // A negative extent counts as empty too. A scalar's empty shape gives false, as there is no
  // extent to test.
  return std::any_of(shape.begin(), shape.end(), [](int64_t extent) { return extent <= 0; });
}

// The returned function keeps raw pointers, so both buffers must outlive it.
RunCopyFn HostCopyFn(const Buffer& src_buf, const Buffer& dst_buf, uint64_t dst_limit) {
  const auto* src = static_cast<const uint8_t*>(src_buf.Data());
  auto* dst = static_cast<uint8_t*>(dst_buf.Data());
  const uint64_t src_size = src_buf.Size();
  return [src, dst, src_size, dst_limit](uint64_t src_off, uint64_t dst_off, uint64_t count) {
    const uint64_t size = ClampRun(count, src_off, src_size, dst_off, dst_limit);
    // A run that lies wholly outside the limits is skipped as a success, so the kernel can carry
    // on with its other runs.
    if (size == 0) {
      return Status::OK;
    }
    VORN_CHECK_ERR_AS(
        host::Memcpy(dst + dst_off, src + src_off, size) == Status::OK,
        "host::Memcpy(reinterpret_cast<void*>(reinterpret_cast<size_t>(dst_buf.Data()) + "
        "dst_off), reinterpret_cast<void*>(reinterpret_cast<size_t>(src_buf.Data()) + src_off), "
        "size) == Status::OK",
        Status::ERR_UNDEFINED);
    return Status::OK;
  };
}

RunCopyFn DeviceCopyFn(const Buffer& src_buf, const Buffer& dst_buf, uint64_t dst_limit,
                       void* stream) {
  // Holds its own Buffer handles, but the stream stays a raw handle that must remain valid. The
  // explicit Buffer copy drops the const of the parameter and, together with `mutable`, lets the
  // destination be passed as writable.
  return [src_buf, dst_buf = Buffer(dst_buf), dst_limit, stream](uint64_t src_off, uint64_t dst_off,
                                                                 uint64_t count) mutable {
    const uint64_t size = ClampRun(count, src_off, src_buf.Size(), dst_off, dst_limit);
    if (size == 0) {
      return Status::OK;
    }
    const Status status =
        binary::DeviceBase::BufferCopy(src_buf, dst_buf, src_off, dst_off, size, stream, true);
    return status == Status::OK ? Status::OK : Status::INVALID_ARGUMENT;
  };
}

}  // namespace vorn::tensor_copy
