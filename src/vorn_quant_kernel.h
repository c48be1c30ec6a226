#pragma once

// The element loops of block-wise quantisation and dequantisation, one per
// source type, destination type and mode.

#include <cstdint>

#include "vorn_convert.h"

namespace vorn {

// Converts the elements from begin[d] (inclusive) to end[d] (exclusive) in
// every one of `ndim` dimensions: Quant stores x * scale + add, Dequant
// (x + add) * scale, each operation rounded on its own, the result cut to the
// destination type like a cast from FLOAT32. `src` and `dst` are the tensors'
// first elements; a stride advances its array by stride / element size
// elements, and the innermost dimension is dense. The two arrays must not
// overlap and must be aligned for their element types.
template <DataType SRC, DataType DST, QuantMode MODE>
void BlockScaleAddKernel(const ElementOf<SRC>* src, ElementOf<DST>* dst, const int64_t* begin,
                         const int64_t* end, uint64_t ndim, const uint64_t* src_strides,
                         const uint64_t* dst_strides, float scale, float add);

}  // namespace vorn
