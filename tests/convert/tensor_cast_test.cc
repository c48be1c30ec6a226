/*
 * Drives Tensor::CastTo and Tensor::AsType through the public interface and checks the returned
 * status, the bytes written and the log lines. CastTo converts into an existing destination:
 * parameters on the destination make it quantise, parameters on the source make it dequantise, and
 * both together are refused. AsType allocates a host tensor, brings the source to the host in
 * contiguous form if needed, and then uses CastTo. Destinations start with a known fill, so a
 * refused call can be shown to have written nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture_log.h"
#include "fake_device.h"
#include "vorn/vorn_tensor.h"

namespace vorn {
namespace {

// Builds a host tensor from a list of values. T has to match the element width of `dtype`, because
// the values are copied as raw bytes, with uint16_t standing for FLOAT16.
template <typename T>
Tensor HostTensor(const std::vector<int64_t>& shape, DataType dtype, const std::vector<T>& values) {
  Tensor tensor = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo(shape, dtype));
  EXPECT_EQ(tensor.GetInitStatus(), Status::OK);
  EXPECT_GE(tensor.Buffer().Size(), values.size() * sizeof(T));
  std::memcpy(tensor.Data(), values.data(), values.size() * sizeof(T));
  return tensor;
}

// A host tensor whose every byte is `fill`.
Tensor Filled(const std::vector<int64_t>& shape, DataType dtype, uint8_t fill = 0xEE) {
  Tensor tensor = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo(shape, dtype));
  EXPECT_EQ(tensor.GetInitStatus(), Status::OK);
  std::memset(tensor.Data(), fill, tensor.Buffer().Size());
  return tensor;
}

template <typename T>
std::vector<T> Values(const Tensor& tensor) {
  // Takes the length from the description rather than the buffer, which may be larger than the
  // elements need.
  std::vector<T> values(tensor.Info().Size() / sizeof(T));
  std::memcpy(values.data(), tensor.Data(), values.size() * sizeof(T));
  return values;
}

bool AllBytes(const Tensor& tensor, uint8_t fill) {
  const auto* bytes = static_cast<const uint8_t*>(tensor.Data());
  // Covers the whole buffer, not just the elements, so a stray write into spare bytes is noticed
  // as well.
  for (uint64_t i = 0; i < tensor.Buffer().Size(); ++i) {
    if (bytes[i] != fill) {
      return false;
    }
  }
  return true;
}

void Quantise(Tensor& tensor, std::vector<float> zero_points, std::vector<float> scales,
              std::vector<int64_t> block_shape) {
  // This is a copy of the description, yet the tests count on the tensor seeing the new
  // parameters. The helper therefore depends on copies of a TensorInfo sharing their state.
  TensorInfo info = tensor.Info();
  info.SetQuantInfo(std::make_shared<QuantInfo>(
      QuantInfo{std::move(zero_points), std::move(scales), std::move(block_shape)}));
}

class TensorCastTest : public ::testing::Test {
 protected:
  // Capturing starts anew before each test, which matters for the checks that a line is absent as
  // much as for those that it is present.
  void SetUp() override { log_ = testing::CaptureAllLogLines(); }
  std::shared_ptr<testing::LogCapture> log_;
};

TEST_F(TensorCastTest, CastsElementsAndLogsBothDescriptions) {
  const Tensor src = HostTensor<float>({2, 3}, FLOAT32, {1.5f, -1.5f, 300.7f, 3e9f, 0.0f, -0.99f});
  Tensor dst = Filled({2, 3}, INT8);
  ASSERT_EQ(src.CastTo(dst), Status::OK);
  // 300.7 truncates to 300 and keeps its low byte, 44. 3e9 does not fit a 32-bit signed integer
  // and ends as 0.
  EXPECT_EQ(Values<int8_t>(dst), (std::vector<int8_t>{1, -1, 44, 0, 0, 0}));
  EXPECT_TRUE(log_->Contains("[VORN] Cast from: TensorInfo: shape: [2,3]"));
  EXPECT_TRUE(log_->Contains(" to TensorInfo: shape: [2,3]"));
}

TEST_F(TensorCastTest, SameTypeCopiesTheBitsUnchanged) {
  // Includes NaNs with payloads and a negative zero. A round trip through float would turn 0x7C01
  // into 0x7E00, so equality here shows that the bits are copied.
  const Tensor src = HostTensor<uint16_t>({4}, FLOAT16, {0x7C01, 0xFD55, 0x8000, 0x3C00});
  Tensor dst = Filled({4}, FLOAT16);
  ASSERT_EQ(src.CastTo(dst), Status::OK);
  EXPECT_EQ(Values<uint16_t>(dst), (std::vector<uint16_t>{0x7C01, 0xFD55, 0x8000, 0x3C00}));
}

TEST_F(TensorCastTest, AScalarConvertsAsOneElement) {
  // An empty shape holds one element and is accepted against shape {1} in both directions. -129 is
  // 0xFF7F in 16 bits, and its low byte 0x7F is 127.
  const Tensor scalar = HostTensor<int16_t>({}, INT16, {-129});
  Tensor one = Filled({1}, INT8);
  ASSERT_EQ(scalar.CastTo(one), Status::OK);
  EXPECT_EQ(Values<int8_t>(one), std::vector<int8_t>{127});

  Tensor back = Filled({}, UINT32);
  ASSERT_EQ(one.CastTo(back), Status::OK);
  EXPECT_EQ(Values<uint32_t>(back), std::vector<uint32_t>{127});

  Tensor quantised = Filled({}, INT8);
  // A scalar takes a one-dimensional block shape of {1}. The result is 2 / 0.5 + 1 = 5.
  Quantise(quantised, {1.0f}, {0.5f}, {1});
  ASSERT_EQ(HostTensor<float>({}, FLOAT32, {2.0f}).CastTo(quantised), Status::OK);
  EXPECT_EQ(Values<int8_t>(quantised), std::vector<int8_t>{5});
}

TEST_F(TensorCastTest, QuantisesIntoADestinationWithParameters) {
  const Tensor src = HostTensor<float>({2, 4}, FLOAT32, {0, 1, 2, 3, 4, 5, 6, 7});
  Tensor dst = Filled({2, 4}, INT8);
  // A block of {1, 4} is one row, so each row has its own scale and zero point. The second row
  // gives 4 / 0.25 + 100 = 116, and its last value, 7 / 0.25 + 100 = 128, wraps to -128.
  Quantise(dst, {0.0f, 100.0f}, {0.5f, 0.25f}, {1, 4});
  ASSERT_EQ(src.CastTo(dst), Status::OK);
  EXPECT_EQ(Values<int8_t>(dst), (std::vector<int8_t>{0, 2, 4, 6, 116, 120, 124, -128}));
  EXPECT_FALSE(log_->Contains("Dequant to"));
}

TEST_F(TensorCastTest, DequantisesWithTheSourceParametersAndLogsTheDestinationType) {
  Tensor src = HostTensor<int8_t>({4}, INT8, {5, -128, 127, 0});
  // One block spans the tensor, and each value becomes (q - 3) * 0.5, so the stored 0 turns into
  // -1.5.
  Quantise(src, {3.0f}, {0.5f}, {4});
  Tensor dst = Filled({4}, FLOAT32);
  ASSERT_EQ(src.CastTo(dst), Status::OK);
  EXPECT_EQ(Values<float>(dst), (std::vector<float>{1.0f, -65.5f, 62.0f, -1.5f}));
  EXPECT_TRUE(log_->Contains("[VORN] Dequant to 7"));
}

TEST_F(TensorCastTest, AsTypeFloatDequantisesIntoATensorWithoutParameters) {
  Tensor src = HostTensor<int8_t>({2, 2}, INT8, {5, 7, 5, 7});
  // Two rows hold the same integers but differ in parameters: 5 gives (5 - 3) * 0.5 = 1 in the
  // first row and (5 + 1) * 2 = 12 in the second.
  Quantise(src, {3.0f, -1.0f}, {0.5f, 2.0f}, {1, 2});
  const Tensor floats = src.AsType(FLOAT32, true);
  ASSERT_EQ(floats.GetInitStatus(), Status::OK);
  EXPECT_EQ(floats.Device(), Device::CPU);
  EXPECT_EQ(floats.Info().DataType(), FLOAT32);
  // The float result must not inherit the parameters. With them on both sides, the conversion
  // would count as quantised to quantised and be refused.
  EXPECT_EQ(floats.Info().GetQuantInfo(), nullptr);
  EXPECT_EQ(Values<float>(floats), (std::vector<float>{1.0f, 2.0f, 12.0f, 16.0f}));
}

TEST_F(TensorCastTest, RefusesQuantToQuantAndPointsToTheTwoStepPath) {
  Tensor src = HostTensor<int8_t>({2}, INT8, {1, 2});
  Quantise(src, {0.0f}, {1.0f}, {2});
  Tensor dst = Filled({2}, INT16);
  Quantise(dst, {0.0f}, {1.0f}, {2});
  // The refusal comes before any write, as the untouched fill shows. Going through a FLOAT32
  // tensor works because that intermediate carries no parameters.
  EXPECT_EQ(src.CastTo(dst), Status::UNSUPPORTED);
  EXPECT_TRUE(AllBytes(dst, 0xEE));
  EXPECT_TRUE(
      log_->Contains("[VORN] Current version not support quant to quant as it need extend "
                     "memoryusing src.AsType(FLOAT32, true).CastTo(dst) instead!"));
  // The integer description keeps the parameters, so AsType meets the same
  // refusal.
  EXPECT_EQ(src.AsType(INT16, true).GetInitStatus(), Status::UNINITIALIZED);
  // AsType returns a tensor rather than a status, so a failed inner CastTo surfaces as an
  // uninitialised tensor plus this log line.
  EXPECT_TRUE(log_->Contains("'ToHost(true).CastTo(tensor) == Status::OK' FAILED!"));
}

TEST_F(TensorCastTest, AsTypeWithoutConvertOnlyAllocates) {
  const Tensor src = HostTensor<int32_t>({3}, INT32, {1, 2, 3});
  // With false, the result has the requested type and the same shape but no converted contents.
  // The missing "Cast from:" line shows that no cast ran.
  const Tensor halves = src.AsType(FLOAT16, false);
  ASSERT_EQ(halves.GetInitStatus(), Status::OK);
  EXPECT_EQ(halves.Info().DataType(), FLOAT16);
  EXPECT_EQ(halves.Info().Shape(), (std::vector<int64_t>{3}));
  EXPECT_FALSE(log_->Contains("Cast from:"));
}

TEST_F(TensorCastTest, ShapesMustMatchExactly) {
  const Tensor src = Filled({2, 3}, INT8);
  // Both tensors hold six INT8 elements, so comparing counts or byte sizes would not tell them
  // apart. The fill differs from that of the source, so even a plain copy would be detected.
  Tensor dst = Filled({3, 2}, INT8, 0x11);
  EXPECT_EQ(src.CastTo(dst), Status::INVALID_ARGUMENT);
  EXPECT_TRUE(
      log_->Contains("[VORN] Cast error: shape or format not match: ([2,3],5) vs ([3,2],5)"));
  EXPECT_TRUE(AllBytes(dst, 0x11));
}

TEST_F(TensorCastTest, NonContiguousSourcesGoThroughAsTypeOnly) {
  // Rows start 8 bytes apart but carry 4 bytes of data. The two 99s fill the gap after the first
  // row and must not reach the result.
  const TensorInfo padded = TensorInfo::CreateNDInfo({2, 2}, INT16, {8, 2});
  ASSERT_FALSE(padded.IsContiguous());
  Tensor src = Tensor::CreateHostTensor(padded);
  const int16_t rows[] = {1, 2, 99, 99, 3, 4};
  std::memcpy(src.Data(), rows, sizeof(rows));
  Tensor dst = Filled({2, 2}, INT32);
  EXPECT_EQ(src.CastTo(dst), Status::UNSUPPORTED);
  EXPECT_TRUE(
      log_->Contains("'GetInfo().IsContiguous() && tensor->GetInfo().IsContiguous()' FAILED!"));
  // AsType gathers the rows into contiguous memory first, and CastTo then accepts the gathered
  // tensor.
  const Tensor converted = src.AsType(INT32, true);
  ASSERT_EQ(converted.GetInitStatus(), Status::OK);
  EXPECT_EQ(Values<int32_t>(converted), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(TensorCastTest, YuvTensorsAreRefused) {
  const Tensor yuv = Tensor::CreateHostTensor(TensorInfo::CreateYUVInfo(4, 2, DataFmt::YUV420SP));
  ASSERT_EQ(yuv.GetInitStatus(), Status::OK);
  EXPECT_EQ(yuv.AsType(UINT8, true).GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_TRUE(log_->Contains("'Info().Format() == vorn::DataFmt::ND' FAILED!"));
  // A second handle to the same kind of tensor, not const, because CastTo takes its destination by
  // non-const reference. The source below is ND, so it is the check on the destination that fails.
  Tensor dst = yuv;
  EXPECT_EQ(Filled({3, 2, 4}, UINT8).CastTo(dst), Status::UNSUPPORTED);
  EXPECT_TRUE(log_->Contains("'tensor->GetInfo().Format() == DataFmt::ND' FAILED!"));
}

TEST_F(TensorCastTest, DeviceTensorsAreStagedByAsTypeOnly) {
  // Must come before CreateDeviceTensor, which looks the backend up by the name "fake".
  testing::RegisterFakeBackend();
  const TensorInfo info = TensorInfo::CreateNDInfo({3}, UINT8);
  Tensor device = Tensor::CreateDeviceTensor(info, 0, 0, "fake");
  ASSERT_EQ(device.GetInitStatus(), Status::OK);
  const uint8_t values[] = {200, 1, 255};
  // The bytes go in through the buffer's copy call, since a host memcpy into device memory is not
  // something a test can rely on.
  ASSERT_EQ(device.Buffer().CopyFromHost(values, sizeof(values)), Status::OK);
  Tensor host = Filled({3}, INT8);
  // CastTo refuses both directions, and the log gives the source's device first. AsType below
  // succeeds because it stages the data on the host: 200 is 0xC8, which reads as -56 in INT8.
  EXPECT_EQ(device.CastTo(host), Status::UNSUPPORTED);
  EXPECT_TRUE(log_->Contains("[VORN] Cast error: device not supported: 1 to 0"));
  EXPECT_EQ(host.CastTo(device), Status::UNSUPPORTED);
  EXPECT_TRUE(log_->Contains("[VORN] Cast error: device not supported: 0 to 1"));
  const Tensor converted = device.AsType(INT8, true);
  ASSERT_EQ(converted.GetInitStatus(), Status::OK);
  EXPECT_EQ(converted.Device(), Device::CPU);
  EXPECT_EQ(Values<int8_t>(converted), (std::vector<int8_t>{-56, 1, -1}));
}

TEST_F(TensorCastTest, MissingImplementationsAreUninitialised) {
  Tensor moved = Filled({1}, INT8);
  // Moving leaves `moved` without an implementation while `keeper` holds a valid one. The last
  // check can therefore fail just because of its destination.
  Tensor keeper = std::move(moved);
  Tensor dst = Filled({1}, INT8);
  EXPECT_EQ(moved.CastTo(dst), Status::UNINITIALIZED);
  EXPECT_EQ(moved.AsType(INT16, true).GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_TRUE(log_->Contains("'pimpl_' FAILED!"));
  EXPECT_EQ(keeper.CastTo(moved), Status::UNINITIALIZED);
}

// A source buffer larger than its tensor (a span here) must not make the cast
// run on past the destination's elements.
TEST_F(TensorCastTest, TheElementCountComesFromTheShape) {
  // The fourth argument adds 12 bytes to the 4 that the elements need, giving the 16 checked
  // below.
  Tensor src = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({4}, INT8, {}, 12));
  ASSERT_EQ(src.Buffer().Size(), 16u);
  std::memset(src.Data(), 3, 16);
  // Twice as many integers as the destination tensor covers, so the upper four act as a guard.
  // Sixteen elements taken from the source buffer's size would write 64 bytes over these 32.
  std::vector<int32_t> memory(8, -1);
  Tensor dst = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({4}, INT32), 16, memory.data());
  ASSERT_EQ(src.CastTo(dst), Status::OK);
  EXPECT_EQ(memory, (std::vector<int32_t>{3, 3, 3, 3, -1, -1, -1, -1}));
}

TEST_F(TensorCastTest, BuffersSmallerThanTheirTensorsAreRefusedBeforeWriting) {
  std::vector<int32_t> memory(4, -1);
  const TensorInfo info = TensorInfo::CreateNDInfo({4}, INT32);
  // Shape {4} of INT32 needs 16 bytes, but the buffer offers 8. The tensor can be built all the
  // same, so the cast has to compare the two itself.
  Tensor short_dst(info, Buffer::CreateHostBuffer(8, memory.data()));
  const Tensor src = HostTensor<int8_t>({4}, INT8, {1, 2, 3, 4});
  EXPECT_EQ(src.CastTo(short_dst), Status::OUT_OF_RANGE);
  Tensor quantised(info, Buffer::CreateHostBuffer(8, memory.data()));
  // Set after the plain cast has run, so the first refusal belongs to the unquantised route and
  // the second to the quantised one.
  Quantise(quantised, {0.0f}, {1.0f}, {4});
  EXPECT_EQ(HostTensor<float>({4}, FLOAT32, {1, 2, 3, 4}).CastTo(quantised), Status::OUT_OF_RANGE);
  EXPECT_EQ(memory, std::vector<int32_t>(4, -1));

  // The mirror case: the source has 2 bytes for 4 elements, and reading on would leave the vector.
  std::vector<int8_t> small(2, 7);
  const Tensor short_src(TensorInfo::CreateNDInfo({4}, INT8),
                         Buffer::CreateHostBuffer(2, small.data()));
  Tensor dst = Filled({4}, INT32);
  EXPECT_EQ(short_src.CastTo(dst), Status::OUT_OF_RANGE);
  EXPECT_TRUE(AllBytes(dst, 0xEE));
}

// Two tensors over one block of memory: the result is that of a conversion
// between separate blocks, whichever way the ranges overlap.
TEST_F(TensorCastTest, InPlaceConversionsReadEverySourceElementFirst) {
  const std::vector<int8_t> values = {-1, 2, -3, 4, -5, 6, -7, 8};
  std::vector<int32_t> memory(8);
  std::memcpy(memory.data(), values.data(), values.size());
  const Tensor src(TensorInfo::CreateNDInfo({8}, INT8), Buffer::CreateHostBuffer(8, memory.data()));
  // Shares its start with the source and is four times as wide. The first INT32 written covers
  // source elements 0 to 3, so elements 1 to 3 would be lost if they had not been read already.
  Tensor dst(TensorInfo::CreateNDInfo({8}, INT32), Buffer::CreateHostBuffer(32, memory.data()));
  ASSERT_EQ(src.CastTo(dst), Status::OK);
  EXPECT_EQ(memory, (std::vector<int32_t>{-1, 2, -3, 4, -5, 6, -7, 8}));

  // Goes the other way over the same memory, which now holds the eight integers from the step
  // above, so the order of the two halves matters. Each result is x / 0.5 + 1, for example -3
  // gives -5 and 8 gives 17.
  Tensor narrow(TensorInfo::CreateNDInfo({8}, INT8), Buffer::CreateHostBuffer(8, memory.data()));
  Quantise(narrow, {1.0f}, {0.5f}, {8});
  ASSERT_EQ(
      Tensor(TensorInfo::CreateNDInfo({8}, INT32), Buffer::CreateHostBuffer(32, memory.data()))
          .CastTo(narrow),
      Status::OK);
  // The narrow result takes up just the first 8 bytes, and the rest of `memory` still holds parts
  // of the old integers.
  std::vector<int8_t> narrowed(8);
  std::memcpy(narrowed.data(), memory.data(), 8);
  EXPECT_EQ(narrowed, (std::vector<int8_t>{-1, 5, -5, 9, -9, 13, -13, 17}));
}

// A set of quantisation parameters, with `what` naming the case in a failure message.
struct BadQuantInfo {
  const char* what;
  std::vector<float> zero_points;
  std::vector<float> scales;
  std::vector<int64_t> block_shape;
};

TEST_F(TensorCastTest, UnusableQuantisationParametersWriteNothing) {
  // The source shape is {2, 4}, so blocks of {1, 2} make four blocks for three zero points. A
  // block extent of 0 gives no usable number of blocks, and {2, 4} makes a single block that finds
  // no scale.
  const BadQuantInfo cases[] = {
      {"fewer zero points than blocks", {0, 0, 0}, {1, 1, 1, 1}, {1, 2}},
      {"block shape shorter than the shape", {0, 0, 0, 0}, {1, 1, 1, 1}, {2}},
      {"block extent 0", {0, 0, 0, 0}, {1, 1, 1, 1}, {0, 2}},
      {"empty scales", {0}, {}, {2, 4}},
  };
  const Tensor src = HostTensor<float>({2, 4}, FLOAT32, {1, 2, 3, 4, 5, 6, 7, 8});
  for (const BadQuantInfo& bad : cases) {
    // A fresh destination for each case, so bytes written in one cannot be blamed on another.
    Tensor dst = Filled({2, 4}, UINT8);
    Quantise(dst, bad.zero_points, bad.scales, bad.block_shape);
    EXPECT_EQ(src.CastTo(dst), Status::INVALID_ARGUMENT) << bad.what;
    EXPECT_TRUE(AllBytes(dst, 0xEE)) << bad.what;
  }
  EXPECT_TRUE(log_->Contains("'ret' FAILED!"));
}

TEST_F(TensorCastTest, RunningOutOfScalesKeepsTheConvertedBlocks) {
  const Tensor src = HostTensor<float>({2, 4}, FLOAT32, {1, 2, 3, 4, 5, 6, 7, 8});
  Tensor dst = Filled({2, 4}, UINT8);
  // Blocks of one element use up the three scales on the first three values: 1 + 10, 2 + 20 and 3
  // + 30. The fourth block finds no scale and the run stops.
  Quantise(dst, {10, 20, 30, 40}, {1, 1, 1}, {1, 1});
  EXPECT_EQ(src.CastTo(dst), Status::INVALID_ARGUMENT);
  // An error status therefore does not promise an untouched destination: the finished blocks stay,
  // and the remaining bytes keep their fill.
  EXPECT_EQ(Values<uint8_t>(dst), (std::vector<uint8_t>{11, 22, 33, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_TRUE(log_->Contains("'index < scale.size()' FAILED!"));
  EXPECT_TRUE(log_->Contains("'ret' FAILED!"));
}

TEST_F(TensorCastTest, AZeroScaleIsAccepted) {
  const Tensor src = HostTensor<float>({2}, FLOAT32, {0.0f, 2.0f});
  Tensor dst = Filled({2}, INT32);
  // Division by a zero scale turns 0 into NaN and 2 into infinity. Both convert to INT32_MIN, so
  // the cast succeeds instead of reporting an error.
  Quantise(dst, {0.0f}, {0.0f}, {2});
  ASSERT_EQ(src.CastTo(dst), Status::OK);
  EXPECT_EQ(Values<int32_t>(dst), (std::vector<int32_t>{INT32_MIN, INT32_MIN}));
}

}  // namespace
}  // namespace vorn
