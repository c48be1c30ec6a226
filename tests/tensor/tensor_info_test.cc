/*
 * Checks how a tensor description derives strides, byte sizes, contiguity and order from a shape,
 * type, strides and span, and how it answers input it has to refuse. Tables of cases drive the
 * size and matching tests, while the others build a description, derive another from it and
 * compare the two. The fixture captures the verbose log before a test body runs, so a refusal can
 * be checked by its status and by its message. Some tests reach through impl() for the order
 * checks, and the last ones call the shape and stride helpers directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "verbose_log.h"
#include "vorn/vorn_tensor_info.h"
#include "vorn_tensor_info_impl.h"
#include "vorn_tensor_info_utils.h"

namespace vorn {
namespace {

using Vec = std::vector<int64_t>;
// Sentinel expected from Size() and MemSize() when a byte count cannot be represented. It is
// distinct from 0, which is the answer for a stride list of the wrong length.
constexpr uint64_t kInvalid = TensorInfo::TensorInfoImpl::kInvalidSize;

class TensorInfoTest : public ::testing::Test {
 protected:
  // Runs before the test body, so messages logged while a description is being created are
  // captured too.
  void SetUp() override { log_ = testing::CaptureVerboseLog(); }
  std::shared_ptr<testing::LogCapture> log_;
};

// ---- sizes, contiguity and C order

struct SizeCase {
  const char* name;
  Vec shape;
  DataType dtype;
  // Left empty, the strides are derived in C order. A given list is kept as it is, even when the
  // description is refused.
  Vec stride;
  // Extra bytes that count towards mem_size but not towards size.
  size_t span;
  Status status;
  Vec expected_stride;
  uint64_t size;
  // size plus span, or kInvalid when size is already invalid or the sum would wrap.
  uint64_t mem_size;
  bool contiguous;
  // Separate from contiguous: padded rows are in C order and yet leave gaps.
  bool c_order;
};

// The strided size is the sum of (extent - 1) * stride over the dimensions, plus one element.
// Padded rows give 1*64 + 2*16 + 3*4 + 4 = 112. The permuted strides give 1*4 + 2*32 + 3*8 + 4 =
// 96, the same as the compact size, and still do not count as contiguous.
TEST_F(TensorInfoTest, SizesContiguityAndOrderFollowShapeStridesAndSpan) {
  const int64_t big = int64_t{1} << 40;
  // An extent of 0 or below is skipped in the sum, so {2, 0, 3} takes 2*1 + 1 = 3 bytes and {-1,
  // 4} takes 3*4 + 4 = 16. The strided overflow case reaches 2 * 2^62 = 2^63, one past the largest
  // int64_t. In the span case 4 + (2^64 - 2) would wrap to 2, so MemSize() turns invalid while
  // Size() stays 4.
  const std::vector<SizeCase> cases = {
      {"c order with span", {2, 3, 4}, FLOAT32, {}, 16, OK, {48, 16, 4}, 96, 112, true, true},
      {"padded rows", {2, 3, 4}, FLOAT32, {64, 16, 4}, 0, OK, {64, 16, 4}, 112, 112, false, true},
      {"permuted", {2, 3, 4}, FLOAT32, {4, 32, 8}, 0, OK, {4, 32, 8}, 96, 96, false, false},
      {"explicit c order", {2, 3, 4}, FLOAT32, {48, 16, 4}, 0, OK, {48, 16, 4}, 96, 96, true, true},
      {"short stride list", {2, 3, 4}, FLOAT32, {48, 16}, 0, OK, {48, 16}, 0, 0, false, true},
      {"scalar", {}, FLOAT16, {}, 0, OK, {}, 2, 2, true, true},
      {"scalar with span", {}, INT32, {}, 4, OK, {}, 4, 8, true, true},
      // Extents of 0 and 1 add nothing to the strided span.
      {"zero extent", {2, 0, 3}, INT8, {}, 0, OK, {0, 3, 1}, 3, 3, true, false},
      {"broadcast", {4, 5}, INT16, {0, 2}, 0, OK, {0, 2}, 10, 10, false, false},
      {"largest exact",
       {int64_t{1} << 62},
       INT8,
       {},
       0,
       OK,
       {1},
       uint64_t{1} << 62,
       uint64_t{1} << 62,
       true,
       true},
      // Refused: kept as given, but no size a caller could trust.
      {"product overflows",
       {big, big},
       FLOAT32,
       {},
       0,
       INVALID_ARGUMENT,
       {},
       kInvalid,
       kInvalid,
       true,
       true},
      {"strided overflows",
       {3, 4},
       INT8,
       {int64_t{1} << 62, 1},
       0,
       INVALID_ARGUMENT,
       {int64_t{1} << 62, 1},
       kInvalid,
       kInvalid,
       false,
       true},
      {"span overflows",
       {4},
       INT8,
       {},
       std::numeric_limits<size_t>::max() - 1,
       INVALID_ARGUMENT,
       {1},
       4,
       kInvalid,
       true,
       true},
      {"negative dimension",
       {-1, 4},
       FLOAT32,
       {},
       0,
       INVALID_ARGUMENT,
       {16, 4},
       16,
       16,
       true,
       true},
      {"negative stride",
       {3, 4},
       INT8,
       {-4, 1},
       0,
       INVALID_ARGUMENT,
       {-4, 1},
       kInvalid,
       kInvalid,
       false,
       false},
      {"unknown type",
       {2},
       static_cast<DataType>(9),
       {},
       0,
       INVALID_ARGUMENT,
       {},
       kInvalid,
       kInvalid,
       true,
       true},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TensorInfo info = TensorInfo::CreateNDInfo(c.shape, c.dtype, c.stride, c.span);
    EXPECT_EQ(info.GetInitStatus(), c.status);
    // A refused description still reports the shape, format and span it was given, so these checks
    // hold for the refused cases as well.
    EXPECT_EQ(info.Shape(), c.shape);
    EXPECT_EQ(info.Format(), ND);
    EXPECT_EQ(info.SpanSize(), c.span);
    // A valid scalar really has no strides, so an empty expectation is compared when the status is
    // OK and skipped for refused cases.
    if (!c.expected_stride.empty() || c.status == OK) {
      EXPECT_EQ(info.Stride(), c.expected_stride);
    }
    EXPECT_EQ(info.Size(), c.size);
    EXPECT_EQ(info.MemSize(), c.mem_size);
    EXPECT_EQ(info.IsContiguous(), c.contiguous);
    EXPECT_EQ(info.impl()->IsCOrder(), c.c_order);
  }
}

TEST_F(TensorInfoTest, RefusedCreationLogsItsCheck) {
  // 2^40 * 2^40 elements of 4 bytes make 2^82 bytes, so creation fails in the size computation.
  const TensorInfo info = TensorInfo::CreateNDInfo({int64_t{1} << 40, int64_t{1} << 40}, FLOAT32);
  EXPECT_EQ(info.GetInitStatus(), INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains("does not fit in 64 bits"));
  // The second message quotes the source text of the failed check, so renaming an argument of that
  // call changes the expected string.
  EXPECT_TRUE(
      log_->Contains("'TensorInfo::TensorInfoImpl::InitNdInfo(*info.pimpl_, shape, dtype, "
                     "stride, span_size) == Status::OK' FAILED!"));
}

// A default description is uninitialised and still has the size of one INT8 scalar, 1 byte.
TEST_F(TensorInfoTest, DefaultAndMovedFromDescriptions) {
  const TensorInfo info;
  EXPECT_EQ(info.GetInitStatus(), UNINITIALIZED);
  EXPECT_EQ(info.Format(), ND);
  EXPECT_EQ(info.DataType(), INT8);
  EXPECT_EQ(info.Size(), 1U);
  EXPECT_EQ(info.MemSize(), 1U);

  TensorInfo source = TensorInfo::CreateNDInfo({2, 3}, FLOAT32, {}, 8);
  const TensorInfo taken = std::move(source);
  EXPECT_EQ(taken.SpanSize(), 8U);
  // Queries on a moved-from description still have defined answers: zero for the span and the type
  // size, and UNINITIALIZED as the status.
  EXPECT_EQ(source.SpanSize(), 0U);
  EXPECT_EQ(source.DataTypeSize(), 0U);
  EXPECT_EQ(source.GetInitStatus(), UNINITIALIZED);
}

// ---- equality and matching

struct MatchCase {
  const char* name;
  TensorInfo a;
  TensorInfo b;
  // Expected from operator==, which takes a scalar as equal to [1] and missing strides as equal to
  // C order ones.
  bool equal;
  // Expected from IsMatch(), which ignores strides but tells a scalar from [1].
  bool match;
  // Expected from IsMatchWithOrder(), which also compares the stored strides, so an empty list
  // differs from an explicit C order one.
  bool match_with_order;
};

// Fills the impl directly to get an empty stride list, which CreateNDInfo() would replace with C
// order strides. The status is set by hand because no creation check runs here.
TensorInfo WithoutStrides(const Vec& shape, DataType dtype) {
  auto* impl = new TensorInfo::TensorInfoImpl();
  impl->GetShape() = shape;
  impl->GetDataType() = dtype;
  impl->GetStatus() = OK;
  return TensorInfo(impl);
}

// Equality and matching do not imply each other: a scalar equals [1] without matching it, and
// padded rows match compact ones without being equal. Span and quantisation parameters affect none
// of the three comparisons. The padded pair appears in both directions to show that matching is
// symmetric there.
TEST_F(TensorInfoTest, EqualityAgainstMatching) {
  const TensorInfo scalar = TensorInfo::CreateNDInfo({}, FLOAT32);
  auto quantised = TensorInfo::CreateNDInfo({2, 3}, INT8);
  quantised.SetQuantInfo(std::make_shared<QuantInfo>(QuantInfo{{0.f}, {0.5f}, {2, 3}}));
  const std::vector<MatchCase> cases = {
      {"scalar and [1]", scalar, TensorInfo::CreateNDInfo({1}, FLOAT32), true, false, false},
      {"scalar and its formular form", scalar, scalar.AsFormular(), true, false, false},
      {"explicit c order and none", TensorInfo::CreateNDInfo({2, 3}, FLOAT32),
       WithoutStrides({2, 3}, FLOAT32), true, true, false},
      {"padded and c order", TensorInfo::CreateNDInfo({2, 3}, FLOAT32, {16, 4}),
       TensorInfo::CreateNDInfo({2, 3}, FLOAT32), false, true, false},
      {"c order and padded", TensorInfo::CreateNDInfo({2, 3}, FLOAT32),
       TensorInfo::CreateNDInfo({2, 3}, FLOAT32, {16, 4}), false, true, false},
      {"same padding", TensorInfo::CreateNDInfo({2, 3}, FLOAT32, {16, 4}),
       TensorInfo::CreateNDInfo({2, 3}, FLOAT32, {16, 4}), true, true, true},
      {"span only", TensorInfo::CreateNDInfo({2, 3}, FLOAT32, {}, 64),
       TensorInfo::CreateNDInfo({2, 3}, FLOAT32), true, true, true},
      {"quantisation only", quantised, TensorInfo::CreateNDInfo({2, 3}, INT8), true, true, true},
      {"type", TensorInfo::CreateNDInfo({2, 3}, INT16), TensorInfo::CreateNDInfo({2, 3}, UINT16),
       false, false, false},
      {"shape", TensorInfo::CreateNDInfo({2, 3}, INT8), TensorInfo::CreateNDInfo({3, 2}, INT8),
       false, false, false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
    EXPECT_EQ(c.a.IsMatch(c.b), c.match);
    EXPECT_EQ(c.a.impl()->IsMatchWithOrder(*c.b.impl()), c.match_with_order);
  }
}

TEST_F(TensorInfoTest, FailedMatchLogsBothDescriptions) {
  const TensorInfo a = TensorInfo::CreateNDInfo({1, 3, 224, 224}, FLOAT32);
  const TensorInfo b = TensorInfo::CreateNDInfo({1, 3, 224}, FLOAT16);
  EXPECT_FALSE(a.IsMatch(b));
  // Types and formats are logged as enum values, so FLOAT32 shows as 7, FLOAT16 as 6 and ND as 5.
  // Renumbering the enums changes these strings.
  EXPECT_TRUE(log_->Contains("[VORN] shape:[1,3,224,224], dtype:7, format:5"));
  EXPECT_TRUE(log_->Contains("[VORN] other.shape:[1,3,224], other.dtype:6, other.format:5"));
}

// ---- derived descriptions

TEST_F(TensorInfoTest, AsTypeRewritesStridesAndQuantisation) {
  auto quant = std::make_shared<QuantInfo>(QuantInfo{{1.f}, {0.5f}, {1, 4}});
  TensorInfo padded = TensorInfo::CreateNDInfo({2, 4}, INT8, {64, 1}, 8);
  padded.SetQuantInfo(quant);

  // The row padding of 64 is dropped: four FLOAT16 elements give the new strides {8, 2}. The span
  // of 8 bytes is carried over unscaled, and the quantisation parameters are dropped because the
  // type changed.
  const TensorInfo half = padded.AsType(FLOAT16);
  EXPECT_EQ(half.GetInitStatus(), OK);
  EXPECT_EQ(half.Stride(), (Vec{8, 2}));
  EXPECT_TRUE(half.IsContiguous());
  EXPECT_EQ(half.SpanSize(), 8U);
  EXPECT_EQ(half.GetQuantInfo(), nullptr);

  // Converting to the same type still compacts the strides, here to {4, 1}, but keeps the
  // quantisation parameters. The source keeps its padded strides.
  const TensorInfo same = padded.AsType(INT8);
  EXPECT_EQ(same.Stride(), (Vec{4, 1}));
  EXPECT_EQ(same.GetQuantInfo(), quant);
  EXPECT_EQ(padded.Stride(), (Vec{64, 1}));

  EXPECT_EQ(padded.AsType(static_cast<DataType>(9)).GetInitStatus(), INVALID_ARGUMENT);
  // Four times the bytes no longer fit.
  const TensorInfo huge = TensorInfo::CreateNDInfo({int64_t{1} << 61}, INT8);
  // The source has to be valid, so that the refusal below comes from the conversion: 2^61 * 4 =
  // 2^63 exceeds int64_t.
  ASSERT_EQ(huge.GetInitStatus(), OK);
  EXPECT_EQ(huge.AsType(FLOAT32).GetInitStatus(), INVALID_ARGUMENT);
}

TEST_F(TensorInfoTest, AsTypeOfYUVKeepsTheLayoutOrRefuses) {
  const TensorInfo yuv = TensorInfo::CreateYUVInfo(6, 4, YUV420SP);
  // The layout fixes the element type, so the refusal is UNSUPPORTED rather than INVALID_ARGUMENT.
  // The 2 in the message is the enum value of INT16.
  const TensorInfo refused = yuv.AsType(INT16);
  EXPECT_EQ(refused.GetInitStatus(), UNSUPPORTED);
  EXPECT_TRUE(
      log_->Contains("[VORN] AsType error: YUV format only supports UINT8, cannot convert to 2"));

  // Converting to UINT8 succeeds and leaves the strides as they were, whereas an ND conversion
  // recomputes them.
  const TensorInfo bytes = yuv.AsType(UINT8);
  EXPECT_EQ(bytes.GetInitStatus(), OK);
  EXPECT_EQ(bytes.Stride(), yuv.Stride());
  EXPECT_TRUE(bytes.IsContiguous());
}

// AsFormular() fills in what is implicit: a scalar becomes [1] with one stride of the element
// size, and missing strides become C order ones, here 3 * 2 = 6 and 2. Strides that are present
// stay, padded or not. AsContiguous() replaces them and resets the span to 0.
TEST_F(TensorInfoTest, AsFormularAndAsContiguous) {
  const TensorInfo scalar = TensorInfo::CreateNDInfo({}, INT32, {}, 4);
  const TensorInfo formular = scalar.AsFormular();
  EXPECT_EQ(formular.Shape(), (Vec{1}));
  EXPECT_EQ(formular.Stride(), (Vec{4}));
  EXPECT_TRUE(formular.IsContiguous());
  EXPECT_EQ(formular.SpanSize(), 4U);
  EXPECT_TRUE(scalar.Shape().empty());

  const TensorInfo bare = WithoutStrides({2, 3}, INT16);
  EXPECT_EQ(bare.AsFormular().Stride(), (Vec{6, 2}));

  const TensorInfo padded = TensorInfo::CreateNDInfo({2, 3}, INT16, {64, 2}, 10);
  const TensorInfo compact = padded.AsContiguous();
  EXPECT_EQ(compact.Stride(), (Vec{6, 2}));
  EXPECT_EQ(compact.SpanSize(), 0U);
  EXPECT_TRUE(compact.IsContiguous());
  EXPECT_EQ(compact.GetInitStatus(), OK);
  EXPECT_EQ(padded.AsFormular().Stride(), (Vec{64, 2}));
}

// A copy refers to the same description, so parameters set on info show up in copy. Clone() makes
// a separate description that holds the same QuantInfo pointer, so clearing that pointer in later
// leaves info alone.
TEST_F(TensorInfoTest, CopiesShareAndClonesDoNot) {
  TensorInfo info = TensorInfo::CreateNDInfo({4}, INT8);
  const TensorInfo copy = info;
  const TensorInfo clone = info.Clone();
  auto quant = std::make_shared<QuantInfo>(QuantInfo{{0.f}, {2.f}, {4}});
  info.SetQuantInfo(quant);
  EXPECT_EQ(copy.GetQuantInfo(), quant);
  EXPECT_EQ(clone.GetQuantInfo(), nullptr);
  // A clone made later shares the parameters but not the description.
  TensorInfo later = info.Clone();
  EXPECT_EQ(later.GetQuantInfo(), quant);
  later.SetQuantInfo(nullptr);
  EXPECT_EQ(info.GetQuantInfo(), quant);
}

TEST(QuantInfoTest, ComparesAllThreeVectors) {
  const QuantInfo a{{1.f}, {0.5f}, {2, 2}};
  EXPECT_EQ(a, (QuantInfo{{1.f}, {0.5f}, {2, 2}}));
  EXPECT_NE(a, (QuantInfo{{1.f}, {0.5f}, {2}}));
  EXPECT_NE(a, (QuantInfo{{}, {0.5f}, {2, 2}}));
  // NaN compares unequal to itself, so parameters holding one differ even from an identical set.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE((QuantInfo{{}, {nan}, {}}), (QuantInfo{{}, {nan}, {}}));
}

// ---- text form

std::string Text(const TensorInfo& info) {
  std::ostringstream os;
  os << info;
  return os.str();
}

TEST_F(TensorInfoTest, TextForm) {
  TensorInfo info = TensorInfo::CreateNDInfo({2, 3, 4}, FLOAT32, {}, 16);
  EXPECT_EQ(Text(info),
            "TensorInfo: shape: [2,3,4], stride: [48,16,4], dtype: FLOAT32, format: ND, size: 96, "
            "memsize: 112");
  // ToStr() and the stream operator have to give the same text.
  EXPECT_EQ(info.impl()->ToStr(), Text(info));
  EXPECT_EQ(Text(TensorInfo::CreateNDInfo({}, UINT8)),
            "TensorInfo: shape: [], stride: [], dtype: UINT8, format: ND, size: 1, memsize: 1");

  // The text shows the number of scales and the first entry of the first two vectors, so 4 and 1/3
  // do not appear.
  info.SetQuantInfo(std::make_shared<QuantInfo>(QuantInfo{{3.f, 4.f}, {0.125f, 1.f / 3}, {1}}));
  EXPECT_EQ(Text(info),
            "TensorInfo: shape: [2,3,4], stride: [48,16,4], dtype: FLOAT32, format: ND, size: 96, "
            "memsize: 112, quant_info: size=2 [3, 0.125]");
}

// An empty first vector prints as none. Empty scales replace the whole description with an error
// text, since the printed count comes from them.
TEST_F(TensorInfoTest, TextOfIncompleteQuantisation) {
  TensorInfo info = TensorInfo::CreateNDInfo({2}, INT8);
  info.SetQuantInfo(std::make_shared<QuantInfo>(QuantInfo{{}, {0.25f}, {}}));
  EXPECT_EQ(Text(info),
            "TensorInfo: shape: [2], stride: [1], dtype: INT8, format: ND, size: 2, memsize: 2, "
            "quant_info: size=1 [none, 0.25]");

  info.SetQuantInfo(std::make_shared<QuantInfo>(QuantInfo{{1.f}, {}, {}}));
  EXPECT_EQ(Text(info), "[error] quant_info size <= 0!");
  EXPECT_TRUE(log_->Contains("'quant_info->scales.size() > 0' FAILED!"));
}

// ---- shape and stride arithmetic

TEST(TensorInfoUtilsTest, StridedAndMaxDimSpans) {
  // A stride list of another length gives 0, whereas a negative stride or an overflow gives
  // nullopt, so a caller can tell the two apart. With no dimensions the result is one element.
  EXPECT_EQ(utils::StridedSpanSize({2, 3, 4}, {48, 16, 4}, 4), 96U);
  EXPECT_EQ(utils::StridedSpanSize({2, 3}, {48}, 4), 0U);
  EXPECT_EQ(utils::StridedSpanSize({}, {}, 4), 4U);
  EXPECT_EQ(utils::StridedSpanSize({1, 0}, {100, 100}, 2), 2U);
  EXPECT_EQ(utils::StridedSpanSize({3}, {-4}, 4), std::nullopt);
  // 3 * 2^62 would fit in uint64_t but not in int64_t, and it is refused.
  EXPECT_EQ(utils::StridedSpanSize({4}, {int64_t{1} << 62}, 1), std::nullopt);

  // MaxDimSpan() takes the largest extent * stride instead of a sum: max(3*64, 5*1) = 192. Lists
  // of different length and a negative extent give 0.
  EXPECT_EQ(utils::MaxDimSpan({3, 5}, {64, 1}, 1), 192);
  EXPECT_EQ(utils::MaxDimSpan({3}, {64, 1}, 1), 0);
  EXPECT_EQ(utils::MaxDimSpan({}, {}, 4), 4);
  EXPECT_EQ(utils::MaxDimSpan({-3}, {4}, 4), 0);
  EXPECT_EQ(utils::MaxDimSpan({int64_t{1} << 40}, {int64_t{1} << 40}, 1), std::nullopt);
}

TEST(TensorInfoUtilsTest, ShapesAndText) {
  // A scalar and [1] count as the same shape in either argument order, but a scalar and [1, 1] do
  // not, although both hold one element.
  EXPECT_TRUE(IsSameShape({}, {1}));
  EXPECT_TRUE(IsSameShape({1}, {}));
  EXPECT_FALSE(IsSameShape({}, {1, 1}));
  EXPECT_FALSE(IsSameShape({2}, {}));
  EXPECT_TRUE(IsSameStride({4, 1}, {4, 1}));
  EXPECT_EQ(DimsToString({1, 2, 3}, "x", false), "1x2x3");
  EXPECT_EQ(DimsToString({}), "[]");
}

}  // namespace
}  // namespace vorn
