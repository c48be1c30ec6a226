// Every product and every sum here rounds on its own. The build compiles this
// file with -ffp-contract=off, so no fused multiply-add replaces the pair even
// on targets that have one.

#include "vorn_quant_kernel.h"

#include "vorn_cast_rules.h"
#include "vorn_cpu_features.h"

namespace vorn {
namespace {

// Elements per step of the vector loop; see the casts' loops.
constexpr int64_t kRowStep = 64;

// The two modes apply their operations in opposite order so that one undoes the other: with scale
// 2 and add 3, 5 becomes 13, and Dequant with scale 0.5 and add -3 gives (13 - 3) * 0.5 = 5. A
// float holds 24 significant bits, so a large 32-bit integer may be rounded before the arithmetic
// starts, as 16777217 is to 16777216.
template <DataType SRC, DataType DST, QuantMode MODE>
inline ElementOf<DST> ScaleAddElement(ElementOf<SRC> value, float scale, float add) {
  const float x = cast::ToFloat<SRC>(value);
  if constexpr (MODE == Quant) {
    const float scaled = x * scale;
    return cast::FromFloat<DST>(scaled + add);
  } else {
    const float shifted = x + add;
    return cast::FromFloat<DST>(shifted * scale);
  }
}

// Must be inlined into the row functions below: only there is it compiled for the instruction set
// of the function around it.
template <DataType SRC, DataType DST, QuantMode MODE>
[[gnu::always_inline]] inline void ScaleAddRowBody(const ElementOf<SRC>* __restrict src,
                                                   ElementOf<DST>* __restrict dst, int64_t begin,
                                                   int64_t end, float scale, float add) {
  int64_t j = begin;
  // The inner loop has a constant count, which suits vectorisation. For 0 to 150, two steps cover
  // 0 to 127 and the loop after this one takes 128 to 149.
  for (; end - j >= kRowStep; j += kRowStep) {
    for (int64_t k = 0; k < kRowStep; ++k) {
      dst[j + k] = ScaleAddElement<SRC, DST, MODE>(src[j + k], scale, add);
    }
  }
  // Also does the whole work of a row shorter than 64 elements, with the same arithmetic per
  // element.
  for (; j < end; ++j) {
    dst[j] = ScaleAddElement<SRC, DST, MODE>(src[j], scale, add);
  }
}

// One row per instruction set, as for the casts.
template <DataType SRC, DataType DST, QuantMode MODE>
void ScaleAddRowBaseline(const ElementOf<SRC>* src, ElementOf<DST>* dst, int64_t begin, int64_t end,
                         float scale, float add) {
  ScaleAddRowBody<SRC, DST, MODE>(src, dst, begin, end, scale, add);
}

// May run only after cast::HasAvx2() has returned true; a processor without AVX2 would fault on
// its instructions.
template <DataType SRC, DataType DST, QuantMode MODE>
[[gnu::target("avx2")]] void ScaleAddRowAvx2(const ElementOf<SRC>* src, ElementOf<DST>* dst,
                                             int64_t begin, int64_t end, float scale, float add) {
  ScaleAddRowBody<SRC, DST, MODE>(src, dst, begin, end, scale, add);
}

// The signature shared by the row variants, which lets the walk stay independent of mode and
// instruction set.
template <DataType SRC, DataType DST>
using RowFn = void (*)(const ElementOf<SRC>*, ElementOf<DST>*, int64_t, int64_t, float, float);

// Takes off the outermost dimension at each level of recursion. For begin {4, 8} and end {6, 12}
// it visits rows 4 and 5 and converts elements 8 to 11 of each.
template <DataType SRC, DataType DST>
void WalkBlock(RowFn<SRC, DST> row, const ElementOf<SRC>* src, ElementOf<DST>* dst,
               const int64_t* begin, const int64_t* end, uint64_t ndim, const uint64_t* src_strides,
               const uint64_t* dst_strides, float scale, float add) {
  // The innermost stride is not read, since that dimension is dense. The pointers have been
  // advanced for the outer dimensions only, so the row function still starts at begin[0].
  if (ndim == 1) {
    row(src, dst, begin[0], end[0], scale, add);
    return;
  }
  // Strides are in bytes and pointers advance in elements: 20 bytes of FLOAT32 are 5. ByteSpan in
  // vorn_quant.cc rounds the same way, and its overlap test depends on the two agreeing.
  const uint64_t src_step = src_strides[0] / sizeof(ElementOf<SRC>);
  const uint64_t dst_step = dst_strides[0] / sizeof(ElementOf<DST>);
  for (int64_t i = begin[0]; i < end[0]; ++i) {
    const auto index = static_cast<uint64_t>(i);
    WalkBlock<SRC, DST>(row, src + index * src_step, dst + index * dst_step, begin + 1, end + 1,
                        ndim - 1, src_strides + 1, dst_strides + 1, scale, add);
  }
}

}  // namespace

template <DataType SRC, DataType DST, QuantMode MODE>
void BlockScaleAddKernel(const ElementOf<SRC>* src, ElementOf<DST>* dst, const int64_t* begin,
                         const int64_t* end, uint64_t ndim, const uint64_t* src_strides,
                         const uint64_t* dst_strides, float scale, float add) {
  // Without this, WalkBlock would pass its test for one dimension, read strides that do not exist
  // and wrap ndim - 1 around.
  if (ndim == 0) {
    return;
  }
  // Chosen once per block, so the rows of a block share one variant.
  const RowFn<SRC, DST> row =
      cast::HasAvx2() ? ScaleAddRowAvx2<SRC, DST, MODE> : ScaleAddRowBaseline<SRC, DST, MODE>;
  WalkBlock<SRC, DST>(row, src, dst, begin, end, ndim, src_strides, dst_strides, scale, add);
}

#define VORN_SCALE_ADD_KERNEL(S, D, M)                                                           \
  template void BlockScaleAddKernel<S, D, M>(const ElementOf<S>*, ElementOf<D>*, const int64_t*, \
                                             const int64_t*, uint64_t, const uint64_t*,          \
                                             const uint64_t*, float, float)
#define VORN_SCALE_ADD_MODES(S, D)    \
  VORN_SCALE_ADD_KERNEL(S, D, Quant); \
  VORN_SCALE_ADD_KERNEL(S, D, Dequant)
#define VORN_SCALE_ADD_DSTS(S)      \
  VORN_SCALE_ADD_MODES(S, INT8);    \
  VORN_SCALE_ADD_MODES(S, UINT8);   \
  VORN_SCALE_ADD_MODES(S, INT16);   \
  VORN_SCALE_ADD_MODES(S, UINT16);  \
  VORN_SCALE_ADD_MODES(S, INT32);   \
  VORN_SCALE_ADD_MODES(S, UINT32);  \
  VORN_SCALE_ADD_MODES(S, FLOAT16); \
  VORN_SCALE_ADD_MODES(S, FLOAT32)

// Each line instantiates 8 destinations in 2 modes, 128 kernels over the 8 sources. These are the
// combinations that the switches in vorn_quant.cc can select; one left out would fail at link
// time.
VORN_SCALE_ADD_DSTS(INT8);
VORN_SCALE_ADD_DSTS(UINT8);
VORN_SCALE_ADD_DSTS(INT16);
VORN_SCALE_ADD_DSTS(UINT16);
VORN_SCALE_ADD_DSTS(INT32);
VORN_SCALE_ADD_DSTS(UINT32);
VORN_SCALE_ADD_DSTS(FLOAT16);
VORN_SCALE_ADD_DSTS(FLOAT32);

#undef VORN_SCALE_ADD_DSTS
#undef VORN_SCALE_ADD_MODES
#undef VORN_SCALE_ADD_KERNEL

}  // namespace vorn
