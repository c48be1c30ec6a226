#pragma once

// Copies between two strided N-dimensional layouts of one shape. Shapes are
// runs of `dims` extents and strides runs of `dims` byte distances, outermost
// first. The kernels know nothing of tensors, buffers or devices, and check no
// address: the callers make sure that every element reached lies inside both
// memories.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "vorn/vorn_status.h"
#include "vorn/vorn_types.h"
#include "vorn_check.h"

namespace vorn {

// Copies one run: (source byte offset, destination byte offset, byte count).
using RunCopyFn = std::function<Status(uint64_t, uint64_t, uint64_t)>;

// Copies two layouts that differ only in the padding between rows (or
// planes), one call of `copy_func` per run. Identical strides, or a single
// dimension, give one run of `size` bytes; otherwise every index of the
// outermost dimension is copied in turn, each as a run as long as the smaller
// of the two outermost strides. The copy function bounds every run.
Status COrderAlignCopy(const int64_t* shape, uint64_t dims, uint64_t size,
                       const int64_t* src_stride, const int64_t* dst_stride, uint64_t src_offset,
                       uint64_t dst_offset, RunCopyFn copy_func);

// Copies exactly the element bytes of two layouts, one call of `copy_func` per
// stretch of elements that lies gap-free in both (the innermost dimensions
// whose strides chain from the element size in both layouts); nothing between
// elements is read or written. An empty shape is one element.
Status CopyElementRuns(const int64_t* shape, uint64_t dims, uint64_t element_size,
                       const int64_t* src_stride, const int64_t* dst_stride,
                       const RunCopyFn& copy_func);

namespace detail {

// A wide plane is walked in tiles of 8 x 8 elements, small enough that the
// lines of both layouts stay cached even when a power-of-two pitch maps them
// all to one cache set, inside blocks of 256 x 256 whose pages stay in the
// TLB.
constexpr int64_t kTransposeTile = 8;
constexpr int64_t kTransposeBlock = 256;
// Below this inner stride (in bytes) both layouts walk their rows anyway and
// tiling gains nothing.
constexpr int64_t kTransposeTileStride = 64;

inline uint64_t Magnitude(int64_t stride) {
  return stride < 0 ? 0 - static_cast<uint64_t>(stride) : static_cast<uint64_t>(stride);
}

inline bool IsWideStride(int64_t stride) {
  return Magnitude(stride) > static_cast<uint64_t>(kTransposeTileStride);
}

template <typename T>
inline void CopyElement(const uint8_t* src, uint8_t* dst) {
  // Strides need not keep elements aligned to their type.
  std::memcpy(dst, src, sizeof(T));
}

template <typename T>
void TransposeRow(int64_t extent, const uint8_t* src, uint8_t* dst, int64_t src_stride,
                  int64_t dst_stride) {
  for (int64_t i = 0; i < extent; ++i) {
    CopyElement<T>(src + i * src_stride, dst + i * dst_stride);
  }
}

// A full strip of a tile, unrolled.
template <typename T, size_t... I>
inline void CopyStrip(const uint8_t* src, uint8_t* dst, int64_t src_stride, int64_t dst_stride,
                      std::index_sequence<I...> /*indices*/) {
  (CopyElement<T>(src + static_cast<int64_t>(I) * src_stride,
                  dst + static_cast<int64_t>(I) * dst_stride),
   ...);
}

// The two dimensions of a plane, `inner` being the one along which the
// destination's elements lie closest together.
struct PlaneWalk {
  int64_t outer;
  int64_t inner;
  int64_t src_outer;
  int64_t src_inner;
  int64_t dst_outer;
  int64_t dst_inner;
};

template <typename T>
void CopyTile(const uint8_t* src, uint8_t* dst, const PlaneWalk& walk, int64_t outer,
              int64_t inner) {
  // Locals, since a store through a byte pointer might alias the walk.
  const int64_t src_outer = walk.src_outer;
  const int64_t src_inner = walk.src_inner;
  const int64_t dst_outer = walk.dst_outer;
  const int64_t dst_inner = walk.dst_inner;
  for (int64_t o = 0; o < outer; ++o) {
    if (inner == kTransposeTile) {
      CopyStrip<T>(src + o * src_outer, dst + o * dst_outer, src_inner, dst_inner,
                   std::make_index_sequence<kTransposeTile>());
    } else {
      TransposeRow<T>(inner, src + o * src_outer, dst + o * dst_outer, src_inner, dst_inner);
    }
  }
}

// One block, tile by tile, the tiles along `outer` in the inner loop.
template <typename T>
void CopyBlock(const uint8_t* src, uint8_t* dst, const PlaneWalk& walk, int64_t outer,
               int64_t inner) {
  for (int64_t i = 0; i < inner; i += kTransposeTile) {
    for (int64_t o = 0; o < outer; o += kTransposeTile) {
      CopyTile<T>(src + o * walk.src_outer + i * walk.src_inner,
                  dst + o * walk.dst_outer + i * walk.dst_inner, walk,
                  std::min(kTransposeTile, outer - o), std::min(kTransposeTile, inner - i));
    }
  }
}

template <typename T>
void TransposeTiled(const uint8_t* src, uint8_t* dst, const PlaneWalk& walk) {
  for (int64_t i = 0; i < walk.inner; i += kTransposeBlock) {
    for (int64_t o = 0; o < walk.outer; o += kTransposeBlock) {
      CopyBlock<T>(src + o * walk.src_outer + i * walk.src_inner,
                   dst + o * walk.dst_outer + i * walk.dst_inner, walk,
                   std::min(kTransposeBlock, walk.outer - o),
                   std::min(kTransposeBlock, walk.inner - i));
    }
  }
}

template <typename T>
void TransposePlane(const int64_t* shape, const uint8_t* src, uint8_t* dst,
                    const int64_t* src_stride, const int64_t* dst_stride) {
  if (!IsWideStride(src_stride[1]) && !IsWideStride(dst_stride[1])) {
    for (int64_t row = 0; row < shape[0]; ++row) {
      TransposeRow<T>(shape[1], src + row * src_stride[0], dst + row * dst_stride[0], src_stride[1],
                      dst_stride[1]);
    }
    return;
  }
  const bool rows_inner = Magnitude(dst_stride[0]) < Magnitude(dst_stride[1]);
  const PlaneWalk walk = rows_inner ? PlaneWalk{shape[1],      shape[0],      src_stride[1],
                                                src_stride[0], dst_stride[1], dst_stride[0]}
                                    : PlaneWalk{shape[0],      shape[1],      src_stride[0],
                                                src_stride[1], dst_stride[0], dst_stride[1]};
  TransposeTiled<T>(src, dst, walk);
}

}  // namespace detail

// Copies element by element between any two strided layouts in host memory,
// moving each element's bytes unchanged. The two innermost dimensions are
// walked in cache-sized tiles when either layout strides widely through them.
// The memories must not overlap.
template <typename T>
Status TransposeH2H(const int64_t* shape, uint64_t dims, const uint8_t* src, uint8_t* dst,
                    const int64_t* src_stride, const int64_t* dst_stride) {
  if (dims == 0) {
    detail::CopyElement<T>(src, dst);
    return Status::OK;
  }
  if (dims == 1) {
    detail::TransposeRow<T>(shape[0], src, dst, src_stride[0], dst_stride[0]);
    return Status::OK;
  }
  if (shape[0] <= 0) {
    return Status::OK;
  }
  if (dims == 2) {
    detail::TransposePlane<T>(shape, src, dst, src_stride, dst_stride);
    return Status::OK;
  }
  const uint8_t* const src_base = src;
  uint8_t* const dst_base = dst;
  for (int64_t i = 0; i < shape[0]; ++i) {
    src = src_base + i * src_stride[0];
    dst = dst_base + i * dst_stride[0];
    VORN_CHECK_OK(TransposeH2H<T>(&shape[1], dims - 1, src, dst, &src_stride[1], &dst_stride[1]));
  }
  return Status::OK;
}

// TransposeH2H for the element width of `dtype`; INVALID_ARGUMENT, without a
// log line, for a type outside the eight.
Status TransposeH2H(const int64_t* shape, uint64_t dims, const void* src, void* dst,
                    const int64_t* src_stride, const int64_t* dst_stride, DataType dtype);

}  // namespace vorn
