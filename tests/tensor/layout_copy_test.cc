/*
 * Copies tensors between plain host memory, composites merged from several parts, and block
 * layouts, with a fake device in place of a real one. The usual path fills a host tensor with
 * consecutive numbers, copies it into the layout under test, looks at the parts or the raw device
 * memory, and copies back. Copied tensor handles share memory, so data written through a composite
 * can be read from the parts it was merged from. Other tests make the device or an argument fail
 * and check the returned status and the logged check.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "fake_device.h"
#include "vorn/vorn_tensor.h"
#include "vorn_block_buffer.h"
#include "vorn_block_nd_tensor.h"
#include "vorn_layout_copy.h"

namespace vorn {
namespace {

using testing::FakeOp;
using Vec = std::vector<int64_t>;

// Copies of composite and block tensors between host memory and the test
// device, checked element by element.
class LayoutCopyTest : public ::testing::Test {
 protected:
  // The environment is set and the log capture started before the fake backend is registered.
  // TearDown then fails a test during which the device noted a violation, even if the copied
  // values were right.
  void SetUp() override {
    unsetenv("VORN_FORCE_BACKEND");
    setenv("VORN_BACKEND", testing::kFakeBackendName, 1);
    log_ = testing::CaptureAllLogLines();
    device_ = testing::RegisterFakeBackend();
  }
  void TearDown() override { EXPECT_EQ(device_->Violations(), std::vector<std::string>()); }

  bool Logged(const std::string& fragment) const { return log_->Contains(fragment); }

  static Tensor Host(const Vec& shape, DataType dtype, const Vec& stride = {}) {
    return Tensor::CreateHostTensor(TensorInfo::CreateNDInfo(shape, dtype, stride));
  }
  static Tensor Device(const Vec& shape, DataType dtype, int device_id = 0) {
    return Tensor::CreateDeviceTensor(TensorInfo::CreateNDInfo(shape, dtype), 0, device_id, "fake");
  }

  // A C-order host tensor whose element i holds i + first.
  static Tensor Iota(const Vec& shape, int32_t first = 1) {
    Tensor tensor = Host(shape, INT32);
    auto* data = static_cast<int32_t*>(tensor.Data());
    std::iota(data, data + tensor.Info().Size() / sizeof(int32_t), first);
    return tensor;
  }
  static std::vector<int32_t> Elements(const Tensor& host) {
    const auto* data = static_cast<const int32_t*>(host.Data());
    return std::vector<int32_t>(data, data + host.Info().Size() / sizeof(int32_t));
  }
  // The elements of any tensor, read back through a C-order host tensor.
  static std::vector<int32_t> Read(const Tensor& tensor) {
    Tensor host = Host(tensor.Info().Shape(), INT32);
    // ASSERT can't be used in a function that returns a value. After a failed copy the test is
    // marked as failed, but the host contents are still returned.
    EXPECT_EQ(tensor.CopyTo(host), OK);
    return Elements(host);
  }

  std::shared_ptr<testing::LogCapture> log_;
  std::shared_ptr<testing::FakeDevice> device_;
};

// [4, 6] from three uneven parts: row 0, the first two columns of rows 1-3
// (on device 0) and the rest (on device 1).
struct UnevenComposite {
  std::vector<Tensor> parts;
  // offsets[i] is where parts[i] begins in the whole; the 6 + 6 + 12 elements cover all 24 without
  // overlap.
  std::vector<Vec> offsets = {{0, 0}, {1, 0}, {1, 2}};
  Tensor whole;
};

UnevenComposite MakeUneven(const Tensor& row, const Tensor& left, const Tensor& right) {
  UnevenComposite composite;
  composite.parts = {row, left, right};
  composite.whole = CompTensor::MergeCompNd(composite.parts, composite.offsets);
  return composite;
}

TEST_F(LayoutCopyTest, HostToCompositeToHost) {
  const UnevenComposite comp =
      MakeUneven(Host({1, 6}, INT32), Device({3, 2}, INT32, 0), Device({3, 4}, INT32, 1));
  ASSERT_EQ(comp.whole.GetInitStatus(), OK);
  // CopyTo needs a destination it may change and comp is const, so the copy goes through a second
  // handle to the same parts.
  Tensor whole = comp.whole;
  // Element (r, c) is 6r + c + 1, so the part at {1, 0} begins with 7, 8 and continues one row
  // down with 13, 14.
  const Tensor source = Iota({4, 6});
  ASSERT_EQ(source.CopyTo(whole), OK);

  // Each part holds the region of the source at its offset.
  EXPECT_EQ(Elements(comp.parts[0]), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Read(comp.parts[1]), (std::vector<int32_t>{7, 8, 13, 14, 19, 20}));
  EXPECT_EQ(Read(comp.parts[2]),
            (std::vector<int32_t>{9, 10, 11, 12, 15, 16, 17, 18, 21, 22, 23, 24}));

  Tensor back = Host({4, 6}, INT32);
  ASSERT_EQ(comp.whole.CopyTo(back), OK);
  EXPECT_EQ(Elements(back), Elements(source));
}

TEST_F(LayoutCopyTest, CompositeIntoAPaddedHostTensorLeavesThePadding) {
  const UnevenComposite comp =
      MakeUneven(Device({1, 6}, INT32), Host({3, 2}, INT32), Device({3, 4}, INT32));
  Tensor whole = comp.whole;
  ASSERT_EQ(Iota({4, 6}).CopyTo(whole), OK);

  // Rows of 8 elements, the last two untouched; the buffer ends with the last
  // element.
  Tensor padded = Host({4, 6}, INT32, {32, 4});
  ASSERT_EQ(padded.Buffer().Size(), 30 * sizeof(uint32_t));
  // Padding must still read 0xEEEEEEEE afterwards, while element (1, 0), the 7, is found at index
  // 8.
  std::memset(padded.Data(), 0xEE, padded.Buffer().Size());
  ASSERT_EQ(comp.whole.CopyTo(padded), OK);
  const auto* data = static_cast<const uint32_t*>(padded.Data());
  for (uint32_t r = 0; r < 4; ++r) {
    // The last row has no padding behind it, so reading 8 elements there would run past the
    // buffer.
    for (uint32_t c = 0; c < (r < 3 ? 8U : 6U); ++c) {
      const uint32_t expected = c < 6 ? r * 6 + c + 1 : 0xEEEEEEEEU;
      EXPECT_EQ(data[r * 8 + c], expected) << r << "," << c;
    }
  }
  EXPECT_EQ(Read(comp.whole), Elements(Iota({4, 6})));
}

TEST_F(LayoutCopyTest, HostToHostOfACompositeGoesThroughItsParts) {
  Tensor whole =
      CompTensor::MergeCompNd({Host({2, 3}, INT32), Host({2, 3}, INT32)}, {{0, 0}, {0, 3}});
  ASSERT_EQ(Iota({2, 6}).CopyTo(whole), OK);
  // The first part holds 1, 2, 3, 7, 8, 9, so rows in C order need a real merge even though both
  // parts already lie on the host.
  const Tensor on_host = whole.ToHost();
  EXPECT_EQ(on_host.Device(), CPU);
  EXPECT_EQ(Elements(on_host), Elements(Iota({2, 6})));
}

TEST_F(LayoutCopyTest, CompositeCopiesThatAreRefused) {
  const Tensor parts[] = {Host({2, 4}, INT32), Host({2, 4}, INT32)};
  Tensor a = CompTensor::MergeCompNd({parts[0]}, {{0, 0}});
  Tensor b = CompTensor::MergeCompNd({parts[1]}, {{0, 0}});
  EXPECT_EQ(a.CopyTo(b), UNSUPPORTED);
  EXPECT_TRUE(Logged("TensorCompNdCopy in this version not support two CompND Tensor"));

  Tensor transposed = Host({4, 2}, INT32);
  EXPECT_EQ(a.CopyTo(transposed), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'src.Info().Shape() == dst.Info().Shape()' FAILED!"));

  // FLOAT32 is as wide as INT32, so comparing byte sizes wouldn't tell the two apart.
  Tensor other_type = Host({2, 4}, FLOAT32);
  EXPECT_EQ(other_type.CopyTo(a), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'src.Info().DataType() == dst.Info().DataType()' FAILED!"));

  const TensorInfo yuv = TensorInfo::CreateYUVInfo(4, 2, YUV444SP);
  Tensor planar = Tensor::CreateHostTensor(yuv);
  // Takes its shape from the YUV tensor so that the format is what stops the copy. The failing
  // check names the planar side: dst in the first copy, src in the second.
  Tensor comp_yuv_shape = CompTensor::MergeCompNd(
      {Tensor::CreateHostTensor(TensorInfo::CreateNDInfo(yuv.Shape(), UINT8))}, {{0, 0, 0}});
  EXPECT_EQ(comp_yuv_shape.CopyTo(planar), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'dst.Info().Format() == vorn::DataFmt::ND' FAILED!"));
  EXPECT_EQ(planar.CopyTo(comp_yuv_shape), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'src.Info().Format() == vorn::DataFmt::ND' FAILED!"));
}

TEST_F(LayoutCopyTest, ACompositeThatIsNotInitialisedIsNotCopiedAsNothing) {
  const Tensor whole =
      CompTensor::MergeCompNd({Host({2, 3}, INT32), Host({2, 3}, INT32)}, {{0, 0}, {0, 3}});
  // The same record under a description it does not have.
  Tensor wrong(TensorInfo::CreateNDInfo({2, 6}, INT32, {48, 4}), whole.Buffer());
  // Shape and type agree with the record; a row stride of 48 bytes instead of the dense 24 is
  // enough to leave the tensor uninitialised. Both directions must report this rather than return
  // OK with nothing copied.
  ASSERT_EQ(wrong.GetInitStatus(), UNINITIALIZED);
  Tensor host = Host({2, 6}, INT32);
  EXPECT_EQ(wrong.CopyTo(host), UNINITIALIZED);
  EXPECT_EQ(host.CopyTo(wrong), UNINITIALIZED);
}

TEST_F(LayoutCopyTest, AFailingPartReturnsItsOwnStatusAndKeepsTheEarlierParts) {
  const Tensor first = Host({1, 4}, INT32);
  // The failure is in force only while the second part is created, so the later error comes from
  // its missing memory.
  device_->FailOn(FakeOp::kCreateBuffer, Status::RESOURCE_EXHAUSTED);
  // A device tensor whose memory could not be made still has its description.
  Tensor second = Device({1, 4}, INT32);
  device_->ClearFailures();
  ASSERT_NE(second.GetInitStatus(), OK);
  // Merging succeeds even with such a part, so the trouble shows only when data is copied.
  Tensor whole = CompTensor::MergeCompNd({first, second}, {{0, 0}, {1, 0}});
  ASSERT_EQ(whole.GetInitStatus(), OK);

  Tensor direct = Iota({1, 4});
  // A direct copy into the part shows which status it gives, and the composite copy must return
  // the same one. The first part precedes it in the list and is already filled by then.
  const Status expected = direct.CopyTo(second);
  ASSERT_NE(expected, OK);
  EXPECT_EQ(Iota({2, 4}).CopyTo(whole), expected);
  EXPECT_EQ(Elements(first), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_TRUE(Logged("'roi_tensor.CopyTo(sub_tensor) ' values:"));
}

TEST_F(LayoutCopyTest, TensorCompNdCopyOfTwoPlainTensors) {
  // Tensor::CopyTo never sends these here; called directly, the plain
  // destination has no parts to fill.
  Tensor dst = Host({2}, INT32);
  EXPECT_EQ(TensorCompNdCopy(Iota({2}), dst), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'comp.GetInitStatus() == Status::OK' FAILED!"));
}

// ---- block tensors ----------------------------------------------------------

// A block tensor whose layout tensor lies on the test device.
Tensor DeviceBlock(const Vec& shape, DataType dtype, const Vec& block_layout,
                   const Vec& layout_stride, int device_id = 0) {
  // The callback gets the description of the layout tensor and decides where its memory is made.
  return BlockNdTensor::CreateBlockNdTensor(
      shape, dtype, block_layout, layout_stride, [device_id](const TensorInfo& info) {
        return Tensor::CreateDeviceTensor(info, 0, device_id, "fake");
      });
}

TEST_F(LayoutCopyTest, HostToBlockPutsTheElementsInBlockLayout) {
  // [5, 7] in blocks of 2 x 4: three block rows, two block columns, each
  // block row-major; the padding of the last row and column stays as it was.
  Tensor block = DeviceBlock({5, 7}, INT32, {2, 4}, {4, 1});
  ASSERT_EQ(block.GetInitStatus(), OK);
  const Tensor source = Iota({5, 7});
  ASSERT_EQ(source.CopyTo(block), OK);

  const Tensor& layout = BlockNdTensor(block).BlockTensor();
  ASSERT_EQ(layout.Device(), ZRTL);
  // 3 * 2 blocks of 8 elements make 48 places for 35 values. Reading them straight from the device
  // checks the block order without relying on the copy back.
  std::vector<int32_t> device_bytes(48);
  ASSERT_TRUE(device_->Read(layout.Data(), device_bytes.data(), 48 * sizeof(int32_t)));
  for (int64_t q0 = 0; q0 < 3; ++q0) {
    for (int64_t q1 = 0; q1 < 2; ++q1) {
      for (int64_t r0 = 0; r0 < 2; ++r0) {
        for (int64_t r1 = 0; r1 < 4; ++r1) {
          const int64_t row = 2 * q0 + r0;
          const int64_t col = 4 * q1 + r1;
          if (row < 5 && col < 7) {
            // Row 3, column 5 lies in block (1, 1) at place (1, 1), so index 16 + 8 + 4 + 1 = 29
            // must hold 3 * 7 + 5 + 1 = 27. Padding places aren't compared.
            EXPECT_EQ(device_bytes[q0 * 16 + q1 * 8 + r0 * 4 + r1], row * 7 + col + 1)
                << row << "," << col;
          }
        }
      }
    }
  }
  EXPECT_EQ(Read(block), Elements(source));
}

TEST_F(LayoutCopyTest, BlockRoundTrips) {
  struct Layout {
    Vec shape;
    Vec block_layout;
    Vec layout_stride;
  };
  // layout_stride has one entry for each block extent above 1: none for {1, 1}, one for {1, 4},
  // two for {1, 4, 4}. The shapes include one that the blocks divide evenly, {4, 8}, several that
  // need padding, and a single element in a 16 x 16 block.
  const Layout layouts[] = {
      {{5, 7}, {2, 4}, {4, 1}},   {{5, 7}, {2, 4}, {1, 4}},
      {{5, 7}, {1, 1}, {}},       {{2, 5, 9}, {1, 4, 4}, {2, 1}},
      {{3, 10}, {1, 4}, {1}},     {{4, 8}, {2, 4}, {4, 1}},
      {{1, 1}, {16, 16}, {1, 2}}, {{2, 3, 5, 6}, {1, 1, 2, 4}, {5, 1}},
  };
  for (const Layout& l : layouts) {
    Tensor block = DeviceBlock(l.shape, INT32, l.block_layout, l.layout_stride, 1);
    ASSERT_EQ(block.GetInitStatus(), OK);
    const Tensor source = Iota(l.shape, 100);
    ASSERT_EQ(source.CopyTo(block), OK);
    Tensor back = Host(l.shape, INT32);
    ASSERT_EQ(block.CopyTo(back), OK);
    EXPECT_EQ(Elements(back), Elements(source)) << ::testing::PrintToString(l.shape);
  }
}

TEST_F(LayoutCopyTest, BlockToBlock) {
  // The two differ in block size, order inside a block and device. One takes 3 * 2 blocks, 48
  // elements, the other 2 * 4 blocks, 64 elements, so the layout memory can't be copied as it is.
  Tensor a = DeviceBlock({5, 7}, INT32, {2, 4}, {4, 1}, 0);
  Tensor b = DeviceBlock({5, 7}, INT32, {4, 2}, {1, 4}, 1);
  ASSERT_EQ(Iota({5, 7}).CopyTo(a), OK);
  ASSERT_EQ(a.CopyTo(b), OK);
  EXPECT_EQ(Read(b), Elements(Iota({5, 7})));
}

TEST_F(LayoutCopyTest, BlockCopiesThatAreRefused) {
  Tensor block = DeviceBlock({5, 7}, INT32, {2, 4}, {4, 1});
  Tensor wrong_shape = Iota({7, 5});
  EXPECT_EQ(wrong_shape.CopyTo(block), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'src.Info().Shape() == dst.Info().Shape()' FAILED!"));
  Tensor wrong_type = Host({5, 7}, FLOAT32);
  EXPECT_EQ(block.CopyTo(wrong_type), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'src.Info().DataType() == dst.Info().DataType()' FAILED!"));

  Tensor plain = Host({5, 7}, INT32);
  // Called directly with two plain tensors, the function finds no block side and refuses instead
  // of making a plain copy.
  EXPECT_EQ(TensorBlockNdCopy(Iota({5, 7}), plain), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'block_nd' FAILED!"));
}

// A block copy is staged through a C-order host tensor, which is sent to the layout tensor on the
// way in and filled from it on the way out. The device fails that transfer, and the log must show
// the failed check at both levels: the staging copy and the block copy that called it.
TEST_F(LayoutCopyTest, AFailingStagingCopyReturnsItsStatus) {
  Tensor block = DeviceBlock({5, 7}, INT32, {2, 4}, {4, 1});
  device_->FailOn(FakeOp::kHostToDevice, Status::ERR_KERNEL);
  EXPECT_NE(Iota({5, 7}).CopyTo(block), OK);
  EXPECT_TRUE(Logged("'aligned_corder_host_tensor_.CopyTo(aligned_layout_tensor_) ' values:"));
  EXPECT_TRUE(Logged("'block_nd->CopyFrom(src) ' values:"));
  // Cleared so that only the transfer back to the host can fail next.
  device_->ClearFailures();

  device_->FailOn(FakeOp::kDeviceToHost, Status::ERR_KERNEL);
  Tensor back = Host({5, 7}, INT32);
  EXPECT_NE(block.CopyTo(back), OK);
  EXPECT_TRUE(Logged("'aligned_layout_tensor_.CopyTo(aligned_corder_host_tensor_) ' values:"));
  EXPECT_TRUE(Logged("'block_nd->CopyTo(dst) ' values:"));
}

TEST_F(LayoutCopyTest, ACompositeOfBlockTensors) {
  Tensor top = DeviceBlock({2, 7}, INT32, {2, 4}, {4, 1});
  Tensor bottom = DeviceBlock({3, 7}, INT32, {2, 4}, {4, 1});
  Tensor whole = CompTensor::MergeCompNd({top, bottom}, {{0, 0}, {2, 0}});
  ASSERT_EQ(whole.GetInitStatus(), OK);
  ASSERT_EQ(Iota({5, 7}).CopyTo(whole), OK);
  // This part starts at row 2, whose first value is 2 * 7 + 1 = 15. Its 3 rows take two block
  // rows, the second one half padding, so splitting into parts and block layout are checked
  // together.
  EXPECT_EQ(Read(bottom), Elements(Iota({3, 7}, 15)));
  EXPECT_EQ(Read(whole), Elements(Iota({5, 7})));
}

}  // namespace
}  // namespace vorn
