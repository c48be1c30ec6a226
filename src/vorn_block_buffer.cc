#include "vorn_block_buffer.h"

#include <algorithm>
#include <utility>

#include "vorn_buffer_impl.h"
#include "vorn_check.h"
#include "vorn_tensor_info_utils.h"

namespace vorn {

namespace {

// The shapes of a block layout: per dimension the number of blocks and the
// extent padded to whole blocks, and the blocked shape (block counts, then
// the extents of the last k dimensions inside a block).
struct BlockShapes {
  I64_VEC block_count;
  I64_VEC padded;
  I64_VEC blocked;
};

BlockShapes MakeBlockShapes(const I64_VEC& origin_shape, const I64_VEC& block_layout, size_t k) {
  const size_t n = origin_shape.size();
  BlockShapes shapes;
  for (size_t i = 0; i < n; ++i) {
    const int64_t extent = origin_shape[i];
    const int64_t block = block_layout[i];
    // Rounded up without forming extent + block - 1, which may overflow.
    const int64_t count = extent / block + (extent % block > 0 ? 1 : 0);
    shapes.block_count.push_back(count);
    shapes.padded.push_back(utils::CheckedMul(count, block).value_or(-1));
  }
  shapes.blocked = shapes.block_count;
  shapes.blocked.insert(shapes.blocked.end(), block_layout.end() - static_cast<std::ptrdiff_t>(k),
                        block_layout.end());
  return shapes;
}

// Along each of the last k dimensions the block count and the position in a
// block take adjacent ranks, so that the blocked view addresses the padded
// array exactly as the origin view does.
void InterleaveBlockRanks(I64_VEC& rank, size_t n, size_t k) {
  for (size_t i = 0; i < k; ++i) {
    rank[n + i] *= 2;
    rank[n - k + i] = rank[n + i] + 1;
  }
}

// The rules the layout arithmetic relies on: a known element size and block
// extents that divide (at least 1) and block only the last k dimensions.
Status CheckBlockLayout(::vorn::DataType dtype, const I64_VEC& block_layout, size_t k) {
  VORN_CHECK_ERR(!IsUnknownDataType(dtype), Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(
      std::all_of(block_layout.begin(), block_layout.end(), [](int64_t b) { return b >= 1; }),
      Status::INVALID_ARGUMENT, "block_layout", VectorToString(block_layout));
  // A leading dimension is not split into blocks: an extent there other than
  // 1 would make the blocked view count blocks where the origin view counts
  // elements, and the two views would address different elements.
  VORN_CHECK_ERR(
      std::all_of(block_layout.begin(), block_layout.end() - static_cast<std::ptrdiff_t>(k),
                  [](int64_t b) { return b == 1; }),
      Status::INVALID_ARGUMENT, "block_layout", VectorToString(block_layout),
      "blocks more than the last", k, "dimensions");
  return Status::OK;
}

}  // namespace

BlockBuffer::BlockBuffer(CreateTensorFn create_tensor_fn)
    : create_tensor_fn_(std::move(create_tensor_fn)) {}

BlockBuffer::~BlockBuffer() = default;

Status BlockBuffer::Init(const I64_VEC& origin_shape, ::vorn::DataType dtype,
                         const I64_VEC& block_layout, const I64_VEC& layout_stride,
                         const I64_VEC& origin_stride) {
  VORN_CHECK_ERR(origin_shape.size() == block_layout.size(), Status::INVALID_ARGUMENT,
                 "origin_shape and block_layout should have the same size");
  VORN_CHECK_ERR(origin_shape.size() >= layout_stride.size(), Status::INVALID_ARGUMENT);
  const size_t n = origin_shape.size();
  const size_t k = layout_stride.size();
  VORN_CHECK_OK(CheckBlockLayout(dtype, block_layout, k));
  const uint64_t element_size = DataTypeSize(dtype);
  const BlockShapes shapes = MakeBlockShapes(origin_shape, block_layout, k);
  // Every stride below is at most this size, so none of them wraps.
  VORN_CHECK_ERR(utils::CheckedContiguousSize(shapes.padded, element_size).has_value(),
                 Status::INVALID_ARGUMENT, "origin_shape", VectorToString(origin_shape));

  const I64_VEC expand_stride = utils::GenContiguousStrideByRank(
      shapes.padded, utils::ArgSortRank(layout_stride, n - k), element_size);
  VORN_CHECK_ERR(expand_stride.size() > 0, Status::INVALID_ARGUMENT);

  I64_VEC aligned_rank = utils::ArgSortRank(layout_stride, n);
  VORN_CHECK_ERR(aligned_rank.size() >= 2 * layout_stride.size(), Status::INVALID_ARGUMENT);
  InterleaveBlockRanks(aligned_rank, n, k);
  const I64_VEC aligned_stride =
      utils::GenContiguousStrideByRank(shapes.blocked, aligned_rank, element_size);
  VORN_CHECK_ERR(aligned_stride.size() > 0, Status::INVALID_ARGUMENT);

  I64_VEC aligned_layout_stride = utils::GenContiguousStrideByRank(
      shapes.blocked, utils::ArgSortRank(layout_stride, n), element_size);
  VORN_CHECK_ERR(aligned_layout_stride.size() > 0, Status::INVALID_ARGUMENT);
  if (!origin_stride.empty()) {
    VORN_CHECK_ERR(origin_stride.size() < aligned_layout_stride.size(), Status::INVALID_ARGUMENT);
    std::copy(origin_stride.begin(), origin_stride.end(), aligned_layout_stride.begin());
  }

  const TensorInfo origin = TensorInfo::CreateNDInfo(origin_shape, dtype, expand_stride, 0);
  const TensorInfo aligned = TensorInfo::CreateNDInfo(shapes.blocked, dtype, aligned_stride, 0);
  const TensorInfo layout =
      TensorInfo::CreateNDInfo(shapes.blocked, dtype, aligned_layout_stride, 0);
  VORN_CHECK_OK(origin.GetInitStatus());
  VORN_CHECK_OK(aligned.GetInitStatus());
  VORN_CHECK_OK(layout.GetInitStatus());

  const Buffer staging =
      Buffer::BufferImpl::CreateLazyHostBuffer(std::max(aligned.MemSize(), origin.MemSize()));
  origin_corder_host_tensor_ = Tensor(origin, staging);
  aligned_corder_host_tensor_ = Tensor(aligned, staging);
  aligned_layout_tensor_ = create_tensor_fn_(layout);
  VORN_CHECK_OK(aligned_layout_tensor_.GetInitStatus());
  return Status::OK;
}

}  // namespace vorn
