#pragma once

// Data-type conversion on host memory: element-wise casts between the eight
// element types and block-wise quantisation and dequantisation with one scale
// and zero point per block. None of these functions saturates or reports out
// of range values; they return false only for arguments they cannot serve.

#include <cstdint>
#include <vector>

#include "vorn/vorn_types.h"
#include "vorn_utils.h"

namespace vorn {

// The C++ element behind each DataType; FLOAT16 is its raw bit pattern.
template <DataType T>
struct DataTypeElement;
template <>
struct DataTypeElement<INT8> {
  using type = int8_t;
};
template <>
struct DataTypeElement<UINT8> {
  using type = uint8_t;
};
template <>
struct DataTypeElement<INT16> {
  using type = int16_t;
};
template <>
struct DataTypeElement<UINT16> {
  using type = uint16_t;
};
template <>
struct DataTypeElement<INT32> {
  using type = int32_t;
};
template <>
struct DataTypeElement<UINT32> {
  using type = uint32_t;
};
template <>
struct DataTypeElement<FLOAT16> {
  using type = uint16_t;
};
template <>
struct DataTypeElement<FLOAT32> {
  using type = float;
};
template <DataType T>
using ElementOf = typename DataTypeElement<T>::type;

// FLOAT32 to the FLOAT16 pattern: normal results round to nearest with ties
// away from zero, subnormal results are truncated, every NaN becomes the quiet
// NaN 0x7E00 with its sign, magnitudes from 65520 up become infinity.
uint16_t FloatToHalf(float value);
// Exact for every pattern; NaN payloads are kept (shifted left by 13).
float HalfToFloat(uint16_t half);

// Converts `src_bytes / DataTypeSize(src_dtype)` elements of `src_data` into
// `dst_data`, which must have room for as many elements of `dst_dtype`.
// False, with nothing written, for a type outside the eight.
bool CastWithType(DataType src_dtype, DataType dst_dtype, const void* src_data, void* dst_data,
                  uint64_t src_bytes);

// The typed members behind the entry: element i of `src` into element i of
// `dst` for every i below `count` (a 64-bit count: more than 2^31 elements
// convert too). Overlapping ranges give the same result as disjoint ones.
// False, with nothing written, for a `dst_dtype` outside the eight, a null
// pointer with a non-zero count, or an overlap that needs a staging copy
// that cannot be allocated.
template <DataType SRC>
bool CastWithType(DataType dst_dtype, const ElementOf<SRC>* src, void* dst, uint64_t count);

extern template bool CastWithType<INT8>(DataType, const int8_t*, void*, uint64_t);
extern template bool CastWithType<UINT8>(DataType, const uint8_t*, void*, uint64_t);
extern template bool CastWithType<INT16>(DataType, const int16_t*, void*, uint64_t);
extern template bool CastWithType<UINT16>(DataType, const uint16_t*, void*, uint64_t);
extern template bool CastWithType<INT32>(DataType, const int32_t*, void*, uint64_t);
extern template bool CastWithType<UINT32>(DataType, const uint32_t*, void*, uint64_t);
extern template bool CastWithType<FLOAT16>(DataType, const uint16_t*, void*, uint64_t);
extern template bool CastWithType<FLOAT32>(DataType, const float*, void*, uint64_t);

// Quant stores x * (1 / scale) + zero point, Dequant (x - zero point) * scale.
enum QuantMode : int32_t { Quant = 0, Dequant = 1 };

// Walks `shape` in blocks of `block_shape` (row-major over the block grid)
// and converts block k with scales[k] and zero_points[k]. Strides are in
// bytes, one per dimension, the innermost dense; source and destination may
// overlap. False, with nothing written, when a type is outside the eight or
// the parameters cannot describe the walk: an empty shape, fewer strides or
// block extents than dimensions, an extent below 1, fewer zero points than
// the blocks that have a scale, or more blocks than 2^31 - 1. False, with the
// blocks before converted, when the scales run out.
template <QuantMode MODE>
bool BlockScaleAdd(DataType src_dtype, DataType dst_dtype, const void* src_data, void* dst_data,
                   const I64_VEC& shape, const I64_VEC& src_strides, const I64_VEC& dst_strides,
                   const I64_VEC& block_shape, const std::vector<float>& scales,
                   const std::vector<float>& zero_points);

// The same for one source type, dispatching on the destination type.
template <DataType SRC, QuantMode MODE>
bool BlockScaleAdd(DataType dst_dtype, const void* src_data, void* dst_data, const I64_VEC& shape,
                   const I64_VEC& src_strides, const I64_VEC& dst_strides,
                   const I64_VEC& block_shape, const std::vector<float>& scales,
                   const std::vector<float>& zero_points);

extern template bool BlockScaleAdd<Quant>(DataType, DataType, const void*, void*, const I64_VEC&,
                                          const I64_VEC&, const I64_VEC&, const I64_VEC&,
                                          const std::vector<float>&, const std::vector<float>&);
extern template bool BlockScaleAdd<Dequant>(DataType, DataType, const void*, void*, const I64_VEC&,
                                            const I64_VEC&, const I64_VEC&, const I64_VEC&,
                                            const std::vector<float>&, const std::vector<float>&);

}  // namespace vorn
