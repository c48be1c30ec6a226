/*
 * Copies one ND tensor into another of the same format, data type and shape, picking the cheapest
 * route that the memories and layouts permit. CopyToNd runs every check first, so the helpers
 * after it can walk strides and form offsets without checking them again. It then splits off
 * scalars and empty shapes, and sends the rest to a host-only or a device route. Each route tries
 * block or run copies before it falls back to a transposition. Writes stay within the WriteBounds
 * of the destination, so a view does not disturb the rest of its parent buffer.
 */
#include <algorithm>

#include "vorn_backend.h"
#include "vorn_buffer_check.h"
#include "vorn_check.h"
#include "vorn_host_memory.h"
#include "vorn_log.h"
#include "vorn_tensor_copy.h"
#include "vorn_tensor_impl.h"
#include "vorn_tensor_info_impl.h"
#include "vorn_tensor_info_utils.h"

namespace vorn {

namespace {

using TensorImpl = Tensor::TensorImpl;
using tensor_copy::DeviceSide;
using tensor_copy::NdLayouts;
using tensor_copy::WriteBounds;

// The call that a failed run copy names, whichever run kernel it took.
#define VORN_ALIGN_COPY_CALL                                                    \
  "COrderAlignCopy(shape.data(), shape.size(), std::min(Size(), dst->Size()), " \
  "stride_src.data(), stride_dst.data(), 0, 0, copy_func) == Status::OK"

// Composite and block buffers hold records, not elements, behind their data
// pointer.
bool HoldsElements(const Buffer& buffer) {
  return buffer.Device() != Device::COMPND && buffer.Device() != Device::BLOCKND;
}

// Runs before any byte moves, so a refused copy leaves the destination untouched. The layout
// checks come before the fit checks because they rule out descriptions whose size is invalid, and
// the fit checks compare that size with the buffer.
Status CheckCopyable(const TensorImpl& src, const TensorImpl& dst) {
  VORN_CHECK_ERR(IsSameShape(src.GetInfo().Shape(), dst.GetInfo().Shape()),
                 Status::INVALID_ARGUMENT, "shapes", DimsToString(src.GetInfo().Shape()), "and",
                 DimsToString(dst.GetInfo().Shape()));
  VORN_CHECK_ERR(HoldsElements(src.GetBuffer()) && HoldsElements(dst.GetBuffer()),
                 Status::INVALID_ARGUMENT);
  VORN_CHECK_OK(tensor_copy::CheckLayout(src.GetInfo()));
  VORN_CHECK_OK(tensor_copy::CheckLayout(dst.GetInfo()));
  VORN_CHECK_OK(tensor_copy::CheckElementsFit(src.GetInfo(), src.GetBuffer()));
  VORN_CHECK_OK(tensor_copy::CheckElementsFit(dst.GetInfo(), dst.GetBuffer()));
  return Status::OK;
}

// Both layouts are C order and each of their rows is one run of elements. A
// layout whose innermost stride is wider than its element is C order too,
// but copying its rows as runs would move padding in place of elements.
bool TakesRunCopy(const TensorImpl& src, const TensorImpl& dst, const NdLayouts& layouts) {
  // Both sides have to pass. With shape {2, 3} and 4-byte elements, strides {12, 4} and {16, 4}
  // qualify, while {24, 8} does not because its innermost stride is 8 instead of 4.
  return src.GetInfo().impl()->IsCOrder() && dst.GetInfo().impl()->IsCOrder() &&
         tensor_copy::IsRunLayout(layouts.shape, layouts.stride_src, layouts.element_size) &&
         tensor_copy::IsRunLayout(layouts.shape, layouts.stride_dst, layouts.element_size);
}

Status CopyRuns(const NdLayouts& layouts, uint64_t size, const RunCopyFn& copy_func,
                const WriteBounds& bounds) {
  // CopyElementRuns gets no total size. The limit still holds because `copy_func` cuts each run to
  // it.
  if (bounds.elements_only) {
    return CopyElementRuns(layouts.shape.data(), layouts.shape.size(), layouts.element_size,
                           layouts.stride_src.data(), layouts.stride_dst.data(), copy_func);
  }
  return COrderAlignCopy(layouts.shape.data(), layouts.shape.size(), size,
                         layouts.stride_src.data(), layouts.stride_dst.data(), 0, 0, copy_func);
}

// Expects at least one side in device memory. When both are, the source wins, so a
// device-to-device copy runs on the source's stream.
const Buffer& DeviceSideBuffer(const Buffer& src_buf, const Buffer& dst_buf) {
  return tensor_copy::IsDeviceMemory(src_buf.Device()) ? src_buf : dst_buf;
}

// A scalar has no strides to follow, so its bytes go across as one block from offset 0 on both
// sides. The length comes from the buffers and not from the element size.
Status CopyScalar(const TensorImpl& src, TensorImpl& dst) {
  const Buffer& src_buf = src.GetBuffer();
  Buffer& dst_buf = dst.GetBuffer();
  const WriteBounds bounds = tensor_copy::WriteBoundsOf(dst.GetInfo(), dst_buf);
  // With a 64-byte source buffer and a destination window limited to 4 bytes, this gives 4. The
  // limit keeps the block out of the parent's neighbouring bytes.
  const uint64_t copy_size = std::min<uint64_t>(src_buf.Size(), bounds.limit);
  if (!tensor_copy::IsDeviceMemory(src_buf.Device()) &&
      !tensor_copy::IsDeviceMemory(dst_buf.Device())) {
    void* dst_data = dst_buf.Data();
    const void* src_data = src_buf.Data();
    VORN_CHECK_ERR(dst_data != nullptr && src_data != nullptr, Status::UNAVAILABLE);
    VORN_CHECK_ERR_AS(host::Memcpy(dst_data, src_data, copy_size) == Status::OK,
                      "host::Memcpy(dst_buf.Data(), src_buf.Data(), copy_size) == Status::OK",
                      Status::ERR_UNDEFINED);
    return Status::OK;
  }
  const DeviceSide side = tensor_copy::DeviceSideOf(DeviceSideBuffer(src_buf, dst_buf));
  VORN_CHECK_ERR_AS(side.backend != nullptr, "device_backend != nullptr", Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR_AS(binary::DeviceBase::BufferCopy(src_buf, dst_buf, 0, 0, copy_size, side.stream,
                                                   true) == Status::OK,
                    "device_backend->BufferCopy(src_buf, dst_buf, stream, true) == Status::OK",
                    Status::INVALID_ARGUMENT);
  return Status::OK;
}

// Expects a shape with at least one element, because null data on either side is refused here as
// UNAVAILABLE.
Status CopyHostToHost(const TensorImpl& src, TensorImpl& dst, const NdLayouts& layouts) {
  const Buffer& src_buf = src.GetBuffer();
  Buffer& dst_buf = dst.GetBuffer();
  const void* src_data = src_buf.Data();
  void* dst_data = dst_buf.Data();
  VORN_CHECK_ERR(src_data != nullptr && dst_data != nullptr, Status::UNAVAILABLE);
  const WriteBounds bounds = tensor_copy::WriteBoundsOf(dst.GetInfo(), dst_buf);
  if (TakesRunCopy(src, dst, layouts)) {
    VORN_LOG_TAG(kDebug, VORN) << "H2H COrder Copy from " << src_data << " to " << dst_data;
    const RunCopyFn copy_func = tensor_copy::HostCopyFn(src_buf, dst_buf, bounds.limit);
    const uint64_t size = std::min<uint64_t>(src_buf.Size(), bounds.limit);
    VORN_CHECK_ERR_AS(CopyRuns(layouts, size, copy_func, bounds) == Status::OK,
                      VORN_ALIGN_COPY_CALL, Status::ERR_UNDEFINED);
    return Status::OK;
  }
  VORN_LOG_TAG(kDebug, VORN) << "H2H Transpose from " << src_data << " to " << dst_data;
  // The transposition places single elements by their strides and so needs no write bounds:
  // CheckCopyable has already made sure that both buffers hold every element.
  VORN_CHECK_OK_AS(
      TransposeH2H(layouts.shape.data(), layouts.shape.size(), src_data, dst_data,
                   layouts.stride_src.data(), layouts.stride_dst.data(), layouts.dtype),
      "TransposeH2H(shape.data(), shape.size(), src_buf.Data(), dst_buf.Data(), "
      "stride_src.data(), stride_dst.data(), info_.DataType())");
  return Status::OK;
}

// Tries three routes in order of cost: one block transfer, one transfer per run, then staging
// through host memory. Each later route accepts layouts that the earlier ones cannot take.
Status CopyWithDevice(const TensorImpl& src, TensorImpl& dst, const NdLayouts& layouts) {
  const Buffer& src_buf = src.GetBuffer();
  Buffer& dst_buf = dst.GetBuffer();
  const DeviceSide side = tensor_copy::DeviceSideOf(DeviceSideBuffer(src_buf, dst_buf));
  VORN_CHECK_ERR_AS(side.backend != nullptr,
                    "device_backend != nullptr && \"Device_backend of src or dst device_tensor "
                    "must be valid\"",
                    Status::INVALID_ARGUMENT);
  const WriteBounds bounds = tensor_copy::WriteBoundsOf(dst.GetInfo(), dst_buf);
  const uint64_t size = std::min<uint64_t>(src_buf.Size(), bounds.limit);
  // Matching layouts put every element at the same offset on both sides, so one block transfer is
  // enough. A destination with `elements_only` is kept out even then, since the block would also
  // overwrite the gaps that belong to its parent buffer.
  if (src.GetInfo().impl()->IsMatchWithOrder(*dst.GetInfo().impl()) && !bounds.elements_only) {
    VORN_LOG_TAG(kDebug, VORN) << "H2D or D2H directly  " << src_buf.Data() << " to "
                               << dst_buf.Data() << " with length " << src_buf.Size();
    VORN_CHECK_ERR_AS(binary::DeviceBase::BufferCopy(src_buf, dst_buf, 0, 0, size, side.stream,
                                                     true) == Status::OK,
                      "device_backend->BufferCopy(src_buf, dst_buf, stream, true) == Status::OK",
                      Status::INVALID_ARGUMENT);
    return Status::OK;
  }
  if (TakesRunCopy(src, dst, layouts)) {
    VORN_LOG_TAG(kDebug, VORN) << "H2D or D2H COrder Copy from " << src_buf.Data() << " to "
                               << dst_buf.Data();
    const RunCopyFn copy_func =
        tensor_copy::DeviceCopyFn(src_buf, dst_buf, bounds.limit, side.stream);
    VORN_CHECK_ERR_AS(CopyRuns(layouts, size, copy_func, bounds) == Status::OK,
                      VORN_ALIGN_COPY_CALL, Status::ERR_UNDEFINED);
    return Status::OK;
  }
  return tensor_copy::CopyViaHostStaging(src, dst, layouts, side);
}

}  // namespace

// The order of the checks matters: `dst` is tested for null before its status is read, and both
// statuses before the descriptions are used.
Status Tensor::TensorImpl::CopyToNd(const std::shared_ptr<TensorImpl>& dst) const {
  VORN_CHECK_ERR(dst, Status::INVALID_ARGUMENT);
  VORN_CHECK_OK(status_);
  VORN_CHECK_OK(dst->status_);
  // Testing this side for ND and then both formats for equality proves that the destination is ND
  // too.
  VORN_CHECK_ERR(info_.impl()->IsFormatND() && info_.Format() == dst->info_.Format(),
                 Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(info_.DataType() == dst->info_.DataType(), Status::INVALID_ARGUMENT);
  VORN_CHECK_OK(CheckCopyable(*this, *dst));
  VORN_LOG_TAG(kDebug, VORN) << "Tensor::CopyTo from " << info_.impl()->ToStr() << " "
                             << DeviceToString(buffer_.Device()) << "(" << buffer_.Data() << ")"
                             << " -> " << dst->info_.impl()->ToStr() << " "
                             << DeviceToString(dst->buffer_.Device()) << "(" << dst->buffer_.Data()
                             << ") size=" << buffer_.Size();
  const NdLayouts layouts = tensor_copy::LayoutsOf(*this, *dst);
  // An empty shape means one element, not none: {} is copied here, while {0, 3} returns OK below
  // without a transfer.
  if (IsSameShape(layouts.shape, {})) {
    return CopyScalar(*this, *dst);
  }
  // Returning here, ahead of the routes, lets an empty tensor succeed even if its buffers have no
  // data pointer, which the host route would refuse.
  if (tensor_copy::HasNoElements(layouts.shape)) {
    return Status::OK;
  }
  if (!tensor_copy::IsDeviceMemory(buffer_.Device()) &&
      !tensor_copy::IsDeviceMemory(dst->buffer_.Device())) {
    return CopyHostToHost(*this, *dst, layouts);
  }
  return CopyWithDevice(*this, *dst, layouts);
}

}  // namespace vorn
