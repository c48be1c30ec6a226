/*
 * Exercises BlockScaleAdd, which cuts a tensor into blocks and applies one scale and one zero
 * point to each: x * (1 / scale) + zero point for Quant, (x - zero point) * scale for Dequant.
 * FloatBlocks covers the dense float cases, and direct calls cover other types, padded rows and
 * shared buffers. Destinations are filled beforehand, so an element that was not written can be
 * recognised. Two kinds of failure are told apart: bad parameters leave the destination untouched,
 * while running out of scales keeps the blocks already converted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture_log.h"
#include "vorn_convert.h"

namespace vorn {
namespace {

// Strides are in bytes and are built from the last dimension outwards. For shape {4, 6} and 4-byte
// elements the last stride is 4 and the first 4 * 6 = 24.
I64_VEC DenseStrides(const I64_VEC& shape, int64_t element_size) {
  I64_VEC strides(shape.size());
  int64_t stride = element_size;
  for (size_t d = shape.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= shape[d];
  }
  return strides;
}

// Consecutive values make an element that ends up in the wrong place visible.
std::vector<float> Iota(size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) {
    values[i] = static_cast<float>(i);
  }
  return values;
}

// A dense FLOAT32 to FLOAT32 conversion of `in`, whose destination starts
// filled with -1.
struct FloatBlocks {
  I64_VEC shape;
  I64_VEC block_shape;
  // One entry per block, numbered row-major over the grid of blocks; zero_points is indexed the
  // same way.
  std::vector<float> scales;
  std::vector<float> zero_points;

  // The mode is a template argument of BlockScaleAdd, so the runtime value has to choose between
  // two instantiations. The fill happens before the call, so out must not be the same vector as
  // in.
  bool Run(QuantMode mode, const std::vector<float>& in, std::vector<float>& out) const {
    out.assign(in.size(), -1.0f);
    const I64_VEC strides = DenseStrides(shape, 4);
    return mode == Quant
               ? BlockScaleAdd<Quant>(FLOAT32, FLOAT32, in.data(), out.data(), shape, strides,
                                      strides, block_shape, scales, zero_points)
               : BlockScaleAdd<Dequant>(FLOAT32, FLOAT32, in.data(), out.data(), shape, strides,
                                        strides, block_shape, scales, zero_points);
  }
};

// The block of each element of a 4 x 6 tensor cut into 2 x 4 blocks.
int BlockOf(int row, int column) { return (row / 2) * 2 + column / 4; }

// The grid is 2 x 2 and its right-hand blocks are only 2 columns wide. Element (3, 5) holds 23 and
// lies in block 3, so it becomes 23 * 8 + 300 = 484.
TEST(BlockScaleAdd, NumbersBlocksRowMajorOverTheGrid) {
  const FloatBlocks blocks{{4, 6}, {2, 4}, {1.0f, 0.5f, 0.25f, 0.125f}, {0, 100, 200, 300}};
  const std::vector<float> in = Iota(24);
  std::vector<float> out;
  ASSERT_TRUE(blocks.Run(Quant, in, out));
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 6; ++column) {
      const int k = BlockOf(row, column);
      const float x = in[row * 6 + column];
      // Multiplies by the reciprocal, as the conversion does; with scales that are powers of two
      // the exact comparison holds.
      EXPECT_EQ(out[row * 6 + column], x * (1.0f / blocks.scales[k]) + blocks.zero_points[k])
          << row << "," << column;
    }
  }
}

// The input 8 gives 8 in row 0, (8 - 1) * 2 = 14 in row 1 and (8 - 2) * 4 = 24 in row 2.
TEST(BlockScaleAdd, PerRowBlocksUseOneParameterPairPerRow) {
  const FloatBlocks blocks{{3, 5}, {1, 5}, {1.0f, 2.0f, 4.0f}, {0, 1, 2}};
  const std::vector<float> in(15, 8.0f);
  std::vector<float> out;
  ASSERT_TRUE(blocks.Run(Dequant, in, out));
  for (int i = 0; i < 15; ++i) {
    const int row = i / 5;
    EXPECT_EQ(out[i], (8.0f - blocks.zero_points[row]) * blocks.scales[row]) << i;
  }
}

// Block extents may exceed the shape, and block dimensions beyond its rank are ignored. In each
// case one parameter pair serves all elements: 1.25 * 2 + 3 = 5.5.
TEST(BlockScaleAdd, OneBlockWhenTheBlockCoversTheShape) {
  for (const I64_VEC& block_shape : {I64_VEC{4, 6}, I64_VEC{9, 100}, I64_VEC{4, 6, 7}}) {
    const FloatBlocks blocks{{4, 6}, block_shape, {0.5f}, {3.0f}};
    std::vector<float> out;
    ASSERT_TRUE(blocks.Run(Quant, std::vector<float>(24, 1.25f), out));
    EXPECT_EQ(out, std::vector<float>(24, 5.5f));
  }
}

TEST(BlockScaleAdd, QuantisationAndDequantisationInvertEachOther) {
  const FloatBlocks blocks{{1}, {1}, {0.5f}, {3.0f}};
  std::vector<float> out;
  ASSERT_TRUE(blocks.Run(Quant, {1.25f}, out));
  EXPECT_EQ(out[0], 5.5f);
  ASSERT_TRUE(blocks.Run(Dequant, {5.5f}, out));
  EXPECT_EQ(out[0], 1.25f);
  // A negative zero point is still subtracted: (5 + 3) * 0.5 = 4.
  const FloatBlocks negative{{1}, {1}, {0.5f}, {-3.0f}};
  ASSERT_TRUE(negative.Run(Dequant, {5.0f}, out));
  EXPECT_EQ(out[0], 4.0f);
}

// Two rows make two blocks, so only the first two of the five pairs count: 2 * 1 + 0 = 2, then 2 *
// 0.5 + 0 = 1.
TEST(BlockScaleAdd, ExtraParametersAreIgnored) {
  const FloatBlocks blocks{{2, 2}, {1, 2}, {1, 2, 4, 8, 16}, {0, 0, 5, 5, 5}};
  std::vector<float> out;
  ASSERT_TRUE(blocks.Run(Quant, {2, 2, 2, 2}, out));
  EXPECT_EQ(out, (std::vector<float>{2, 2, 1, 1}));
}

// No element means no block, so even empty parameter lists are enough and the call succeeds.
TEST(BlockScaleAdd, AnEmptyDimensionVisitsNothing) {
  const FloatBlocks blocks{{3, 0}, {1, 1}, {}, {}};
  std::vector<float> out;
  EXPECT_TRUE(blocks.Run(Quant, {}, out));
}

// The reciprocal of 0 is infinity: 2 * inf + 1 stays infinite, while 0 * inf is NaN. A zero scale
// is therefore not refused.
TEST(BlockScaleAdd, AZeroScaleGivesAnInfiniteReciprocal) {
  const FloatBlocks blocks{{2}, {2}, {0.0f}, {1.0f}};
  std::vector<float> out;
  ASSERT_TRUE(blocks.Run(Quant, {2.0f, 0.0f}, out));
  EXPECT_EQ(out[0], INFINITY);
  EXPECT_TRUE(std::isnan(out[1]));
}

// Four blocks meet three scales. Blocks 0 to 2 are converted, and block 3, rows 2 and 3 in columns
// 4 and 5, keeps the fill value.
TEST(BlockScaleAdd, RunningOutOfScalesKeepsTheBlocksBefore) {
  const std::shared_ptr<testing::LogCapture> log = testing::CaptureLog();
  const FloatBlocks blocks{{4, 6}, {2, 4}, {1, 1, 1}, {10, 20, 30}};
  const std::vector<float> in = Iota(24);
  std::vector<float> out;
  EXPECT_FALSE(blocks.Run(Quant, in, out));
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 6; ++column) {
      const int k = BlockOf(row, column);
      const float expected = k < 3 ? in[row * 6 + column] + blocks.zero_points[k] : -1.0f;
      EXPECT_EQ(out[row * 6 + column], expected) << row << "," << column;
    }
  }
  // The missing scale is reported once, and then each of the two nested walk calls reports the
  // failure it passes up, one per dimension.
  int index_checks = 0;
  int walk_checks = 0;
  for (const std::string& message : log->Messages()) {
    index_checks += message.find("'index < scale.size()' FAILED!") != std::string::npos;
    walk_checks += message.find("'ForSubDims<T>(shape, steps, coord, dim + 1, func)' FAILED!") !=
                   std::string::npos;
  }
  EXPECT_EQ(index_checks, 1);
  EXPECT_EQ(walk_checks, 2);
}

TEST(BlockScaleAdd, EmptyScalesWriteNothing) {
  const FloatBlocks blocks{{2, 2}, {1, 1}, {}, {}};
  std::vector<float> out;
  EXPECT_FALSE(blocks.Run(Dequant, {1, 2, 3, 4}, out));
  EXPECT_EQ(out, std::vector<float>(4, -1.0f));
}

// Parameters that cannot describe the walk are refused before any block is
// converted.
struct BadParameters {
  const char* what;
  I64_VEC block_shape;
  I64_VEC strides;
  std::vector<float> zero_points;
};

// Shape {2, 4} in {1, 2} blocks makes four blocks, matching the four scales. The first case is
// thus one zero point short and is refused at the start, unlike a shortage of scales, which is met
// during the walk.
TEST(BlockScaleAdd, RefusesUnusableParametersWithoutWriting) {
  const I64_VEC shape = {2, 4};
  const I64_VEC dense = DenseStrides(shape, 4);
  const BadParameters cases[] = {
      {"fewer zero points than blocks with a scale", {1, 2}, dense, {0, 0, 0}},
      {"block shape shorter than the shape", {2}, dense, {0, 0, 0, 0}},
      {"strides shorter than the shape", {1, 2}, {16}, {0, 0, 0, 0}},
      {"block extent 0", {1, 0}, dense, {0, 0, 0, 0}},
      {"negative block extent", {-1, 2}, dense, {0, 0, 0, 0}},
  };
  const std::vector<float> scales = {1, 1, 1, 1};
  const std::vector<float> in = Iota(8);
  for (const BadParameters& bad : cases) {
    std::vector<float> out(8, -1.0f);
    EXPECT_FALSE(BlockScaleAdd<Quant>(FLOAT32, FLOAT32, in.data(), out.data(), shape, bad.strides,
                                      bad.strides, bad.block_shape, scales, bad.zero_points))
        << bad.what;
    EXPECT_EQ(out, std::vector<float>(8, -1.0f)) << bad.what;
  }
  // A tensor without dimensions is refused too, although its strides and block shape agree with it
  // in rank.
  std::vector<float> out(8, -1.0f);
  EXPECT_FALSE(
      BlockScaleAdd<Quant>(FLOAT32, FLOAT32, in.data(), out.data(), {}, {}, {}, {}, scales, scales))
      << "empty shape";
}

// Zero points are needed only for blocks that have a scale: of three blocks two do, so two are
// enough. Those give 0 + 5 and 0 + 6 before the third block fails.
TEST(BlockScaleAdd, FewerZeroPointsThanBlocksIsFineWhenTheScalesRunOutFirst) {
  const FloatBlocks blocks{{3}, {1}, {1, 1}, {5, 6}};
  std::vector<float> out;
  EXPECT_FALSE(blocks.Run(Quant, {0, 0, 0}, out));
  EXPECT_EQ(out, (std::vector<float>{5, 6, -1}));
}

// One-element blocks over 2^20 x 2^20 make 2^40 blocks, more than a 32-bit index can count. The
// pointers refer to a single float because no such tensor is allocated.
TEST(BlockScaleAdd, RefusesAGridBeyondTheBlockIndex) {
  const I64_VEC shape = {int64_t{1} << 20, int64_t{1} << 20};
  const I64_VEC strides = {int64_t{1} << 22, 4};
  float unused = 0;
  EXPECT_FALSE(BlockScaleAdd<Quant>(FLOAT32, FLOAT32, &unused, &unused, shape, strides, strides,
                                    {1, 1}, {1.0f}, {0.0f}));
}

TEST(BlockScaleAdd, RefusesUnknownTypesWithoutWriting) {
  const std::vector<float> in = {1, 2};
  // Each pair puts the unusable value, 8 or -1, on one side and 7 on the other, so both source and
  // destination are covered.
  for (const auto& [src, dst] : {std::pair<int, int>{8, 7}, {7, 8}, {-1, 7}, {7, -1}}) {
    std::vector<float> out(2, -1.0f);
    const I64_VEC strides = {4};
    EXPECT_FALSE(BlockScaleAdd<Dequant>(static_cast<DataType>(src), static_cast<DataType>(dst),
                                        in.data(), out.data(), {2}, strides, strides, {1}, {1, 1},
                                        {0, 0}))
        << src << " -> " << dst;
    EXPECT_EQ(out, std::vector<float>(2, -1.0f));
  }
}

TEST(BlockScaleAdd, QuantisesIntoIntegersWithTheirOwnStrides) {
  // A 2 x 3 float source whose rows are padded to 4 elements, into a dense
  // int8 destination, per-row parameters.
  const std::vector<float> in = {1.0f, 2.5f, -3.0f, 99.0f, 10.0f, 20.0f, 30.0f, 99.0f};
  std::vector<int8_t> out(6, 0x55);
  const I64_VEC src_strides = {16, 4};
  const I64_VEC dst_strides = {3, 1};
  // Row 0 gives 1 * 2 + 1 = 3, then 6 and -5; row 1 gives 10 * 0.1 - 2 = -1, then 0 and 1. The 99
  // padding would show up in the result if the 16-byte source stride were ignored.
  ASSERT_TRUE(BlockScaleAdd<Quant>(FLOAT32, INT8, in.data(), out.data(), {2, 3}, src_strides,
                                   dst_strides, {1, 3}, {0.5f, 10.0f}, {1.0f, -2.0f}));
  EXPECT_EQ(out, (std::vector<int8_t>{3, 6, -5, -1, 0, 1}));
}

TEST(BlockScaleAdd, InPlaceConversionReadsTheSourceBeforeOverwritingIt) {
  // Quantising FLOAT32 into INT8 over the same start, and dequantising INT8
  // into FLOAT32 over the same start (which writes ahead of the source).
  const I64_VEC shape = {3, 64};
  const std::vector<float> scales = {0.5f, 0.25f, 2.0f};
  const std::vector<float> zero_points = {1.0f, -1.0f, 0.0f};
  std::vector<float> values(3 * 64);
  for (size_t i = 0; i < values.size(); ++i) {
    // Runs through -11 to 11. The widest scaled range, in row 1, is -45 to 43, so the results fit
    // into int8.
    values[i] = static_cast<float>(static_cast<int>(i % 23) - 11);
  }
  // The result in a separate buffer serves as reference for the in-place run.
  std::vector<int8_t> expected_int8(values.size());
  ASSERT_TRUE(BlockScaleAdd<Quant>(FLOAT32, INT8, values.data(), expected_int8.data(), shape,
                                   DenseStrides(shape, 4), DenseStrides(shape, 1), {1, 64}, scales,
                                   zero_points));
  std::vector<float> buffer = values;
  ASSERT_TRUE(BlockScaleAdd<Quant>(FLOAT32, INT8, buffer.data(), buffer.data(), shape,
                                   DenseStrides(shape, 4), DenseStrides(shape, 1), {1, 64}, scales,
                                   zero_points));
  // Only the first 192 bytes hold results; the rest of the float buffer is left out of the
  // comparison.
  EXPECT_EQ(std::memcmp(buffer.data(), expected_int8.data(), expected_int8.size()), 0);

  std::vector<float> expected_float(values.size());
  ASSERT_TRUE(BlockScaleAdd<Dequant>(INT8, FLOAT32, expected_int8.data(), expected_float.data(),
                                     shape, DenseStrides(shape, 1), DenseStrides(shape, 4), {1, 64},
                                     scales, zero_points));
  // Places the 192 int8 values at the front of the 768-byte buffer. Row 0 alone writes 64 * 4 =
  // 256 bytes of floats, so the sources of rows 1 and 2 have to be read before it is written.
  std::memcpy(buffer.data(), expected_int8.data(), expected_int8.size());
  ASSERT_TRUE(BlockScaleAdd<Dequant>(INT8, FLOAT32, buffer.data(), buffer.data(), shape,
                                     DenseStrides(shape, 1), DenseStrides(shape, 4), {1, 64},
                                     scales, zero_points));
  EXPECT_EQ(buffer, expected_float);
}

}  // namespace
}  // namespace vorn
