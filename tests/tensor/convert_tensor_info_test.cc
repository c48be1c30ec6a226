/*
 * Tests how tensor tables from a model file become TensorInfo descriptions. The fixture's Convert
 * serialises a small table with the FlatBuffers builder, resets the result and runs
 * DeviceBase::ConvertTensorInfo on the bytes. One table of cases lists the strides, size and span
 * of accepted input, another the check that refuses bad input. Both look at the returned status
 * and at the status of the description, because the two can differ. The remaining tests pin down
 * the log lines, the order in which fields are written and the filling of a moved-from
 * description.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "verbose_log.h"
#include "vorn/vorn_tensor_info.h"
#include "vorn_backend.h"
#include "vorn_model_generated.h"
#include "vorn_tensor_info_impl.h"

namespace vorn {
namespace {

using Vec = std::vector<int64_t>;

// One model tensor table, built with the generated builders; absent fields
// are std::nullopt.
struct Table {
  Table(binary::DataFormat format, std::optional<binary::DataType> dtype, std::optional<Vec> shape,
        std::optional<Vec> stride = std::nullopt, std::optional<Vec> block_layout = std::nullopt)
      : format(format),
        dtype(dtype),
        shape(std::move(shape)),
        stride(std::move(stride)),
        block_layout(std::move(block_layout)) {}

  binary::DataFormat format;
  std::optional<binary::DataType> dtype;
  std::optional<Vec> shape;
  std::optional<Vec> stride;
  std::optional<Vec> block_layout;
};

binary::DataType Type(binary::DataTypeClass type_class, uint8_t bits) {
  return binary::DataType(type_class, bits, 0);
}

const binary::DataType kInt8 = Type(binary::DataTypeClass_INT, 8);
const binary::DataType kUint8 = Type(binary::DataTypeClass_UINT, 8);
const binary::DataType kInt32 = Type(binary::DataTypeClass_INT, 32);
const binary::DataType kFloat16 = Type(binary::DataTypeClass_FLOAT, 16);
const binary::DataType kFloat32 = Type(binary::DataTypeClass_FLOAT, 32);

class ConvertTensorInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = testing::CaptureVerboseLog(); }

  // Converts `table` into `info_`; the table's bytes live in `fbb_`.
  Status Convert(const Table& table) {
    // Restarts the builder, which invalidates the bytes of the table converted before.
    fbb_.Clear();
    const binary::DataType* dtype = table.dtype ? &*table.dtype : nullptr;
    // A null pointer leaves the field out of the table, while an empty vector is stored as a
    // present field of length 0.
    const auto vec = [](const std::optional<Vec>& v) { return v ? &*v : nullptr; };
    fbb_.Finish(binary::CreateTensorInfoDirect(fbb_, table.format, dtype, "t", vec(table.shape), 0,
                                               vec(table.stride), vec(table.block_layout)));
    // Starts from a fresh description, so fields that a refused conversion did not write show
    // their defaults.
    info_ = TensorInfo();
    return binary::DeviceBase::ConvertTensorInfo(
        *flatbuffers::GetRoot<binary::TensorInfo>(fbb_.GetBufferPointer()), info_);
  }

  std::shared_ptr<testing::LogCapture> log_;
  flatbuffers::FlatBufferBuilder fbb_;
  TensorInfo info_;
};

struct Case {
  const char* name;
  Table table;
  // What ConvertTensorInfo returns. It may be ERR_UNDEFINED while `status`, taken from the
  // description itself, is OK.
  Status result;
  Status status;
  Vec strides;
  // Bytes up to the end of the last element.
  uint64_t size;
  // Padding bytes after `size`, so that size and span together give the memory size.
  uint64_t span;
  // Rows padded by the conversion itself still count as contiguous; the same kind of padding given
  // as explicit strides does not.
  bool contiguous;
};

TEST_F(ConvertTensorInfoTest, ModelTablesBecomeDescriptions) {
  // In "padded rows" a row of 5 bytes is rounded up to 64, which gives strides {192, 64, 1}. The
  // last element ends at 2 * 64 + 4 + 1 = 133, the whole takes 1 * 192, and the span is the
  // difference, 59. A row of 64 half floats is already 128 bytes and gets no padding, and rank 1
  // is not padded. In "block layout pads" the extent 4 grows to 6 in blocks of 3, so 6 * 4 = 24
  // bytes are needed for a size of 16 and the span is 8.
  const std::vector<Case> cases = {
      {"padded rows",
       {binary::DataFormat_FMT_ND, kInt8, Vec{1, 3, 5}},
       OK,
       OK,
       {192, 64, 1},
       133,
       59,
       true},
      {"rank-0 with strides",
       {binary::DataFormat_FMT_ND, kFloat32, Vec{}, Vec{4}},
       OK,
       OK,
       {},
       4,
       0,
       true},
      {"rank-0 with block layout",
       {binary::DataFormat_FMT_ND, kInt8, Vec{}, {}, Vec{2}},
       OK,
       OK,
       {},
       1,
       0,
       true},
      {"row of 64",
       {binary::DataFormat_FMT_ND, kFloat16, Vec{2, 64}},
       OK,
       OK,
       {128, 2},
       256,
       0,
       true},
      {"rank-1", {binary::DataFormat_FMT_ND, kUint8, Vec{7}}, OK, OK, {1}, 7, 0, true},
      {"two short rows",
       {binary::DataFormat_FMT_ND, kUint8, Vec{2, 5}},
       OK,
       OK,
       {64, 1},
       69,
       59,
       true},
      {"block layout fits",
       {binary::DataFormat_FMT_ND, kInt8, Vec{4, 4}, Vec{4, 1}, Vec{2, 8}},
       OK,
       OK,
       {4, 1},
       16,
       0,
       true},
      {"block layout pads",
       {binary::DataFormat_FMT_ND, kInt8, Vec{4, 4}, Vec{4, 1}, Vec{3, 3}},
       OK,
       OK,
       {4, 1},
       16,
       8,
       true},
      {"explicit padded strides",
       {binary::DataFormat_FMT_ND, kInt32, Vec{2, 3}, Vec{16, 4}},
       OK,
       OK,
       {16, 4},
       28,
       4,
       false},
      {"yuv strides",
       {binary::DataFormat_FMT_YUV420SP, kUint8, Vec{3, 4, 6}, Vec{6, 1, 6, 2, 1, 24}},
       OK,
       OK,
       {6, 1, 6, 2, 1, 24},
       36,
       0,
       true},
      // Documented: a data size of 0 still fills the description.
      {"stride list too short",
       {binary::DataFormat_FMT_ND, kInt8, Vec{2, 3}, Vec{3}},
       ERR_UNDEFINED,
       OK,
       {3},
       0,
       0,
       false},
      {"yuv without strides",
       {binary::DataFormat_FMT_YUV420SP, kUint8, Vec{3, 4, 6}},
       ERR_UNDEFINED,
       OK,
       {},
       0,
       0,
       true},
      // Zero strides: M is below the size, and the span stays 0 instead of
      // wrapping around.
      {"broadcast",
       {binary::DataFormat_FMT_ND, kInt8, Vec{2, 2}, Vec{0, 0}},
       OK,
       OK,
       {0, 0},
       1,
       0,
       false},
      // Negative extents are kept; they add nothing to size or span.
      {"negative extent",
       {binary::DataFormat_FMT_ND, kInt8, Vec{-4}, Vec{1}},
       OK,
       OK,
       {1},
       1,
       0,
       true},
      {"negative row", {binary::DataFormat_FMT_ND, kInt8, Vec{-3, 5}}, OK, OK, {64, 1}, 5, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Convert(c.table), c.result);
    EXPECT_EQ(info_.GetInitStatus(), c.status);
    // Dereferences the optional, so a row added to this table must give a shape.
    EXPECT_EQ(info_.Shape(), *c.table.shape);
    EXPECT_EQ(info_.Stride(), c.strides);
    EXPECT_EQ(info_.Size(), c.size);
    EXPECT_EQ(info_.SpanSize(), c.span);
    EXPECT_EQ(info_.MemSize(), c.size + c.span);
    EXPECT_EQ(info_.IsContiguous(), c.contiguous);
    EXPECT_EQ(info_.GetQuantInfo(), nullptr);
  }
}

// Follows the first row of the table above through to its log lines: 133 bytes of data and 59 of
// padding make 192.
TEST_F(ConvertTensorInfoTest, WorkedExampleReachesMemSize192) {
  ASSERT_EQ(Convert({binary::DataFormat_FMT_ND, kInt8, Vec{1, 3, 5}}), OK);
  EXPECT_EQ(info_.DataType(), INT8);
  EXPECT_EQ(info_.Format(), ND);
  EXPECT_EQ(info_.MemSize(), 192U);
  EXPECT_TRUE(
      log_->Contains("[VORN] ConvertTensorInfo: src.shape()->size()=3, dst shape.size()=3"));
  EXPECT_TRUE(
      log_->Contains("[VORN] Converted TensorInfo: TensorInfo: shape: [1,3,5], stride: "
                     "[192,64,1], dtype: INT8, format: ND, size: 133, memsize: 192"));
}

TEST_F(ConvertTensorInfoTest, RankZeroLines) {
  // The shape is absent, not empty. It is treated as rank 0, so the stride of 1 is dropped and the
  // block layout of 2 has no effect.
  ASSERT_EQ(Convert({binary::DataFormat_FMT_ND, kInt8, std::nullopt, Vec{1}, Vec{2}}), OK);
  // 4294967295 is -1 as a 32-bit unsigned value and marks the missing shape in the log.
  EXPECT_TRUE(log_->Contains("src.shape()->size()=4294967295, dst shape.size()=0"));
  EXPECT_TRUE(log_->Contains(
      "[VORN] ConvertTensorInfo: Rank0 scalar detected (empty shape), cleared stride."));
  EXPECT_TRUE(
      log_->Contains("[VORN] ConvertTensorInfo: Rank0 with block_layout, using default "
                     "aligned size calculation."));
}

struct Refusal {
  const char* name;
  Table table;
  // Shows how far the conversion came: UNINITIALIZED when a field was refused early,
  // INVALID_ARGUMENT when the strides, block layout or sizes were at fault.
  Status status;  // of the description afterwards
  const char* check;
};

TEST_F(ConvertTensorInfoTest, RefusedTables) {
  const int64_t big = int64_t{1} << 40;
  // The overflow rows fail at different steps. With stride 2^62, 4 elements already put the last
  // one at 3 * 2^62, beyond int64_t, while 2 elements have a size of 2^62 + 1 that fits and fail
  // on 2 * 2^62 = 2^63 for the span. With stride 2^61 the size of 4 elements fits as well, but
  // rounding the extent up to a block of 8 needs 2^64 bytes.
  const std::vector<Refusal> cases = {
      {"model format NHWC",
       {binary::DataFormat_FMT_NHWC, kInt8, Vec{2}},
       UNINITIALIZED,
       "'DataFormatConvert(src.format(), dst_impl->GetFormat())' FAILED!"},
      {"model format NCHW",
       {binary::DataFormat_FMT_NCHW, kInt8, Vec{2}},
       UNINITIALIZED,
       "'DataFormatConvert(src.format(), dst_impl->GetFormat())' FAILED!"},
      {"8-bit float",
       {binary::DataFormat_FMT_ND, Type(binary::DataTypeClass_FLOAT, 8), Vec{2}},
       UNINITIALIZED,
       "'DataTypeConvert(*src.dtype(), dst_impl->GetDataType())' FAILED!"},
      {"no dtype",
       {binary::DataFormat_FMT_ND, std::nullopt, Vec{2}},
       UNINITIALIZED,
       "'src.dtype() != nullptr' FAILED!"},
      {"block layout too short",
       {binary::DataFormat_FMT_ND, kInt8, Vec{4, 4}, {}, Vec{2}},
       UNINITIALIZED,
       "'src.block_layout()->size() == src.shape()->size()' FAILED!"},
      {"block extent 0",
       {binary::DataFormat_FMT_ND, kInt8, Vec{4, 4}, {}, Vec{2, 0}},
       INVALID_ARGUMENT,
       "block layout [2,0]"},
      {"negative block extent",
       {binary::DataFormat_FMT_ND, kInt8, Vec{4}, {}, Vec{-2}},
       INVALID_ARGUMENT,
       "block layout [-2]"},
      {"block layout over missing yuv strides",
       {binary::DataFormat_FMT_YUV420SP, kUint8, Vec{3, 4, 6}, {}, Vec{1, 2, 2}},
       INVALID_ARGUMENT,
       "block layout over strides []"},
      {"block layout over short strides",
       {binary::DataFormat_FMT_ND, kInt8, Vec{4, 4}, Vec{4}, Vec{2, 2}},
       INVALID_ARGUMENT,
       "block layout over strides [4]"},
      {"negative stride",
       {binary::DataFormat_FMT_ND, kInt8, Vec{4, 4}, Vec{-4, 1}},
       INVALID_ARGUMENT,
       "negative stride in [-4,1]"},
      {"padded strides overflow",
       {binary::DataFormat_FMT_ND, kInt32, Vec{big, big}},
       INVALID_ARGUMENT,
       "overflow"},
      {"row padding overflows",
       {binary::DataFormat_FMT_ND, kInt8, Vec{INT64_MAX}},
       INVALID_ARGUMENT,
       "overflow"},
      {"size overflows",
       {binary::DataFormat_FMT_ND, kInt8, Vec{4}, Vec{int64_t{1} << 62}},
       INVALID_ARGUMENT,
       "overflows"},
      {"span overflows",
       {binary::DataFormat_FMT_ND, kInt8, Vec{2}, Vec{int64_t{1} << 62}},
       INVALID_ARGUMENT,
       "overflows"},
      {"block span overflows",
       {binary::DataFormat_FMT_ND, kInt8, Vec{4}, Vec{int64_t{1} << 61}, Vec{8}},
       INVALID_ARGUMENT,
       "overflows"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows expect the same text, such as "overflows", so an old message would hide a
    // missing one.
    log_->Clear();
    EXPECT_EQ(Convert(c.table), INVALID_ARGUMENT);
    EXPECT_EQ(info_.GetInitStatus(), c.status);
    EXPECT_TRUE(log_->Contains(c.check));
  }
}

// Fixes the order of the writes: format, then data type, then shape. A refused format leaves the
// default ND in place, while a missing data type is noticed after the format YUV444SP has been
// stored and before the shape is.
TEST_F(ConvertTensorInfoTest, RefusedFormatWritesNothing) {
  ASSERT_EQ(Convert({binary::DataFormat_FMT_NCHW, kInt8, Vec{2, 3}}), INVALID_ARGUMENT);
  EXPECT_TRUE(info_.Shape().empty());
  EXPECT_EQ(info_.Format(), ND);

  ASSERT_EQ(Convert({binary::DataFormat_FMT_YUV444SP, std::nullopt, Vec{2, 3}}), INVALID_ARGUMENT);
  EXPECT_EQ(info_.Format(), YUV444SP);
  EXPECT_TRUE(info_.Shape().empty());
}

TEST_F(ConvertTensorInfoTest, DescriptionWithoutImplementationIsFilled) {
  const Vec shape{2, 3};
  fbb_.Finish(binary::CreateTensorInfoDirect(fbb_, binary::DataFormat_FMT_ND, &kInt8, "t", &shape));
  TensorInfo moved = TensorInfo::CreateNDInfo({1}, INT8);
  // Leaves `moved` without an implementation, so the conversion has to create one before it can
  // write a field.
  TensorInfo taken = std::move(moved);
  EXPECT_EQ(binary::DeviceBase::ConvertTensorInfo(
                *flatbuffers::GetRoot<binary::TensorInfo>(fbb_.GetBufferPointer()), moved),
            OK);
  EXPECT_EQ(moved.Shape(), (Vec{2, 3}));
}

}  // namespace
}  // namespace vorn
