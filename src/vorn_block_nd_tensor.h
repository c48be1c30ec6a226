#pragma once

#include "vorn/vorn_buffer.h"
#include "vorn/vorn_tensor.h"
#include "vorn_block_buffer.h"
#include "vorn_utils.h"

namespace vorn {

// A tensor of Device BLOCKND: its description is the ND description of the
// origin shape, its data lie in a block layout behind a BlockBuffer. Made
// only by CreateBlockNdTensor; not part of the exported interface.
class BlockNdTensor {
 public:
  // Holds `tensor` when it is an initialised block tensor, otherwise an empty
  // one.
  BlockNdTensor(Tensor& tensor);
  BlockNdTensor(Tensor&& tensor);

  Tensor& AsTensor() { return tensor_; }
  // The layout tensor's data address, null unless a block tensor is held.
  void* BlockData() const;
  // The tensor that holds the data in block layout; an empty tensor unless a
  // block tensor is held.
  const Tensor& BlockTensor() const;

  // A block tensor of `origin_shape` whose layout tensor `creator` makes from
  // its description (normally in device memory). The arguments are those of
  // BlockBuffer::Init; an empty tensor when they are refused.
  static Tensor CreateBlockNdTensor(const I64_VEC& origin_shape, ::vorn::DataType dtype,
                                    const I64_VEC& origin_stride, const I64_VEC& block_layout,
                                    const I64_VEC& layout_stride,
                                    BlockBuffer::CreateTensorFn creator);
  static Tensor CreateBlockNdTensor(const I64_VEC& origin_shape, ::vorn::DataType dtype,
                                    const I64_VEC& block_layout, const I64_VEC& layout_stride,
                                    BlockBuffer::CreateTensorFn creator);

 private:
  Tensor tensor_;
};

// The BlockBuffer behind `buffer`, or null unless the buffer is a block
// buffer made by BlockNdTensor::CreateBlockNdTensor.
BlockBuffer* GetBlockBuffer(const Buffer& buffer);

}  // namespace vorn
