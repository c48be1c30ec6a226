/*
 * Calls BlockScaleAddKernel directly on small arrays with results worked out by hand. Quant
 * computes in * scale + add and Dequant computes (in + add) * scale, and the result is then
 * converted to the destination type. A block is given by half-open begin and end indices per
 * dimension, with strides in bytes for each side. The tests cover which elements are touched, then
 * the arithmetic and its rounding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "cast_reference.h"
#include "vorn_convert.h"
#include "vorn_quant_kernel.h"

namespace vorn {
namespace {

using testing::Bits;

// One-dimensional run of the kernel over all of `in`.
template <DataType SRC, DataType DST, QuantMode MODE>
std::vector<ElementOf<DST>> RunKernel(const std::vector<ElementOf<SRC>>& in, float scale,
                                      float add) {
  std::vector<ElementOf<DST>> out(in.size());
  const int64_t begin = 0;
  const auto end = static_cast<int64_t>(in.size());
  // A zero stride works because the innermost dimension advances by whole elements, whatever
  // stride is passed for it. The addresses of single variables serve as arrays of length 1.
  const uint64_t stride = 0;
  BlockScaleAddKernel<SRC, DST, MODE>(in.data(), out.data(), &begin, &end, 1, &stride, &stride,
                                      scale, add);
  return out;
}

TEST(BlockScaleAddKernel, WritesOnlyTheBlockOfOneDimension) {
  const std::vector<float> in = {1, 2, 3, 4};
  std::vector<float> out = {-1, -1, -1, -1};
  const uint64_t stride = 4;
  // An empty range must write nothing, so the -1 values all survive.
  const int64_t empty_begin = 0;
  const int64_t empty_end = 0;
  BlockScaleAddKernel<FLOAT32, FLOAT32, Quant>(in.data(), out.data(), &empty_begin, &empty_end, 1,
                                               &stride, &stride, 2.0f, 0.0f);
  EXPECT_EQ(out, (std::vector<float>{-1, -1, -1, -1}));
  // The range [2, 3) selects just the third element: 3 * 2 + 0 = 6.
  const int64_t begin = 2;
  const int64_t end = 3;
  BlockScaleAddKernel<FLOAT32, FLOAT32, Quant>(in.data(), out.data(), &begin, &end, 1, &stride,
                                               &stride, 2.0f, 0.0f);
  EXPECT_EQ(out, (std::vector<float>{-1, -1, 6, -1}));
}

TEST(BlockScaleAddKernel, FollowsEachSideItsOwnStrides) {
  // A 4 x 4 float source with 16-byte rows, an int8 destination with 4-byte
  // rows, block rows 1-2 and columns 2-3.
  std::vector<float> in(16);
  for (size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<float>(i);
  }
  std::vector<int8_t> out(16, -1);
  const int64_t begin[] = {1, 2};
  const int64_t end[] = {3, 4};
  // The row strides are 16 bytes over 4-byte floats and 4 bytes over 1-byte integers, so both
  // sides advance by four elements. Using one side's byte stride for the other would land in the
  // wrong row.
  const uint64_t src_strides[] = {16, 4};
  const uint64_t dst_strides[] = {4, 1};
  BlockScaleAddKernel<FLOAT32, INT8, Quant>(in.data(), out.data(), begin, end, 2, src_strides,
                                            dst_strides, 1.0f, 0.0f);
  std::vector<int8_t> expected(16, -1);
  // Row 1, column 2 is element 1 * 4 + 2 = 6, and row 2 starts at 10. The source values equal
  // their indices, so the results do too.
  for (int offset : {6, 7, 10, 11}) {
    expected[offset] = static_cast<int8_t>(offset);
  }
  EXPECT_EQ(out, expected);
}

TEST(BlockScaleAddKernel, StridesThatAreNotElementMultiplesRoundDown) {
  // 18-byte rows of 4-byte floats advance by 4 elements.
  const std::vector<float> in = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<float> out(8, -1);
  const int64_t begin[] = {0, 0};
  const int64_t end[] = {2, 2};
  // 18 / 4 rounds down to 4, so the second row begins at element 4 and contributes 4 and 5.
  const uint64_t strides[] = {18, 4};
  BlockScaleAddKernel<FLOAT32, FLOAT32, Quant>(in.data(), out.data(), begin, end, 2, strides,
                                               strides, 1.0f, 0.0f);
  EXPECT_EQ(out, (std::vector<float>{0, 1, -1, -1, 4, 5, -1, -1}));
}

TEST(BlockScaleAddKernel, QuantisedValuesTruncateAndWrap) {
  // With scale 10, 12.9 becomes 129 and wraps to -127, 25.6 becomes 256 and wraps to 0, and -0.99
  // becomes -9.9 and truncates towards zero to -9. NaN gives 0 in INT8.
  const std::vector<float> in = {12.7f, 12.9f, 25.6f, 2.96f, -0.99f, 0.05f, NAN};
  EXPECT_EQ((RunKernel<FLOAT32, INT8, Quant>(in, 10.0f, 0.0f)),
            (std::vector<int8_t>{127, -127, 0, 29, -9, 0, 0}));
  // Here the sums are 126.5, 255.6 and 328. The fractions are cut, and 328 - 256 leaves 72.
  EXPECT_EQ((RunKernel<FLOAT32, UINT8, Quant>({-1.5f, 127.6f, 200.0f}, 1.0f, 128.0f)),
            (std::vector<uint8_t>{126, 255, 72}));
  // A 32-bit signed destination gives INT32_MIN for NaN and for a value out of range, while UINT32
  // below holds 3e9 and wraps -2 to 4294967294.
  EXPECT_EQ((RunKernel<FLOAT32, INT32, Quant>({NAN, 3e9f, -2.5f}, 1.0f, 0.0f)),
            (std::vector<int32_t>{INT32_MIN, INT32_MIN, -2}));
  EXPECT_EQ((RunKernel<FLOAT32, UINT32, Quant>({1.5e9f, -1.0f}, 2.0f, 0.0f)),
            (std::vector<uint32_t>{3000000000u, 4294967294u}));
}

TEST(BlockScaleAddKernel, DequantisationSubtractsBeforeScaling) {
  // The add is the negated zero point, so a zero point of 3 arrives as -3: (5 - 3) * 0.5 = 1 and
  // (-128 - 3) * 0.5 = -65.5.
  EXPECT_EQ((RunKernel<INT8, FLOAT32, Dequant>({5, -128, 127}, 0.5f, -3.0f)),
            (std::vector<float>{1.0f, -65.5f, 62.0f}));
  // 255 * 0.1 is 25.5, or 1.59375 * 2^4, which encodes as 0x4E60.
  EXPECT_EQ((RunKernel<UINT8, FLOAT16, Dequant>({255}, 0.1f, -0.0f)),
            (std::vector<uint16_t>{0x4E60}));
  // A float has 24 significant bits, so 4294967295 rounds to 2^32 on conversion.
  EXPECT_EQ((RunKernel<UINT32, FLOAT32, Dequant>({4294967295u}, 1.0f, 0.0f)),
            (std::vector<float>{4294967296.0f}));
}

TEST(BlockScaleAddKernel, HalfPrecisionGoesThroughFloat) {
  // 65504 * 2 lies beyond the half range and gives infinity, 0x7C00. The smallest subnormal
  // doubles exactly to 0x0002, so the intermediate float must not flush it to zero.
  EXPECT_EQ((RunKernel<FLOAT16, FLOAT16, Quant>({0x7BFF, 0x3C00, 0x0001}, 2.0f, 0.0f)),
            (std::vector<uint16_t>{0x7C00, 0x4000, 0x0002}));
  EXPECT_EQ((RunKernel<FLOAT16, INT16, Dequant>({0xC500}, 1.0f, 0.0f)), (std::vector<int16_t>{-5}));
}

TEST(BlockScaleAddKernel, SignedZerosFollowTheAddition) {
  // Adding +0 to -0 gives +0 in round-to-nearest, whereas -0 + -0 stays -0. The sign of the add
  // therefore shows in the result, and only the encoding reveals it, since the two zeros compare
  // equal.
  const std::vector<float> quantised = RunKernel<FLOAT32, FLOAT32, Quant>({-0.0f}, 1.0f, +0.0f);
  EXPECT_EQ(Bits(quantised[0]), Bits(+0.0f));
  const std::vector<float> dequantised = RunKernel<FLOAT32, FLOAT32, Dequant>({-0.0f}, 1.0f, -0.0f);
  EXPECT_EQ(Bits(dequantised[0]), Bits(-0.0f));
}

TEST(BlockScaleAddKernel, RoundsTheProductBeforeTheSum) {
  // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11; adding -1 then
  // leaves 2^-11, where a fused multiply-add would keep the 2^-24. Enough
  // elements to run through the vector loop as well as the tail.
  const float x = 1.0f + 0x1p-12f;
  const std::vector<float> in(67, x);
  for (float value : RunKernel<FLOAT32, FLOAT32, Quant>(in, x, -1.0f)) {
    ASSERT_EQ(value, 0x1p-11f);
  }
}

}  // namespace
}  // namespace vorn
