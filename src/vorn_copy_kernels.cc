/*
 * Breaks a copy between two strided layouts into runs for a copy function, or moves host elements
 * directly by type. Both run-based entry points recurse over the outer dimensions, carry one byte
 * offset per side and stop at the first failing run, so earlier runs stay copied. They differ in
 * run length: one takes it from the strides and may carry padding along, the other folds it up
 * from the element size and touches elements alone.
 */
#include "vorn_copy_kernels.h"

#include <algorithm>

#include "vorn_buffer_check.h"

namespace vorn {

namespace {

// Offsets wrap as unsigned values on purpose: a negative stride steps back,
// and the copy function refuses any run outside its memories.
uint64_t Step(uint64_t offset, int64_t index, int64_t stride) {
  // With offset 100, index 2 and stride -16 the product wraps to 2^64 - 32 and the sum comes out
  // as 68.
  return offset + static_cast<uint64_t>(index) * static_cast<uint64_t>(stride);
}

Status AlignCopy(const int64_t* shape, uint64_t dims, uint64_t size, const int64_t* src_stride,
                 const int64_t* dst_stride, uint64_t src_offset, uint64_t dst_offset,
                 const RunCopyFn& copy_func) {
  // Tested again at each level, so equal inner strides end the recursion early, and any padding
  // within that run is copied along.
  if (dims <= 1 || std::equal(src_stride, src_stride + dims, dst_stride)) {
    return copy_func(src_offset, dst_offset, size);
  }
  if (shape[0] <= 0) {
    return Status::OK;
  }
  // The smaller stride keeps a run from reaching the next index on either side. Shape {2, 3} with
  // strides {16, 4} and {12, 4} gives runs of 12 bytes at (0, 0) and (16, 12).
  const auto run = static_cast<uint64_t>(std::min(src_stride[0], dst_stride[0]));
  for (int64_t i = 0; i < shape[0]; ++i) {
    VORN_CHECK_ERR_AS(AlignCopy(&shape[1], dims - 1, run, &src_stride[1], &dst_stride[1],
                                Step(src_offset, i, src_stride[0]),
                                Step(dst_offset, i, dst_stride[0]), copy_func) == Status::OK,
                      "COrderAlignCopy(&shape[1], dims - 1, size, &src_stride[1], &dst_stride[1], "
                      "src_offset, dst_offset, copy_func) == Status::OK",
                      Status::INVALID_ARGUMENT);
  }
  return Status::OK;
}

Status VisitRuns(const int64_t* shape, uint64_t dims, uint64_t run, const int64_t* src_stride,
                 const int64_t* dst_stride, uint64_t src_offset, uint64_t dst_offset,
                 const RunCopyFn& copy_func) {
  if (dims == 0) {
    return copy_func(src_offset, dst_offset, run);
  }
  for (int64_t i = 0; i < shape[0]; ++i) {
    VORN_CHECK_OK(VisitRuns(&shape[1], dims - 1, run, &src_stride[1], &dst_stride[1],
                            Step(src_offset, i, src_stride[0]), Step(dst_offset, i, dst_stride[0]),
                            copy_func));
  }
  return Status::OK;
}

}  // namespace

Status COrderAlignCopy(const int64_t* shape, uint64_t dims, uint64_t size,
                       const int64_t* src_stride, const int64_t* dst_stride, uint64_t src_offset,
                       uint64_t dst_offset, RunCopyFn copy_func) {
  return AlignCopy(shape, dims, size, src_stride, dst_stride, src_offset, dst_offset, copy_func);
}

Status CopyElementRuns(const int64_t* shape, uint64_t dims, uint64_t element_size,
                       const int64_t* src_stride, const int64_t* dst_stride,
                       const RunCopyFn& copy_func) {
  // Must precede the folding, which multiplies extents as unsigned values: a zero would empty the
  // run and a negative one would make it huge.
  if (std::any_of(shape, shape + dims, [](int64_t extent) { return extent <= 0; })) {
    return Status::OK;
  }
  // Fold the innermost dimensions into one run for as long as each stride in
  // both layouts is exactly the run below it.
  uint64_t outer = dims;
  uint64_t run = element_size;
  // Shape {2, 3, 4}, 4-byte elements, strides {64, 16, 4} and {48, 16, 4}: the run grows from 4 to
  // 16 to 48, then 64 differs from 48. One dimension is left to walk, giving 48 bytes at (0, 0)
  // and (64, 48).
  while (outer > 0) {
    const int64_t src = src_stride[outer - 1];
    uint64_t folded = 0;
    // The sign test guards the cast, since a negative stride could match a large unsigned run. On
    // overflow `run` keeps its last value and the dimension is walked instead.
    if (src < 0 || static_cast<uint64_t>(src) != run || src != dst_stride[outer - 1] ||
        __builtin_mul_overflow(run, static_cast<uint64_t>(shape[outer - 1]), &folded)) {
      break;
    }
    run = folded;
    --outer;
  }
  return VisitRuns(shape, outer, run, src_stride, dst_stride, 0, 0, copy_func);
}

// Strides are byte distances, hence the byte pointers. The type only selects the element width.
Status TransposeH2H(const int64_t* shape, uint64_t dims, const void* src, void* dst,
                    const int64_t* src_stride, const int64_t* dst_stride, DataType dtype) {
  const auto* from = static_cast<const uint8_t*>(src);
  auto* to = static_cast<uint8_t*>(dst);
  switch (dtype) {
    case INT8: return TransposeH2H<int8_t>(shape, dims, from, to, src_stride, dst_stride);
    case UINT8: return TransposeH2H<uint8_t>(shape, dims, from, to, src_stride, dst_stride);
    case INT16: return TransposeH2H<int16_t>(shape, dims, from, to, src_stride, dst_stride);
    case UINT16: return TransposeH2H<uint16_t>(shape, dims, from, to, src_stride, dst_stride);
    case INT32: return TransposeH2H<int32_t>(shape, dims, from, to, src_stride, dst_stride);
    case UINT32: return TransposeH2H<uint32_t>(shape, dims, from, to, src_stride, dst_stride);
    // Half-precision values move as their 16 bits.
    case FLOAT16: return TransposeH2H<uint16_t>(shape, dims, from, to, src_stride, dst_stride);
    case FLOAT32: return TransposeH2H<float>(shape, dims, from, to, src_stride, dst_stride);
  }
  return Status::INVALID_ARGUMENT;
}

}  // namespace vorn
