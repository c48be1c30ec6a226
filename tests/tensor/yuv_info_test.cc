/*
 * Covers the descriptions of semi-planar YUV images: their creation, splitting into Y and UV
 * planes, merging back, packing and verification. One description holds both planes in a single
 * stride list that ends with the byte offset of the UV plane, and most tests check or alter that
 * list. Layouts are checked against written-out numbers and, for small images, by walking every
 * sample. Where a call is refused, the tests also check the log text and that existing outputs
 * keep their contents.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "verbose_log.h"
#include "vorn/vorn_tensor_info.h"
#include "vorn_tensor_info_impl.h"
#include "vorn_yuv.h"

namespace vorn {
namespace {

using Vec = std::vector<int64_t>;

class YUVInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = testing::CaptureVerboseLog(); }
  std::shared_ptr<testing::LogCapture> log_;
};

// A batch of 0 selects the overload without a batch dimension, so it never reaches the batched
// one. RefusedCreation tests a real batch of 0 separately.
TensorInfo Create(DataFmt format, int64_t w, int64_t h, int64_t n) {
  return n == 0 ? TensorInfo::CreateYUVInfo(w, h, format)
                : TensorInfo::CreateYUVInfo(n, w, h, format);
}

// Marks every byte each image's Y and UV samples occupy; fails on a byte
// claimed twice or outside the description's size. Returns the bytes marked.
uint64_t CountPlaneBytes(const TensorInfo& info) {
  // The shape is {3, h, w}, with the image count in front for a batch. Strides hold Y batch, row
  // and pixel, then UV batch, row, pair and byte, then the UV offset. Without a batch both batch
  // entries are missing, leaving 6 values instead of 8.
  const Vec& shape = info.Shape();
  const Vec& s = info.Stride();
  const size_t rank = shape.size();
  const int64_t images = rank == 4 ? shape[0] : 1;
  const int64_t y_batch = rank == 4 ? s[0] : 0;
  const int64_t uv_batch = rank == 4 ? s[rank - 1] : 0;
  const Vec y_shape = info.impl()->GetYShape();
  const Vec uv_shape = info.impl()->GetUVShape();
  // Index of the row dimension in both plane shapes and of the Y row stride: 0 for rank 3, 1 for
  // rank 4.
  const size_t y0 = rank - 3;
  // Index of the UV row stride: 2 for rank 3 and 4 for rank 4, just past the Y strides and the UV
  // batch stride if there is one.
  const size_t uv0 = 2 * rank - 4;
  // Holds the image that claimed each byte, or -1 while the byte is free.
  std::vector<int> owner(info.Size(), -1);
  uint64_t marked = 0;
  // The assertions return from this lambda only, so the walk goes on after a bad byte. Such a byte
  // is not counted, and the total then falls short as well.
  auto mark = [&](int64_t offset, int image) {
    ASSERT_GE(offset, 0);
    ASSERT_LT(static_cast<uint64_t>(offset), owner.size());
    ASSERT_EQ(owner[offset], -1) << "byte " << offset << " of image " << image
                                 << " already belongs to image " << owner[offset];
    owner[offset] = image;
    ++marked;
  };
  for (int k = 0; k < images; ++k) {
    for (int64_t r = 0; r < y_shape[y0]; ++r) {
      for (int64_t c = 0; c < y_shape[y0 + 1]; ++c) {
        mark(k * y_batch + r * s[y0] + c * s[y0 + 1], k);
      }
    }
    for (int64_t r = 0; r < uv_shape[y0]; ++r) {
      for (int64_t c = 0; c < uv_shape[y0 + 1]; ++c) {
        // U and V are interleaved, so each position in the UV plane covers two bytes.
        for (int64_t e = 0; e < 2; ++e) {
          // For one 7 x 5 YUV444SP image the last sample is at 35 + 4 * 14 + 6 * 2 + 1 = 104, the
          // final byte of 105.
          mark(info.impl()->GetUVOffset() + k * uv_batch + r * s[uv0] + c * s[uv0 + 1] +
                   e * s[uv0 + 2],
               k);
        }
      }
    }
  }
  return marked;
}

struct LayoutCase {
  DataFmt format;
  int64_t w;
  int64_t h;
  int64_t n;  // 0: no batch dimension
  // Y strides from the outermost in, then UV strides in the same order, then the UV offset. Both
  // planes step by the same amount from image to image.
  Vec strides;
  uint64_t size;
};

TEST_F(YUVInfoTest, CreatedLayoutsAreGapFreeAndImagesNeverOverlap) {
  // Chroma sides are rounded down: 7 x 5 in YUV420SP has 35 Y bytes and 3 * 2 * 2 = 12 UV bytes,
  // which makes 47 per image and 141 for three.
  const std::vector<LayoutCase> cases = {
      {YUV420SP, 1920, 1080, 0, {1920, 1, 1920, 2, 1, 2073600}, 3110400},
      {YUV420SP, 1920, 1080, 2, {3110400, 1920, 1, 3110400, 1920, 2, 1, 2073600}, 6220800},
      {YUV420SP, 6, 4, 2, {36, 6, 1, 36, 6, 2, 1, 24}, 72},
      {YUV422SP, 6, 4, 2, {48, 6, 1, 48, 6, 2, 1, 24}, 96},
      {YUV444SP, 6, 4, 2, {72, 6, 1, 72, 12, 2, 1, 24}, 144},
      {YUV420SP, 7, 5, 0, {7, 1, 6, 2, 1, 35}, 47},
      {YUV422SP, 7, 5, 0, {7, 1, 6, 2, 1, 35}, 65},
      {YUV444SP, 7, 5, 0, {7, 1, 14, 2, 1, 35}, 105},
      // Odd sides with a batch: one image (Y plus UV bytes) per step in both
      // planes.
      {YUV420SP, 7, 5, 3, {47, 7, 1, 47, 6, 2, 1, 35}, 141},
      {YUV422SP, 7, 5, 2, {65, 7, 1, 65, 6, 2, 1, 35}, 130},
      {YUV444SP, 7, 5, 2, {105, 7, 1, 105, 14, 2, 1, 35}, 210},
      {YUV420SP, 6, 5, 2, {42, 6, 1, 42, 6, 2, 1, 30}, 84},
      {YUV422SP, 6, 3, 1, {36, 6, 1, 36, 6, 2, 1, 18}, 36},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int64_t>{c.format, c.w, c.h, c.n}));
    const TensorInfo info = Create(c.format, c.w, c.h, c.n);
    ASSERT_EQ(info.GetInitStatus(), OK);
    EXPECT_EQ(info.DataType(), UINT8);
    EXPECT_EQ(info.Format(), c.format);
    EXPECT_EQ(info.Stride(), c.strides);
    EXPECT_EQ(info.Size(), c.size);
    EXPECT_EQ(info.MemSize(), c.size);
    EXPECT_TRUE(info.IsContiguous());
    EXPECT_TRUE(info.impl()->VerifyYUVTensorInfo());
    // The walk visits each byte, so it is kept to images of at most 4096 pixels. A count equal to
    // the size, with no byte claimed twice, means there are no gaps.
    if (c.w * c.h <= 64 * 64) {
      EXPECT_EQ(CountPlaneBytes(info), c.size);
    }
  }
}

TEST_F(YUVInfoTest, PlaneRules) {
  // Both rules scale by 3/2 here and round down: 3 gives 4.5 and so 4, and 35 gives 52.5 and so
  // 52.
  EXPECT_EQ(GetYUVSizeFromUVSize(YUV444SP, 3), 4);
  EXPECT_EQ(GetYUVSizeFromYSize(YUV420SP, 35), 52);
  // For odd sides the two rules disagree, which is why created layouts step
  // by whole images instead.
  EXPECT_EQ(GetYUVSizeFromUVSize(YUV420SP, 12), 36);
  EXPECT_EQ(GetUVHFromImgH(YUV420SP, 5), 2);
  EXPECT_EQ(GetUVWFromImgW(YUV422SP, 7), 3);
  EXPECT_EQ(GetUVWFromImgW(YUV444SP, 7), 7);
  // Three times 2^62 does not fit in int64_t. The expected answer is the largest value and not a
  // wrapped number.
  EXPECT_EQ(GetYUVSizeFromYSize(YUV420SP, int64_t{1} << 62), INT64_MAX);
  // A format without chroma planes gives 0 and a logged failure, so callers have to treat 0 as an
  // error.
  EXPECT_EQ(GetUVHFromImgH(ND, 8), 0);
  EXPECT_TRUE(log_->Contains("'false' FAILED!"));
  EXPECT_TRUE(IsYuv4xxsp(YUV444SP));
  EXPECT_FALSE(IsYuv4xxsp(ND));
  EXPECT_FALSE(IsYuv4xxsp(static_cast<DataFmt>(3)));
}

TEST_F(YUVInfoTest, RefusedCreation) {
  const TensorInfo zero_batch = TensorInfo::CreateYUVInfo(0, 1920, 1080, YUV422SP);
  EXPECT_EQ(zero_batch.GetInitStatus(), INVALID_ARGUMENT);
  // The log quotes the failing call, and the {n} in it tells the batched overload from the plain
  // one checked below.
  EXPECT_TRUE(
      log_->Contains("'TensorInfo::TensorInfoImpl::InitYUVInfo(*info.pimpl_, w, h, "
                     "yuv_format, {n}) == Status::OK' FAILED!"));

  const TensorInfo not_yuv = TensorInfo::CreateYUVInfo(1920, 1080, ND);
  // A format that is not YUV leaves the result uninitialized, while bad sides or a bad batch are
  // reported as INVALID_ARGUMENT.
  EXPECT_EQ(not_yuv.GetInitStatus(), UNINITIALIZED);
  EXPECT_TRUE(log_->Contains("'IsYuv4xxsp(yuv_format)' FAILED!"));
  EXPECT_TRUE(
      log_->Contains("'TensorInfo::TensorInfoImpl::InitYUVInfo(*info.pimpl_, w, h, "
                     "yuv_format) == Status::OK' FAILED!"));

  // The pixel count would be 2^80, so the size check must catch the overflow before any stride is
  // derived from it.
  const TensorInfo huge = TensorInfo::CreateYUVInfo(int64_t{1} << 40, int64_t{1} << 40, YUV420SP);
  EXPECT_EQ(huge.GetInitStatus(), INVALID_ARGUMENT);
  EXPECT_EQ(TensorInfo::CreateYUVInfo(-6, 4, YUV444SP).GetInitStatus(), INVALID_ARGUMENT);
}

TEST_F(YUVInfoTest, SplitThenMergeRoundTrips) {
  const TensorInfo yuv = TensorInfo::CreateYUVInfo(1920, 1080, YUV420SP);
  TensorInfo y;
  TensorInfo uv;
  ASSERT_EQ(yuv.impl()->SplitYUV(y, uv), OK);
  EXPECT_EQ(y.Shape(), (Vec{1080, 1920}));
  EXPECT_EQ(y.Stride(), (Vec{1920, 1}));
  EXPECT_EQ(uv.Shape(), (Vec{540, 960, 2}));
  EXPECT_EQ(uv.Stride(), (Vec{1920, 2, 1}));
  for (const TensorInfo* plane : {&y, &uv}) {
    EXPECT_EQ(plane->Format(), ND);
    EXPECT_EQ(plane->DataType(), UINT8);
    EXPECT_TRUE(plane->IsContiguous());
    EXPECT_EQ(plane->GetInitStatus(), OK);
  }
  const TensorInfo merged = TensorInfo::MergeYUV(y, uv);
  EXPECT_EQ(merged.GetInitStatus(), OK);
  // The round trip is exact only because the Y size, 2073600, is already a multiple of 64. Merging
  // rounds the UV offset up to 64, as the next test shows.
  EXPECT_TRUE(merged.impl()->IsMatchWithOrder(*yuv.impl()));
  EXPECT_TRUE(merged.IsContiguous());
  EXPECT_TRUE(log_->Contains("[VORN] InferYUVFormat get YUV420SP"));
}

TEST_F(YUVInfoTest, MergeRoundsTheUVOffsetUpTo64) {
  TensorInfo y;
  TensorInfo uv;
  ASSERT_EQ(TensorInfo::CreateYUVInfo(6, 4, YUV420SP).impl()->SplitYUV(y, uv), OK);
  const TensorInfo merged = TensorInfo::MergeYUV(y, uv);
  ASSERT_EQ(merged.GetInitStatus(), OK);
  EXPECT_EQ(merged.Format(), YUV420SP);
  EXPECT_EQ(merged.Shape(), (Vec{3, 4, 6}));
  // The 24 Y bytes are followed by a gap up to offset 64. Two UV rows of 6 bytes then end at 76,
  // while only 24 + 12 = 36 bytes hold samples.
  EXPECT_EQ(merged.Stride(), (Vec{6, 1, 6, 2, 1, 64}));
  EXPECT_FALSE(merged.IsContiguous());
  EXPECT_EQ(merged.Size(), 76U);
  EXPECT_EQ(CountPlaneBytes(merged), 36U);

  // Packing removes the gap, so the offset returns to 24 and the size to 36.
  const TensorInfo compact = merged.AsContiguous();
  EXPECT_EQ(compact.Stride(), (Vec{6, 1, 6, 2, 1, 24}));
  EXPECT_EQ(compact.Size(), 36U);
}

TEST_F(YUVInfoTest, MergeOfOddSidesInfersYUV444SP) {
  TensorInfo y;
  TensorInfo uv;
  // The planes are 5 x 7 and 2 x 3. Doubling the UV sides gives 4 x 6, which does not match, so
  // the original YUV420SP cannot be recovered from the shapes.
  ASSERT_EQ(TensorInfo::CreateYUVInfo(7, 5, YUV420SP).impl()->SplitYUV(y, uv), OK);
  const TensorInfo merged = TensorInfo::MergeYUV(y, uv);
  EXPECT_EQ(merged.Format(), YUV444SP);
  EXPECT_TRUE(log_->Contains("[VORN] InferYUVFormat get YUV444SP"));
}

TEST_F(YUVInfoTest, FormatInferenceFromPlaneShapes) {
  const TensorInfo y = TensorInfo::CreateNDInfo({4, 6}, UINT8);
  // Against a 4 x 6 Y plane: equal sides, half width, and half of both. The last shape fits none
  // of these and still gives YUV444SP, so the result alone does not prove that the planes belong
  // together.
  const std::vector<std::pair<Vec, DataFmt>> cases = {
      {{4, 6, 2}, YUV444SP}, {{4, 3, 2}, YUV422SP}, {{2, 3, 2}, YUV420SP}, {{1, 1, 2}, YUV444SP}};
  for (const auto& [uv_shape, format] : cases) {
    EXPECT_EQ(InferYUVFormat(y, TensorInfo::CreateNDInfo(uv_shape, UINT8)), format);
  }
}

TEST_F(YUVInfoTest, RefusedMerges) {
  const TensorInfo y = TensorInfo::CreateNDInfo({4, 6}, UINT8);
  // Starts with a recognisable shape, so the check after the refused merge shows that nothing was
  // written to it.
  TensorInfo target = TensorInfo::CreateNDInfo({9}, INT8);
  EXPECT_EQ(TensorInfo::MergeYUV(y, TensorInfo::CreateNDInfo({2, 3}, UINT8), target),
            INVALID_ARGUMENT);
  EXPECT_EQ(target.Shape(), (Vec{9}));
  EXPECT_TRUE(log_->Contains("'y_ti.Shape().size() + 1 == uv_ti.Shape().size()' FAILED!"));

  // The overload that returns its result has no status to give, so a refusal shows up as an
  // uninitialized description.
  const TensorInfo refused = TensorInfo::MergeYUV(y, TensorInfo::CreateNDInfo({2, 3}, UINT8));
  EXPECT_EQ(refused.GetInitStatus(), UNINITIALIZED);
  EXPECT_TRUE(
      log_->Contains("'TensorInfo::TensorInfoImpl::MergeYUV(y, uv, info) == Status::OK' "
                     "FAILED!"));

  // A rank-1 Y plane gives a rank-2 result, which verification refuses.
  EXPECT_EQ(TensorInfo::MergeYUV(TensorInfo::CreateNDInfo({6}, UINT8),
                                 TensorInfo::CreateNDInfo({3, 2}, UINT8), target),
            INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains("min rank for yuv tensor is 3"));
}

TEST_F(YUVInfoTest, VerificationAcceptsPaddingAndRefusesBadLayouts) {
  // Rows of 8 bytes and a 16-byte gap before the UV plane.
  TensorInfo padded = TensorInfo::CreateYUVInfo(6, 4, YUV420SP);
  padded.impl()->GetStride() = {8, 1, 8, 2, 1, 48};
  // The strides were written directly, so the contiguous flag has to be recomputed before it is
  // read.
  padded.impl()->UpdateContiguous();
  EXPECT_TRUE(padded.impl()->VerifyYUVTensorInfo());
  EXPECT_FALSE(padded.IsContiguous());
  const TensorInfo compact = padded.AsContiguous();
  EXPECT_EQ(compact.Stride(), (Vec{6, 1, 6, 2, 1, 24}));
  EXPECT_EQ(compact.SpanSize(), 0U);
  EXPECT_TRUE(compact.IsContiguous());

  // A broken layout and the message verification must log for it. Each case starts from a valid 6
  // x 4 YUV420SP description and replaces its strides and type.
  struct Bad {
    const char* name;
    Vec strides;
    DataType dtype;
    const char* message;
  };
  // The second case has both a wrong type and the bad offset 23, and expects the type message,
  // which fixes the order of those checks. In the last case the second UV row would start at 2^62
  // + 2^62 = 2^63, beyond int64_t.
  const std::vector<Bad> cases = {
      {"uv offset inside Y", {6, 1, 6, 2, 1, 23}, UINT8, "invalid uv offset"},
      {"type first", {6, 1, 6, 2, 1, 23}, INT8, "invalid dtype"},
      {"stride count", {6, 1, 6, 2, 24}, UINT8, "inconsistent shape & stride for yuv tensor info"},
      {"negative stride",
       {6, 1, -6, 2, 1, 24},
       UINT8,
       "yuv sides must be positive and strides must not be negative"},
      {"size overflows",
       {6, 1, int64_t{1} << 62, 2, 1, int64_t{1} << 62},
       UINT8,
       "yuv size must fit in 64 bits"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    // Without clearing, a message from an earlier case could satisfy the check for this one.
    log_->Clear();
    TensorInfo bad = TensorInfo::CreateYUVInfo(6, 4, YUV420SP);
    bad.impl()->GetStride() = c.strides;
    bad.impl()->GetDataType() = c.dtype;
    EXPECT_FALSE(bad.impl()->VerifyYUVTensorInfo());
    EXPECT_TRUE(log_->Contains(c.message));
    EXPECT_EQ(bad.AsContiguous().GetInitStatus(), UNINITIALIZED);
    TensorInfo y = TensorInfo::CreateNDInfo({1}, INT8);
    TensorInfo uv;
    EXPECT_EQ(bad.impl()->SplitYUV(y, uv), INVALID_ARGUMENT);
    // The split verifies the layout before it writes, so the preset shape of y must still be
    // there.
    EXPECT_EQ(y.Shape(), (Vec{1}));
  }
  // The log was last cleared at the start of the final case, so this line comes from that case's
  // AsContiguous call.
  EXPECT_TRUE(log_->Contains("ToYUVContiguous error, return empty TensorInfo"));
}

TEST_F(YUVInfoTest, SplitWritesIntoSharedDescriptions) {
  const TensorInfo yuv = TensorInfo::CreateYUVInfo(2, 6, 4, YUV422SP);
  TensorInfo y;
  // A copy of the handle and not of the contents. The split fills the description in place, so the
  // new shape appears here too, and anyone holding a copy of an output sees it change.
  const TensorInfo y_copy = y;
  TensorInfo uv;
  ASSERT_EQ(yuv.impl()->SplitYUV(y, uv), OK);
  EXPECT_EQ(y_copy.Shape(), (Vec{2, 4, 6}));
  // One image takes 24 Y bytes and 4 * 3 * 2 = 24 UV bytes, so both planes keep a batch step of 48
  // after the split.
  EXPECT_EQ(y_copy.Stride(), (Vec{48, 6, 1}));
  EXPECT_EQ(uv.Shape(), (Vec{2, 4, 3, 2}));
  EXPECT_EQ(uv.Stride(), (Vec{48, 6, 2, 1}));

  // Splitting a description into itself reads it whole first.
  TensorInfo self = yuv.Clone();
  TensorInfo other;
  ASSERT_EQ(self.impl()->SplitYUV(self, other), OK);
  EXPECT_EQ(self.Shape(), (Vec{2, 4, 6}));
  // These strides come from the original layout, so they would be wrong if writing the Y plane
  // into self had come before reading the UV part.
  EXPECT_EQ(other.Stride(), (Vec{48, 6, 2, 1}));
}

TEST_F(YUVInfoTest, SizeOfYUVWithoutStrides) {
  // Only model data can produce this; it has no layout and so no size.
  TensorInfo info;
  // Format and shape are set directly and the strides stay empty, a state the creating functions
  // above do not return with an OK status.
  info.impl()->GetFormat() = YUV420SP;
  info.impl()->GetShape() = {3, 4, 6};
  EXPECT_EQ(info.Size(), 0U);
  EXPECT_TRUE(log_->Contains("yuv stride must be valid and cannot be null"));
}

}  // namespace
}  // namespace vorn
