#pragma once

#include <functional>

#include "vorn/vorn_status.h"
#include "vorn/vorn_tensor.h"
#include "vorn/vorn_tensor_info.h"
#include "vorn/vorn_types.h"
#include "vorn_utils.h"

namespace vorn {

// The object behind a block-layout (BLOCKND) buffer. The tensor's data live
// in `aligned_layout_tensor_`: every dimension padded up to whole blocks, the
// blocks one after another in C order of their block indices, and inside a
// block the last k dimensions in the order that `layout_stride` gives. Data
// enter and leave through one padded host staging buffer, seen as the origin
// shape and as the blocked shape; a copy rearranges between the blocked view
// and the layout tensor.
//
// Copies into or out of one block tensor share the staging buffer and are
// not serialised: callers do not run two of them on one tensor at once.
class BlockBuffer {
 public:
  using CreateTensorFn = std::function<Tensor(const TensorInfo&)>;

  explicit BlockBuffer(CreateTensorFn create_tensor_fn);
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  virtual ~BlockBuffer();

  // Derives the three descriptions and makes the staging buffer (allocated on
  // first use) and the layout tensor (through the creator). n = rank,
  // k = layout_stride.size() <= n: block_layout holds n block extents of at
  // least 1, of which only the last k may exceed 1; origin_stride, when not
  // empty, replaces the outermost strides of the layout (fewer than n + k).
  Status Init(const I64_VEC& origin_shape, ::vorn::DataType dtype, const I64_VEC& block_layout,
              const I64_VEC& layout_stride, const I64_VEC& origin_stride);

  // Fills the layout tensor from an ND tensor of the origin shape. The
  // padding keeps whatever the staging buffer holds.
  Status CopyFrom(const Tensor& tensor);
  // Writes the layout tensor's elements into a tensor of the origin shape.
  Status CopyTo(Tensor& tensor);

  const Tensor& OriginHostTensor() const { return origin_corder_host_tensor_; }
  const Tensor& AlignedHostTensor() const { return aligned_corder_host_tensor_; }
  const Tensor& LayoutTensor() const { return aligned_layout_tensor_; }

 private:
  Tensor origin_corder_host_tensor_;
  Tensor aligned_corder_host_tensor_;
  Tensor aligned_layout_tensor_;
  CreateTensorFn create_tensor_fn_;
};

}  // namespace vorn
