/*
 * Converts a strided tensor between element types block by block, each block with its own scale
 * and zero point. Two switches turn the run-time types into template arguments, source first and
 * destination second; between them the arguments are checked once and an overlapping source is
 * copied aside. The walk then calls back with block origins, and the callback clips the block to
 * the tensor, picks its parameters by a running index and hands the range to the element kernel.
 * The index and the block-end buffer belong to a single walk and are shared by reference, so the
 * callback must not outlive that walk.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>

#include "vorn_check.h"
#include "vorn_convert.h"
#include "vorn_quant_kernel.h"
#include "vorn_utils.h"

namespace vorn {
namespace detail {

// The state of one conversion as its block callback sees it.
template <DataType SRC, DataType DST, QuantMode MODE>
struct BlockScaleAdd {
  // The members are references because std::function keeps its own copy of this object and calls
  // it through a const operator(). The copy still advances the caller's block index and fills the
  // caller's buffer.
  struct BlockFn {
    int32_t& block_index_;
    const std::vector<float>& scales_;
    const ElementOf<SRC>* src_;
    ElementOf<DST>* dst_;
    // Scratch space sized to the rank by WalkBlocks and overwritten for each block, which avoids
    // an allocation per block.
    I64_VEC& block_end_;
    const I64_VEC& block_shape_;
    const I64_VEC& shape_;
    const I64_VEC& src_strides_;
    const I64_VEC& dst_strides_;
    const std::vector<float>& zero_points_;

    bool operator()(const I64_VEC& origin) const {
      const std::vector<float>& scale = scales_;
      // Parameters are matched to blocks by the order of the calls, not by the origin. Widening
      // with the sign first turns a negative index into a huge one, which fails the next check.
      const auto index = static_cast<uint64_t>(static_cast<int64_t>(block_index_));
      // With 6 blocks and 4 scales, this fails at index 4, after blocks 0 to 3 have been written.
      // Passing it also means that zero_points_[index] exists, because CheckBlockWalk demands a
      // zero point for each block that has a scale.
      VORN_CHECK_ERR(index < scale.size(), false);
      // For extent 10 and block extent 4, origin 8 ends at 8 + min(4, 2) = 10.
      for (size_t d = 0; d < origin.size(); ++d) {
        // min(origin + block, extent) without forming a sum that could overflow.
        block_end_[d] = origin[d] + std::min(block_shape_[d], shape_[d] - origin[d]);
      }
      float block_scale;
      float add;
      if constexpr (MODE == Quant) {
        // The kernel multiplies in both modes, so Quant passes the reciprocal. With scale 0.5 and
        // zero point 3, the value 2 becomes 2 * 2 + 3 = 7.
        block_scale = 1.0f / scale[index];
        add = zero_points_[index];
      } else {
        block_scale = scale[index];
        // Negated because the kernel only adds. Continuing the example of the other branch, 7
        // becomes (7 - 3) * 0.5 = 2 again.
        add = -zero_points_[index];
      }
      // The origin and the end are coordinates in the whole tensor, so the data pointers stay at
      // the tensor's first elements and are not moved to the block.
      BlockScaleAddKernel<SRC, DST, MODE>(
          src_, dst_, origin.data(), block_end_.data(), origin.size(),
          reinterpret_cast<const uint64_t*>(src_strides_.data()),
          reinterpret_cast<const uint64_t*>(dst_strides_.data()), block_scale, add);
      ++block_index_;
      return true;
    }
  };
};

}  // namespace detail

namespace {

using BlockCallback = std::function<bool(const I64_VEC&)>;

// ceil(extent / block) per dimension, multiplied; 0 when a dimension is
// empty. False when the grid holds more blocks than the block index counts.
bool CountBlocks(const I64_VEC& shape, const I64_VEC& block_shape, uint64_t* blocks) {
  uint64_t count = 1;
  // Empty dimensions are looked for before anything is multiplied. Otherwise shape {2^40, 0} with
  // blocks of {1, 1} would be refused at its first dimension instead of counting 0 blocks.
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] <= 0) {
      *blocks = 0;
      return true;
    }
  }
  for (size_t d = 0; d < shape.size(); ++d) {
    const auto extent = static_cast<uint64_t>(shape[d]);
    // CheckBlockWalk has already required at least 1 here, so the division cannot be by zero.
    const auto block = static_cast<uint64_t>(block_shape[d]);
    // A partial block at the end counts as a whole one: shape {10, 6} in blocks of {4, 3} gives 3
    // * 2 = 6.
    const uint64_t along = extent / block + (extent % block != 0 ? 1 : 0);
    // The bound is that of the int32_t index in WalkBlocks. Each factor is at least 1, so a
    // product that has passed the bound cannot come back under it, and stopping early is correct.
    if (__builtin_mul_overflow(count, along, &count) ||
        count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return false;
    }
  }
  *blocks = count;
  return true;
}

// What the block walk relies on and the quantisation parameters do not
// promise: enough strides and block extents, extents of at least 1, a block
// index that cannot overflow, and a zero point for every block that has a
// scale. `blocks` receives the size of the grid.
bool CheckBlockWalk(const I64_VEC& shape, const I64_VEC& src_strides, const I64_VEC& dst_strides,
                    const I64_VEC& block_shape, const std::vector<float>& scales,
                    const std::vector<float>& zero_points, uint64_t* blocks) {
  const size_t rank = shape.size();
  // ByteSpan reads shape[rank - 1], so rank 0 has to end here.
  VORN_CHECK_ERR(rank > 0, false, "block conversion needs a shape with at least one dimension");
  VORN_CHECK_ERR(src_strides.size() >= rank && dst_strides.size() >= rank, false, "strides",
                 VectorToString(src_strides), "and", VectorToString(dst_strides), "for shape",
                 VectorToString(shape));
  VORN_CHECK_ERR(block_shape.size() >= rank, false, "block shape", VectorToString(block_shape),
                 "for shape", VectorToString(shape));
  // This relies on the length check above, since the range must not run past the vector, and it
  // must precede CountBlocks, which divides by these extents. Entries beyond the rank are not
  // looked at.
  const bool extents_positive =
      std::all_of(block_shape.begin(), block_shape.begin() + static_cast<ptrdiff_t>(rank),
                  [](int64_t extent) { return extent >= 1; });
  VORN_CHECK_ERR(extents_positive, false, "block shape", VectorToString(block_shape));
  VORN_CHECK_ERR(CountBlocks(shape, block_shape, blocks), false, "too many blocks of",
                 VectorToString(block_shape), "in shape", VectorToString(shape));
  // 6 blocks with 4 scales need 4 zero points, and 1 block with 4 scales needs 1. Too few scales
  // are not refused here; the callback fails when it reaches the first block without one.
  const uint64_t parameterised = std::min<uint64_t>(*blocks, scales.size());
  VORN_CHECK_ERR(zero_points.size() >= parameterised, false, "zero points", zero_points.size(),
                 "for", parameterised, "blocks");
  return true;
}

// Bytes from the first element to the end of the last one, the innermost
// dimension dense; false when that cannot be represented.
bool ByteSpan(const I64_VEC& shape, const I64_VEC& strides, uint64_t element_size, uint64_t* span) {
  // Needs extents of at least 1, which a non-zero block count guarantees. Shape {3, 4} of 4-byte
  // elements with an outer stride of 20 gives 3 * 4 = 12, plus 2 * 20 = 40, plus the last
  // element's 4, so 56 bytes.
  const size_t rank = shape.size();
  uint64_t last = (static_cast<uint64_t>(shape[rank - 1]) - 1) * element_size;
  for (size_t d = 0; d + 1 < rank; ++d) {
    // Rounded down to whole elements as the kernel does when it divides the stride: 18 bytes with
    // 4-byte elements advance by 16.
    const uint64_t step = static_cast<uint64_t>(strides[d]) / element_size * element_size;
    uint64_t reach = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(shape[d] - 1), step, &reach) ||
        __builtin_add_overflow(last, reach, &last)) {
      return false;
    }
  }
  return !__builtin_add_overflow(last, element_size, span);
}

// Both ranges are half-open, so ranges that only touch, such as [100, 116) and [116, 132), do not
// overlap. Integers are compared because the pointers may belong to unrelated arrays.
bool Overlaps(const void* a, uint64_t a_size, const void* b, uint64_t b_size) {
  const auto a_begin = reinterpret_cast<uintptr_t>(a);
  const auto b_begin = reinterpret_cast<uintptr_t>(b);
  return a_begin < b_begin + b_size && b_begin < a_begin + a_size;
}

// Runs one conversion with both types fixed. The arguments must have passed CheckBlockWalk, and
// the index starts at 0 on each call.
template <DataType SRC, DataType DST, QuantMode MODE>
bool WalkBlocks(const void* src_data, void* dst_data, const I64_VEC& shape,
                const I64_VEC& src_strides, const I64_VEC& dst_strides, const I64_VEC& block_shape,
                const std::vector<float>& scales, const std::vector<float>& zero_points) {
  int32_t block_index = 0;
  I64_VEC block_end(shape.size(), 0);
  // The initialisers follow the declaration order of BlockFn's members; a change to one list must
  // be made in the other.
  const BlockCallback callback = typename detail::BlockScaleAdd<SRC, DST, MODE>::BlockFn{
      block_index,
      scales,
      static_cast<const ElementOf<SRC>*>(src_data),
      static_cast<ElementOf<DST>*>(dst_data),
      block_end,
      block_shape,
      shape,
      src_strides,
      dst_strides,
      zero_points};
  // The walk reads one block extent per dimension, so a longer block shape
  // needs no trimming.
  I64_VEC origin(shape.size(), 0);
  return stl::ForSubDims<BlockCallback>(shape, block_shape, origin, 0, callback);
}

}  // namespace

// Checks and stages once for whichever destination type follows. The destination is still a
// run-time value here, so its size comes from DataTypeSize.
template <DataType SRC, QuantMode MODE>
bool BlockScaleAdd(DataType dst_dtype, const void* src_data, void* dst_data, const I64_VEC& shape,
                   const I64_VEC& src_strides, const I64_VEC& dst_strides,
                   const I64_VEC& block_shape, const std::vector<float>& scales,
                   const std::vector<float>& zero_points) {
  // Codes above FLOAT32 leave before any other check; the switch at the end refuses any remaining
  // code without a case.
  if (static_cast<uint32_t>(dst_dtype) > static_cast<uint32_t>(FLOAT32)) {
    return false;
  }
  uint64_t blocks = 0;
  if (!CheckBlockWalk(shape, src_strides, dst_strides, block_shape, scales, zero_points, &blocks)) {
    return false;
  }
  // Declared outside the branch so that a staged copy lives until the walk in the switch has
  // finished.
  std::unique_ptr<unsigned char[]> stage;
  // An empty tensor may come with null pointers. It must also skip ByteSpan, where an extent of 0
  // minus 1 would wrap around.
  if (blocks > 0) {
    const uint64_t src_size = sizeof(ElementOf<SRC>);
    const uint64_t dst_size = DataTypeSize(dst_dtype);
    VORN_CHECK_ERR(src_data != nullptr && dst_data != nullptr, false);
    VORN_CHECK_ERR(reinterpret_cast<uintptr_t>(src_data) % src_size == 0 &&
                       reinterpret_cast<uintptr_t>(dst_data) % dst_size == 0,
                   false, "block conversion needs element-aligned data");
    uint64_t src_span = 0;
    uint64_t dst_span = 0;
    VORN_CHECK_ERR(ByteSpan(shape, src_strides, src_size, &src_span) &&
                       ByteSpan(shape, dst_strides, dst_size, &dst_span),
                   false, "strides", VectorToString(src_strides), "and",
                   VectorToString(dst_strides), "for shape", VectorToString(shape));
    // Even a conversion in place between equal types needs the copy, because the kernel's row loop
    // declares its pointers __restrict.
    if (Overlaps(src_data, src_span, dst_data, dst_span)) {
      // Blocks do not visit memory in ascending order, so an overlapping
      // source is read from a copy.
      stage.reset(new (std::nothrow) unsigned char[src_span]);
      VORN_CHECK_ERR(stage != nullptr, false, "no memory to stage an overlapping source of",
                     src_span, "bytes");
      // The copy includes the gaps between rows, so the source strides stay valid for it. Storage
      // from an array new of unsigned char is aligned for the element types used here.
      std::memcpy(stage.get(), src_data, src_span);
      src_data = stage.get();
    }
  }
  switch (static_cast<uint32_t>(dst_dtype)) {
#define VORN_WALK_CASE(D)                                                                \
  case D:                                                                                \
    return WalkBlocks<SRC, D, MODE>(src_data, dst_data, shape, src_strides, dst_strides, \
                                    block_shape, scales, zero_points);
    VORN_WALK_CASE(INT8)
    VORN_WALK_CASE(UINT8)
    VORN_WALK_CASE(INT16)
    VORN_WALK_CASE(UINT16)
    VORN_WALK_CASE(INT32)
    VORN_WALK_CASE(UINT32)
    VORN_WALK_CASE(FLOAT16)
    VORN_WALK_CASE(FLOAT32)
#undef VORN_WALK_CASE
    default: return false;
  }
}

// Fixes only the source type and leaves the checks to the overload it calls; a source type without
// a case gives false.
template <QuantMode MODE>
bool BlockScaleAdd(DataType src_dtype, DataType dst_dtype, const void* src_data, void* dst_data,
                   const I64_VEC& shape, const I64_VEC& src_strides, const I64_VEC& dst_strides,
                   const I64_VEC& block_shape, const std::vector<float>& scales,
                   const std::vector<float>& zero_points) {
  switch (static_cast<uint32_t>(src_dtype)) {
#define VORN_SOURCE_CASE(S)                                                                       \
  case S:                                                                                         \
    return BlockScaleAdd<S, MODE>(dst_dtype, src_data, dst_data, shape, src_strides, dst_strides, \
                                  block_shape, scales, zero_points);
    VORN_SOURCE_CASE(INT8)
    VORN_SOURCE_CASE(UINT8)
    VORN_SOURCE_CASE(INT16)
    VORN_SOURCE_CASE(UINT16)
    VORN_SOURCE_CASE(INT32)
    VORN_SOURCE_CASE(UINT32)
    VORN_SOURCE_CASE(FLOAT16)
    VORN_SOURCE_CASE(FLOAT32)
#undef VORN_SOURCE_CASE
    default: return false;
  }
}

// The templates are defined in this file, so other files can link only to what is instantiated
// here. A new source type needs an entry here, a case in the switch above and its kernels in
// vorn_quant_kernel.cc.
#define VORN_PER_SOURCE(S, M)                                                                     \
  template bool BlockScaleAdd<S, M>(DataType, const void*, void*, const I64_VEC&, const I64_VEC&, \
                                    const I64_VEC&, const I64_VEC&, const std::vector<float>&,    \
                                    const std::vector<float>&);
#define VORN_PER_SOURCE_MODES(S) VORN_PER_SOURCE(S, Quant) VORN_PER_SOURCE(S, Dequant)
VORN_PER_SOURCE_MODES(INT8)
VORN_PER_SOURCE_MODES(UINT8)
VORN_PER_SOURCE_MODES(INT16)
VORN_PER_SOURCE_MODES(UINT16)
VORN_PER_SOURCE_MODES(INT32)
VORN_PER_SOURCE_MODES(UINT32)
VORN_PER_SOURCE_MODES(FLOAT16)
VORN_PER_SOURCE_MODES(FLOAT32)
#undef VORN_PER_SOURCE_MODES
#undef VORN_PER_SOURCE

template bool BlockScaleAdd<Quant>(DataType, DataType, const void*, void*, const I64_VEC&,
                                   const I64_VEC&, const I64_VEC&, const I64_VEC&,
                                   const std::vector<float>&, const std::vector<float>&);
template bool BlockScaleAdd<Dequant>(DataType, DataType, const void*, void*, const I64_VEC&,
                                     const I64_VEC&, const I64_VEC&, const I64_VEC&,
                                     const std::vector<float>&, const std::vector<float>&);

}  // namespace vorn
