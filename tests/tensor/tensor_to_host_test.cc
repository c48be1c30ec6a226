/*
 * Checks how tensors are brought to host memory and packed. ToHost(false) keeps the strides, while
 * ToHost(true) and Contiguous also remove row padding. Each test writes a known pattern through
 * the strides, converts the tensor and reads the elements back, so the comparison is independent
 * of layout. Failures give an empty tensor plus a log line and not the underlying error code.
 */
#include <gtest/gtest.h>

#include <vector>

#include "fake_device.h"
#include "tensor_bytes.h"
#include "verbose_log.h"
#include "vorn/vorn_tensor.h"

namespace vorn {
namespace {

using Vec = std::vector<int64_t>;

// SetUp fixes the order: log capture first, then the backend, then memory_, which needs the
// registered device. Until then memory_ holds a null device.
class ToHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CaptureVerboseLog();
    device_ = testing::RegisterFakeBackend();
    memory_ = testing::TensorBytes(device_);
  }

  // Writes six two-byte elements, which fits the 2 x 3 INT16 shapes used here. The returned tensor
  // refers to the memory that was filled.
  Tensor Filled(Tensor tensor) {
    testing::PutElements(memory_, tensor, testing::Pattern(6, 2));
    return tensor;
  }

  std::shared_ptr<testing::LogCapture> log_;
  std::shared_ptr<testing::FakeDevice> device_;
  testing::TensorBytes memory_{nullptr};
};

// A row holds 3 * 2 = 6 bytes of data but steps by 8, leaving 2 bytes of padding, so this
// description is not contiguous.
const TensorInfo kPadded = TensorInfo::CreateNDInfo({2, 3}, INT16, {8, 2}, 4);

TEST_F(ToHostTest, HostTensors) {
  const Tensor contiguous =
      Filled(Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3}, INT16)));
  // With nothing to move or pack, the same implementation object comes back, so writing to the
  // result writes to the source.
  EXPECT_EQ(contiguous.ToHost(false).impl(), contiguous.impl());
  EXPECT_EQ(contiguous.ToHost(true).impl(), contiguous.impl());
  EXPECT_EQ(contiguous.Contiguous().impl(), contiguous.impl());

  const Tensor padded = Filled(Tensor::CreateHostTensor(kPadded));
  // Tensor equality includes the address, so this shows that no copy is made when padding may
  // stay.
  EXPECT_TRUE(padded.ToHost(false) == padded);
  const Tensor packed = padded.ToHost(true);
  ASSERT_EQ(packed.GetInitStatus(), OK);
  EXPECT_NE(packed.Data(), padded.Data());
  EXPECT_EQ(packed.Device(), CPU);
  EXPECT_TRUE(packed.Info().IsContiguous());
  EXPECT_EQ(packed.Info().Stride(), (Vec{6, 2}));
  // Packing also drops the extra span given with kPadded, leaving only the elements.
  EXPECT_EQ(packed.Info().SpanSize(), 0U);
  EXPECT_EQ(testing::Elements(memory_, packed), testing::Pattern(6, 2));
}

TEST_F(ToHostTest, DeviceTensors) {
  const Tensor device =
      Filled(Tensor::CreateDeviceTensor(kPadded, 0, 0, testing::kFakeBackendAlias));
  ASSERT_EQ(device.GetInitStatus(), OK);

  const Tensor host = device.ToHost(false);
  ASSERT_EQ(host.GetInitStatus(), OK);
  EXPECT_EQ(host.Device(), CPU);
  // The row step of 8 survives the transfer, so the host copy is still padded.
  EXPECT_EQ(host.Info().Stride(), kPadded.Stride());
  EXPECT_EQ(testing::Elements(memory_, host), testing::Pattern(6, 2));

  for (const Tensor& packed : {device.ToHost(true), device.Contiguous()}) {
    ASSERT_EQ(packed.GetInitStatus(), OK);
    EXPECT_EQ(packed.Device(), CPU);
    EXPECT_TRUE(packed.Info().IsContiguous());
    EXPECT_EQ(testing::Elements(memory_, packed), testing::Pattern(6, 2));
  }

  // Even a contiguous device tensor comes back as a new host tensor.
  const Tensor plain = Filled(Tensor::CreateDeviceTensor(TensorInfo::CreateNDInfo({2, 3}, INT16), 0,
                                                         0, testing::kFakeBackendAlias));
  const Tensor fetched = plain.Contiguous();
  ASSERT_EQ(fetched.GetInitStatus(), OK);
  EXPECT_EQ(fetched.Device(), CPU);
  EXPECT_EQ(testing::Elements(memory_, fetched), testing::Pattern(6, 2));
}

TEST_F(ToHostTest, FailuresGiveAnEmptyTensor) {
  Tensor moved = Tensor::CreateHostTensor(kPadded);
  const Tensor taken = std::move(moved);
  EXPECT_EQ(moved.ToHost(false).GetInitStatus(), UNINITIALIZED);
  EXPECT_EQ(moved.Contiguous().GetInitStatus(), UNINITIALIZED);
  EXPECT_TRUE(log_->Contains("'pimpl_' FAILED!"));

  const Tensor device = Tensor::CreateDeviceTensor(kPadded, 0, 0, testing::kFakeBackendAlias);
  device_->FailOn(testing::FakeOp::kDeviceToHost, ERR_KERNEL);
  // The injected ERR_KERNEL does not reach the caller. Only the log shows that the copy failed.
  EXPECT_EQ(device.ToHost(false).GetInitStatus(), UNINITIALIZED);
  EXPECT_TRUE(log_->Contains("'CopyTo(tensor) == Status::OK' FAILED!"));

  // A host tensor over too little memory cannot be rearranged.
  const Tensor short_host(kPadded, Buffer::CreateHostBuffer(kPadded.Size() - 1));
  EXPECT_EQ(short_host.Contiguous().GetInitStatus(), UNINITIALIZED);
  EXPECT_TRUE(log_->Contains("'ToHost(false).CopyTo(tensor) == Status::OK' FAILED!"));
}

}  // namespace
}  // namespace vorn
