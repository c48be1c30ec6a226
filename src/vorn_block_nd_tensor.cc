/*
 * Hides a BlockBuffer behind an ordinary Tensor and finds it again. CreateBlockNdTensor builds the
 * block, moves it into a container whose data pointer is the block itself, and returns a tensor
 * described by the origin shape. GetBlockBuffer goes the other way, and BlockNdTensor uses it to
 * reach the layout tensor.
 */
#include "vorn_block_nd_tensor.h"

#include <memory>
#include <utility>

#include "vorn_buffer_container.h"
#include "vorn_buffer_impl.h"
#include "vorn_check.h"

namespace vorn {

namespace {

// The container of a block buffer: its data pointer is the BlockBuffer, which
// dies with it. Its own type tells readers that the pointer is one.
class BlockBufferContainer : public BufferContainer {
 public:
  // Ownership passes to the base class's deleter, which must cast back because a void pointer
  // cannot run the destructor.
  explicit BlockBufferContainer(std::unique_ptr<BlockBuffer> block)
      : BufferContainer(block.release(),
                        [](void* data) { delete static_cast<BlockBuffer*>(data); }) {}

  BlockBuffer* Block() const { return static_cast<BlockBuffer*>(data_); }
};

bool IsBlockTensor(const Tensor& tensor) {
  return tensor.GetInitStatus() == Status::OK && tensor.Device() == Device::BLOCKND;
}

const BlockBuffer* BlockOf(const Tensor& tensor) {
  return tensor.impl() != nullptr ? GetBlockBuffer(tensor.Buffer()) : nullptr;
}

}  // namespace

// Any other tensor is not taken over, and tensor_ stays default-constructed.
BlockNdTensor::BlockNdTensor(Tensor& tensor) {
  if (IsBlockTensor(tensor)) {
    tensor_ = tensor;
  }
}

BlockNdTensor::BlockNdTensor(Tensor&& tensor) {
  if (IsBlockTensor(tensor)) {
    tensor_ = std::move(tensor);
  }
}

void* BlockNdTensor::BlockData() const {
  const BlockBuffer* block = BlockOf(tensor_);
  return block != nullptr ? block->LayoutTensor().Data() : nullptr;
}

const Tensor& BlockNdTensor::BlockTensor() const {
  // Static, because the function returns a reference that must stay valid.
  static const Tensor kNone;
  const BlockBuffer* block = BlockOf(tensor_);
  return block != nullptr ? block->LayoutTensor() : kNone;
}

Tensor BlockNdTensor::CreateBlockNdTensor(const I64_VEC& origin_shape, ::vorn::DataType dtype,
                                          const I64_VEC& origin_stride, const I64_VEC& block_layout,
                                          const I64_VEC& layout_stride,
                                          BlockBuffer::CreateTensorFn creator) {
  auto block = std::make_unique<BlockBuffer>(std::move(creator));
  const Status status =
      block->Init(origin_shape, dtype, block_layout, layout_stride, origin_stride);
  // On failure the unique_ptr still owns the block and frees it.
  VORN_CHECK_ERR(status == vorn::Status::OK, Tensor());
  // Everything needed from the block is read before it moves into the container, which leaves
  // `block` null.
  const Buffer& layout_buffer = block->LayoutTensor().Buffer();
  const uint64_t size = layout_buffer.Size();
  const int device_id = layout_buffer.DeviceId();
  const TensorInfo info = block->OriginHostTensor().Info();
  auto container = std::make_unique<BlockBufferContainer>(std::move(block));
  // The size is the layout buffer's, not the origin shape's: an extent of 5 in blocks of 4 is
  // padded to 8 elements.
  const Buffer buffer(std::make_shared<Buffer::BufferImpl>(
      std::move(container), size, Device::BLOCKND, device_id, nullptr, false));
  return Tensor(info, buffer);
}

Tensor BlockNdTensor::CreateBlockNdTensor(const I64_VEC& origin_shape, ::vorn::DataType dtype,
                                          const I64_VEC& block_layout, const I64_VEC& layout_stride,
                                          BlockBuffer::CreateTensorFn creator) {
  return CreateBlockNdTensor(origin_shape, dtype, {}, block_layout, layout_stride,
                             std::move(creator));
}

BlockBuffer* GetBlockBuffer(const Buffer& buffer) {
  if (buffer.impl() == nullptr || buffer.Device() != Device::BLOCKND) {
    return nullptr;
  }
  // The cast gives null for a container of another type, so its data pointer is never taken for a
  // BlockBuffer. The result is borrowed and dies with the container.
  const auto* container =
      dynamic_cast<const BlockBufferContainer*>(buffer.impl()->GetContainer().get());
  return container != nullptr ? container->Block() : nullptr;
}

}  // namespace vorn
