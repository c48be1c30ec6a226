/*
 * Checks that selecting a region or a batch from a tensor yields a view: a separate description
 * over a sub-buffer of the source's memory. The successful cases compare the view's shape, strides
 * and byte offset with the source, for ND, YUV and device tensors. Refusals run from a table
 * through the static TensorImpl functions, whose status tells why a selection failed, and then
 * through the public methods, which return an uninitialised tensor instead. The device fixture
 * extends the host one by registering a fake backend.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <vector>

#include "fake_device.h"
#include "verbose_log.h"
#include "vorn/vorn_tensor.h"
#include "vorn_buffer_impl.h"
#include "vorn_tensor_impl.h"
#include "vorn_tensor_info_impl.h"

namespace vorn {
namespace {

using Vec = std::vector<int64_t>;

// Holds the log capture and the helpers that the device fixture inherits.
class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = testing::CaptureVerboseLog(); }

  // A [4,6] FLOAT32 host tensor holding 0 .. 23.
  static Tensor Matrix(size_t span = 0) {
    // Element [r, c] holds r * 6 + c, and the strides are {24, 4}. The span adds bytes beyond the
    // 24 elements, which the fill leaves untouched.
    Tensor tensor = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({4, 6}, FLOAT32, {}, span));
    auto* values = static_cast<float*>(tensor.Data());
    std::iota(values, values + 24, 0.f);
    return tensor;
  }

  // Byte distance from the source's first element to the view's. Both pointers have to lie in the
  // same allocation for the subtraction to mean anything, so source must be the tensor the view
  // came from.
  static ptrdiff_t OffsetIn(const Tensor& view, const Tensor& source) {
    return static_cast<const uint8_t*>(view.Data()) - static_cast<const uint8_t*>(source.Data());
  }

  std::shared_ptr<testing::LogCapture> log_;
};

TEST_F(SelectTest, RegionOfInterestIsAStridedView) {
  const Tensor source = Matrix(8);
  // Row 1 and column 2 start at 1*24 + 2*4 = 32 bytes. The view keeps the source's strides, so its
  // rows of 12 bytes lie 24 apart and it is not contiguous.
  const Tensor view = source.SelectROI({1, 2}, {2, 3});
  ASSERT_EQ(view.GetInitStatus(), OK);
  EXPECT_EQ(view.Info().Shape(), (Vec{2, 3}));
  EXPECT_EQ(view.Info().Stride(), (Vec{24, 4}));
  EXPECT_FALSE(view.Info().IsContiguous());
  // A region keeps the source's span. Its buffer therefore holds 1*24 + 2*4 + 4 = 36 bytes plus 8,
  // and 32 + 44 = 76 still lies inside the source's 104.
  EXPECT_EQ(view.Info().SpanSize(), 8U);
  EXPECT_EQ(OffsetIn(view, source), 32);
  EXPECT_EQ(view.Buffer().Size(), view.MemSize());
  EXPECT_EQ(view.Device(), CPU);
  EXPECT_TRUE(log_->Contains("[SelectROI] roi_start: [1, 2] shape: [2, 3] from TensorInfo: "));
  EXPECT_TRUE(log_->Contains("[SelectROI] offset: 32"));

  // Writing through the view writes into the source.
  static_cast<float*>(view.Data())[6 + 1] = -1.f;  // view element [1, 1]
  // The view starts at float 8 of the source, so its float 7 is number 15 there, which is element
  // [2, 3].
  EXPECT_EQ(static_cast<const float*>(source.Data())[2 * 6 + 3], -1.f);
}

TEST_F(SelectTest, WholeRegionAndSharedQuantisation) {
  const Tensor source = Matrix();
  auto quant = std::make_shared<QuantInfo>(QuantInfo{{0.f}, {0.5f}, {4, 6}});
  // The temporary copy shares its description with the source, so parameters set on the copy reach
  // the source's own info.
  TensorInfo(source.Info()).SetQuantInfo(quant);
  const Tensor view = source.SelectROI({0, 0}, {4, 6});
  ASSERT_EQ(view.GetInitStatus(), OK);
  // At full extents the inherited strides {24, 4} are also the compact ones, so this view is
  // contiguous.
  EXPECT_TRUE(view.Info().IsContiguous());
  EXPECT_EQ(view.Data(), source.Data());
  EXPECT_EQ(view.Info().GetQuantInfo(), quant);
  // The view's description is its own.
  EXPECT_NE(view.Info().impl(), source.Info().impl());
}

TEST_F(SelectTest, BatchOfAnNdTensor) {
  const Tensor source = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3, 4}, INT16, {}, 6));
  // The source strides are {24, 8, 2}, so index 1 starts at byte 24. The indexed dimension is
  // dropped and, unlike for a region, the span of 6 is not carried over.
  const Tensor batch = source.SelectBatch({1});
  ASSERT_EQ(batch.GetInitStatus(), OK);
  EXPECT_EQ(batch.Info().Shape(), (Vec{3, 4}));
  // Missing strides and explicit {8, 2} describe the same layout, so either form is accepted.
  EXPECT_TRUE(batch.Info().Stride().empty() || batch.Info().Stride() == (Vec{8, 2}));
  EXPECT_TRUE(batch.Info().IsContiguous());
  EXPECT_EQ(batch.Info().SpanSize(), 0U);
  EXPECT_EQ(OffsetIn(batch, source), 24);

  // An ND tensor accepts as many indices as it has dimensions, which leaves a scalar of one 2-byte
  // element.
  const Tensor element = source.SelectBatch({1, 2, 3});
  ASSERT_EQ(element.GetInitStatus(), OK);
  EXPECT_TRUE(element.Info().Shape().empty());
  EXPECT_TRUE(element.Info().Stride().empty());
  EXPECT_EQ(OffsetIn(element, source), 24 + 16 + 6);
  EXPECT_EQ(element.Buffer().Size(), 2U);

  // A strided source keeps the remaining strides.
  const Tensor padded = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3}, INT8, {8, 2}));
  // The remaining stride of 2 is wider than the 1-byte element, so the row has gaps and is not
  // contiguous.
  const Tensor row = padded.SelectBatch({1});
  ASSERT_EQ(row.GetInitStatus(), OK);
  EXPECT_EQ(row.Info().Stride(), (Vec{2}));
  EXPECT_FALSE(row.Info().IsContiguous());
  EXPECT_EQ(OffsetIn(row, padded), 8);
}

// An index is not compared with its extent; the byte range decides. With strides {12, 4, 1}, [0,
// 5] covers bytes 20 to 23, while [1, 3] starts at 12 + 12 = 24 and would need 4 bytes beyond the
// end.
TEST_F(SelectTest, IndexBeyondADimensionIsOnlyBoundByTheBuffer) {
  const Tensor source = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3, 4}, INT8));
  // [0, 5] lies at byte 20, inside the 24 bytes: it selects what is there.
  const Tensor beyond = source.SelectBatch({0, 5});
  ASSERT_EQ(beyond.GetInitStatus(), OK);
  EXPECT_EQ(OffsetIn(beyond, source), 20);
  // [1, 3] would end past the source's bytes: the sub-buffer refuses it.
  EXPECT_EQ(source.SelectBatch({1, 3}).GetInitStatus(), UNINITIALIZED);
  EXPECT_TRUE(log_->Contains("'dst_buf.GetInitStatus() ' values: "));
}

TEST_F(SelectTest, BatchOfAYUVTensorRebasesTheUVOffset) {
  const int64_t w = 6;
  const int64_t h = 4;
  const TensorInfo info = TensorInfo::CreateYUVInfo(3, w, h, YUV420SP);
  ASSERT_EQ(info.GetInitStatus(), OK);
  Tensor source = Tensor::CreateHostTensor(info);
  auto* bytes = static_cast<uint8_t*>(source.Data());
  std::iota(bytes, bytes + info.Size(), uint8_t{0});

  const Tensor image = source.SelectBatch({2});
  ASSERT_EQ(image.GetInitStatus(), OK);
  EXPECT_EQ(image.Info().Shape(), (Vec{3, h, w}));
  // The last stride entry is the byte offset of the UV plane, counted from the start of the view,
  // so it equals the size of one Y plane.
  EXPECT_EQ(image.Info().Stride().back(), h * w);
  EXPECT_TRUE(image.Info().IsContiguous());
  // One image has 24 bytes of Y and 12 of UV, 36 in all, so image 2 starts at byte 72.
  const int64_t image_bytes = h * w * 3 / 2;
  EXPECT_EQ(OffsetIn(image, source), 2 * image_bytes);

  // The view's planes are the third image's planes.
  Tensor y;
  Tensor uv;
  // Splitting the view has to find UV at 72 + 24 = 96 in the source, which shows that the offset
  // is applied to the view's own start.
  ASSERT_EQ(image.SplitYUV(y, uv), OK);
  EXPECT_EQ(static_cast<uint8_t*>(uv.Data()) - bytes, 2 * image_bytes + h * w);
}

TEST_F(SelectTest, BatchOfAYUVTensorWithPaddedRows) {
  // [2, 3, 4, 6] with Y rows of 8 bytes and UV rows of 8 bytes.
  TensorInfo info = TensorInfo::CreateYUVInfo(2, 6, 4, YUV420SP);
  TensorInfo::TensorInfoImpl& impl = *info.impl();
  // Three entries for Y, four for UV and the UV offset last. Four Y rows take 32 bytes and UV
  // starts at 40, so there is a gap between the planes as well as at the end of the rows.
  impl.GetStride() = {64, 8, 1, 64, 8, 2, 1, 40};
  // The strides were written in place, so contiguity has to be recomputed before the description
  // is used.
  impl.UpdateContiguous();
  ASSERT_TRUE(impl.VerifyYUVTensorInfo());
  const Tensor source = Tensor::CreateHostTensor(info);
  const Tensor image = source.SelectBatch({1});
  ASSERT_EQ(image.GetInitStatus(), OK);
  // One batch index removes the leading 64 from both the Y and the UV group, taking 8 entries to
  // 6. The offset of 40 stays, because it is relative to one image.
  EXPECT_EQ(image.Info().Stride(), (Vec{8, 1, 8, 2, 1, 40}));
  EXPECT_EQ(OffsetIn(image, source), 64);
}

using Selection = std::function<Status(Tensor::TensorImpl& view)>;

// One selection that has to fail, with the status and the log text that identify the check that
// stopped it.
struct Refusal {
  const char* name;
  // Deferred, so that the loop can clear the log and pass in a fresh view before the selection
  // runs.
  Selection select;
  Status status;
  const char* log;
};

// Captures the source by reference and the lists by value. The tensor has to outlive the returned
// function, while the braced lists at the call need not.
Selection Roi(const Tensor& source, Vec start, Vec shape) {
  return [&source, start, shape](Tensor::TensorImpl& view) {
    return Tensor::TensorImpl::SelectROI(start, shape, *source.impl(), view);
  };
}

// Captures like Roi(), so the same lifetime rule holds for the source.
Selection Batch(const Tensor& source, Vec batch) {
  return [&source, batch](Tensor::TensorImpl& view) {
    return Tensor::TensorImpl::SelectBatch(batch, *source.impl(), view);
  };
}

TEST_F(SelectTest, RefusedSelections) {
  const Tensor matrix = Matrix();
  const Tensor cube = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3, 4}, INT8));
  const Tensor yuv = Tensor::CreateHostTensor(TensorInfo::CreateYUVInfo(2, 6, 4, YUV420SP));
  const Tensor scalar = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({}, INT8));
  // A valid description over an empty buffer passes the shape checks, so its refusal comes from
  // making the sub-buffer.
  const Tensor empty(TensorInfo::CreateNDInfo({4, 6}, FLOAT32), Buffer());
  // The block tensor has to be valid itself, as asserted below, so that its refusals come from the
  // layout check. 4 * 6 * 4 = 96 bytes cover the shape.
  const Tensor block(
      TensorInfo::CreateNDInfo({4, 6}, FLOAT32),
      Buffer(std::make_shared<Buffer::BufferImpl>(nullptr, 96, BLOCKND, 0, nullptr, false)));
  ASSERT_EQ(block.GetInitStatus(), OK);

  // The first region asks for rows up to 3 + 2 = 5 of 4. A scalar needs its own check, since empty
  // lists would pass the rank comparison. INT64_MAX / 2 overflows when multiplied by the cube's
  // stride of 12. For the rank 4 YUV tensor, two indices leave a rank 2 shape that fails
  // verification, 4 or 6 indices fail the rank check, and 7 already fail the rank + 3 limit.
  const std::vector<Refusal> cases = {
      {"region past an extent", Roi(matrix, {3, 0}, {2, 6}), INVALID_ARGUMENT,
       "'std::all_of(src_shape.begin(), src_shape.end(), [ st = roi_start.begin(), s = "
       "shape.begin() ](auto len) mutable { return *(st++) + *(s++) <= len; })' FAILED!"},
      {"start shorter than the rank", Roi(matrix, {1}, {2, 3}), INVALID_ARGUMENT,
       "'roi_start.size() == src_shape.size() && shape.size() == roi_start.size()' FAILED!"},
      {"negative start", Roi(matrix, {-1, 0}, {2, 3}), INVALID_ARGUMENT,
       "'!AnyNegative(roi_start) && !AnyNegative(shape)' FAILED!"},
      {"negative size", Roi(matrix, {2, 0}, {-1, 3}), INVALID_ARGUMENT,
       "'!AnyNegative(roi_start) && !AnyNegative(shape)' FAILED!"},
      {"start plus size beyond 64 bits", Roi(matrix, {INT64_MAX, 0}, {INT64_MAX, 1}),
       INVALID_ARGUMENT, "mutable { return *(st++) + *(s++) <= len; })' FAILED!"},
      {"region of a YUV tensor", Roi(yuv, {0, 0, 0, 0}, {1, 3, 4, 6}), INVALID_ARGUMENT,
       "'src.info_.Format() == vorn::DataFmt::ND' FAILED!"},
      {"region of a scalar", Roi(scalar, {}, {}), INVALID_ARGUMENT, "'!src_shape.empty()' FAILED!"},
      {"region of a tensor without memory", Roi(empty, {0, 0}, {1, 1}), UNINITIALIZED,
       "'dst_buf.GetInitStatus() ' values: 1 !=0 FAILED!"},
      {"region of a block tensor", Roi(block, {0, 0}, {1, 1}), INVALID_ARGUMENT,
       "no view of a block-layout tensor"},
      {"batch of a scalar", Batch(scalar, {0}), INVALID_ARGUMENT, "'!src_shape.empty()' FAILED!"},
      {"no index", Batch(cube, {}), INVALID_ARGUMENT, "'batch.size() > 0' FAILED!"},
      {"more indices than dimensions", Batch(cube, {0, 0, 0, 0}), INVALID_ARGUMENT,
       "'batch.size() <= src_shape.size()' FAILED!"},
      {"negative index", Batch(cube, {-1}), INVALID_ARGUMENT, "'!AnyNegative(batch)' FAILED!"},
      {"index times stride beyond 64 bits", Batch(cube, {INT64_MAX / 2}), INVALID_ARGUMENT,
       "the view's byte offset does not fit"},
      {"batch of a block tensor", Batch(block, {0}), INVALID_ARGUMENT,
       "no view of a block-layout tensor"},
      {"YUV batch down to rank 2", Batch(yuv, {0, 0}), UNSUPPORTED,
       "'dst_info.impl()->VerifyYUVTensorInfo()' FAILED!"},
      {"YUV batch with as many indices as the rank", Batch(yuv, {0, 0, 0, 0}), INVALID_ARGUMENT,
       "'batch.size() < src_shape.size()' FAILED!"},
      {"YUV batch with rank + 2 indices", Batch(yuv, {0, 0, 0, 0, 0, 0}), INVALID_ARGUMENT,
       "'batch.size() < src_shape.size()' FAILED!"},
      {"YUV batch with rank + 3 indices", Batch(yuv, {0, 0, 0, 0, 0, 0, 0}), INVALID_ARGUMENT,
       "'IsYuv4xxsp(src.info_.Format()) && batch.size() < src_shape.size() + 3' FAILED!"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a message, so text left by an earlier case could satisfy a later one.
    log_->Clear();
    Tensor::TensorImpl view;
    EXPECT_EQ(c.select(view), c.status);
    // The destination has to stay unset, whichever status the selection returned.
    EXPECT_EQ(view.GetStatus(), UNINITIALIZED);
    EXPECT_TRUE(log_->Contains(c.log));
  }
}

// The public methods do not pass the reason on: an INVALID_ARGUMENT from TensorImpl comes out as
// an UNINITIALIZED tensor with null data, and the failed check is found in the log.
TEST_F(SelectTest, RefusedSelectionsGiveAnEmptyTensor) {
  const Tensor matrix = Matrix();
  const Tensor region = matrix.SelectROI({3, 0}, {2, 6});
  EXPECT_EQ(region.GetInitStatus(), UNINITIALIZED);
  EXPECT_EQ(region.Data(), nullptr);
  EXPECT_TRUE(log_->Contains(
      "'TensorImpl::SelectROI(roi_start, shape, *pimpl_, *tensor.pimpl_) == Status::OK' FAILED!"));
  const Tensor batch = matrix.SelectBatch({});
  EXPECT_EQ(batch.GetInitStatus(), UNINITIALIZED);
  EXPECT_TRUE(log_->Contains(
      "'TensorImpl::SelectBatch(d, *pimpl_, *tensor.pimpl_) == Status::OK' FAILED!"));

  // Moving leaves the tensor without an implementation, so both selections have to check pimpl_
  // before using it.
  Tensor moved = Matrix();
  const Tensor taken = std::move(moved);
  log_->Clear();
  EXPECT_EQ(moved.SelectROI({0, 0}, {1, 1}).GetInitStatus(), UNINITIALIZED);
  EXPECT_EQ(moved.SelectBatch({0}).GetInitStatus(), UNINITIALIZED);
  EXPECT_TRUE(log_->Contains("'pimpl_' FAILED!"));
}

class DeviceSelectTest : public SelectTest {
 protected:
  void SetUp() override {
    // This override replaces the base version, so the log capture has to be started by an explicit
    // call.
    SelectTest::SetUp();
    device_ = testing::RegisterFakeBackend();
  }
  std::shared_ptr<testing::FakeDevice> device_;
};

TEST_F(DeviceSelectTest, DeviceViewsAreSubBuffersOfTheDeviceMemory) {
  const Tensor source = Tensor::CreateDeviceTensor(TensorInfo::CreateNDInfo({4, 6}, FLOAT32), 0, 1,
                                                   testing::kFakeBackendAlias);
  ASSERT_EQ(source.GetInitStatus(), OK);
  // The offset follows from the strides alone, so it is 1*24 + 2*4 = 32, the same as for the host
  // matrix.
  const Tensor view = source.SelectROI({1, 2}, {2, 3});
  ASSERT_EQ(view.GetInitStatus(), OK);
  EXPECT_EQ(view.Device(), ZRTL);
  EXPECT_EQ(view.DeviceId(), 1);
  EXPECT_EQ(OffsetIn(view, source), 32);
  // Having the source's buffer as parent, with the same backend, shows that the view is a
  // sub-buffer and not a new allocation.
  EXPECT_EQ(view.Buffer().impl()->GetParent(), source.Buffer().impl());
  EXPECT_EQ(view.Buffer().impl()->GetDeviceBackend(), source.Buffer().impl()->GetDeviceBackend());
  EXPECT_TRUE(device_->Owns(view.Data()));
  // Selecting is pointer and description work, so no device-to-host transfer may be recorded.
  EXPECT_EQ(device_->CountCalls(testing::FakeOp::kDeviceToHost), 0U);
  EXPECT_TRUE(device_->Violations().empty());
}

}  // namespace
}  // namespace vorn
