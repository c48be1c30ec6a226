#pragma once

// The pieces that the strategies of Tensor::CopyTo share: where the memories
// lie, how far a copy may write into its destination, the layouts of one ND
// plane and the copy functions handed to the run kernels.

#include <cstdint>
#include <memory>
#include <vector>

#include "vorn/vorn_buffer.h"
#include "vorn/vorn_tensor.h"
#include "vorn/vorn_tensor_info.h"
#include "vorn_check.h"
#include "vorn_copy_kernels.h"
#include "vorn_tensor_impl.h"

namespace vorn {

namespace binary {
class DeviceBase;
}

namespace tensor_copy {

// ZRTL and DEV_INNER memory; every other buffer counts as host memory.
bool IsDeviceMemory(::vorn::Device device);

// The device interface and raw stream handle that a buffer's transfers use
// (the stream handle is null while the buffer's stream is unbound).
struct DeviceSide {
  std::shared_ptr<binary::DeviceBase> backend;
  void* stream = nullptr;
};
DeviceSide DeviceSideOf(const Buffer& buffer);

// How far a copy may write into the buffer of its destination. A tensor over
// a window of another buffer (a view, a YUV plane) shares that buffer's other
// bytes: nothing past its data is written and, when its layout has gaps, only
// its elements.
struct WriteBounds {
  uint64_t limit = 0;
  bool elements_only = false;
};
WriteBounds WriteBoundsOf(const TensorInfo& info, const Buffer& buffer);

// A description whose strides can be walked: an ND one with no strides or one
// per dimension, a YUV one with the two planes' strides and the UV offset.
Status CheckLayout(const TensorInfo& info);
// The buffer holds every byte the description reaches.
Status CheckElementsFit(const TensorInfo& info, const Buffer& buffer);

// Strides that the run copies take correctly: the innermost stride is the
// element size and every other stride spans at least the whole of the next
// dimension, so that each row is one run of contiguous elements.
bool IsRunLayout(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides,
                 uint64_t element_size);

// The shape and the formular strides of the two sides of one ND copy.
struct NdLayouts {
  std::vector<int64_t> shape;
  std::vector<int64_t> stride_src;
  std::vector<int64_t> stride_dst;
  DataType dtype = INT8;
  uint64_t element_size = 0;
};
NdLayouts LayoutsOf(const Tensor::TensorImpl& src, const Tensor::TensorImpl& dst);
bool HasNoElements(const std::vector<int64_t>& shape);

// Run copies between host memories and through a device interface. Each run
// is cut to the bytes left in the source buffer and below `dst_limit`.
RunCopyFn HostCopyFn(const Buffer& src_buf, const Buffer& dst_buf, uint64_t dst_limit);
RunCopyFn DeviceCopyFn(const Buffer& src_buf, const Buffer& dst_buf, uint64_t dst_limit,
                       void* stream);

// The last resort of a copy that involves device memory: through one or two
// host tensors and an element-wise transposition on the host.
Status CopyViaHostStaging(const Tensor::TensorImpl& src, Tensor::TensorImpl& dst,
                          const NdLayouts& layouts, const DeviceSide& side);

}  // namespace tensor_copy
}  // namespace vorn

// A status check whose logged call is `text` rather than the checked
// expression, for calls whose arguments were prepared under other names.
#define VORN_CHECK_OK_AS(expression, text)                                                   \
  do {                                                                                       \
    const ::vorn::Status vorn_check_status_ = (expression);                                  \
    if (VORN_UNLIKELY(vorn_check_status_ != ::vorn::OK)) {                                   \
      VORN_LOG(kError) << VORN_SOURCE_LOCATION                                               \
                       << "'" text " ' values: " << static_cast<int32_t>(vorn_check_status_) \
                       << " !=" << static_cast<int32_t>(::vorn::OK) << " FAILED! ";          \
      return vorn_check_status_;                                                             \
    }                                                                                        \
  } while (0)
