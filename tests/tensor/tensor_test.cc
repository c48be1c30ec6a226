/*
 * Exercises Tensor from construction to YUV splitting: which descriptions and buffers it accepts,
 * who owns the memory, and what a refused call leaves behind. A Tensor pairs a TensorInfo with a
 * Buffer, and copies of a TensorInfo share one description, so several tests change one handle and
 * read the result through another. Host tests need only the log capture made in SetUp, while
 * device tests add a fake backend whose calls and failures they can inspect and steer. Failed
 * checks are recognised by the text they log, which quotes the checked expression, so rewording a
 * check in the library breaks the matching test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "fake_device.h"
#include "verbose_log.h"
#include "vorn/vorn_tensor.h"
#include "vorn_buffer_container.h"
#include "vorn_buffer_impl.h"
#include "vorn_tensor_impl.h"
#include "vorn_tensor_info_impl.h"

namespace vorn {
namespace {

using Vec = std::vector<int64_t>;

class TensorTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = testing::CaptureVerboseLog(); }

  // Counts captured messages that contain the fragment, for tests that need an exact number of
  // reports and not just the presence of one.
  size_t CountLines(const std::string& fragment) const {
    const std::vector<std::string> lines = log_->Messages();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(fragment) != std::string::npos;
    });
  }

  std::shared_ptr<testing::LogCapture> log_;
};

// Six FLOAT32 values take 24 bytes, but MemSize is 32 because of the 8 passed last. The size
// checks below compare against 32, not 24.
const TensorInfo kInfo = TensorInfo::CreateNDInfo({2, 3}, FLOAT32, {}, 8);

TEST_F(TensorTest, DefaultAndMovedFromTensors) {
  const Tensor a;
  const Tensor b;
  EXPECT_EQ(a.GetInitStatus(), UNINITIALIZED);
  // MemSize tells the two empty states apart: a default tensor reports 1, while a moved-from
  // tensor reports 0. Both give UNINITIALIZED as their status.
  EXPECT_EQ(a.MemSize(), 1U);
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_TRUE(a == b);

  // Reading source after the move is deliberate, since the accessors must still work on a tensor
  // that has given its contents away.
  Tensor source(kInfo, Buffer());
  const Tensor taken = std::move(source);
  EXPECT_EQ(taken.GetInitStatus(), OK);
  EXPECT_EQ(source.GetInitStatus(), UNINITIALIZED);
  EXPECT_EQ(source.MemSize(), 0U);
}

// The constructor does not compare sizes: 4 bytes of memory under a 32-byte description still give
// OK. Methods that touch the memory, such as SplitYUV, have to check the size themselves.
TEST_F(TensorTest, CheckingConstructorLooksAtTheDescriptionOnly) {
  EXPECT_EQ(Tensor(kInfo, Buffer()).GetInitStatus(), OK);
  EXPECT_EQ(Tensor(kInfo, Buffer::CreateHostBuffer(4)).GetInitStatus(), OK);

  const Tensor refused(TensorInfo(), Buffer::CreateHostBuffer(64));
  EXPECT_EQ(refused.GetInitStatus(), UNINITIALIZED);
  EXPECT_EQ(CountLines("'info.GetInitStatus() == Status::OK' FAILED!"), 1U);

  // The element count would be 2^80, which no 64-bit size can hold, so the description is unusable
  // and the tensor is refused even without a buffer.
  const TensorInfo overflowing =
      TensorInfo::CreateNDInfo({int64_t{1} << 40, int64_t{1} << 40}, INT32);
  EXPECT_EQ(Tensor(overflowing, Buffer()).GetInitStatus(), UNINITIALIZED);
}

TEST_F(TensorTest, CompositeBufferWithoutRecordIsRefused) {
  auto impl =
      std::make_shared<Buffer::BufferImpl>(nullptr, kInfo.MemSize(), COMPND, 0, nullptr, false);
  const Buffer composite(impl);
  // The buffer itself reports OK, so the refusal on the next line can only come from the tensor's
  // own check.
  ASSERT_EQ(composite.GetInitStatus(), OK);
  EXPECT_EQ(Tensor(kInfo, composite).GetInitStatus(), UNINITIALIZED);
  EXPECT_TRUE(log_->Contains("'comp_nd' FAILED!"));
}

TEST_F(TensorTest, TheTensorSharesTheCallersDescription) {
  TensorInfo info = TensorInfo::CreateNDInfo({4}, INT8);
  const Tensor tensor(info, Buffer());
  auto quant = std::make_shared<QuantInfo>(QuantInfo{{0.f}, {1.f}, {4}});
  // The quantisation data is set after the tensor was built, yet the tensor sees it, because its
  // TensorInfo refers to the same description as the caller's.
  info.SetQuantInfo(quant);
  EXPECT_EQ(tensor.Info().GetQuantInfo(), quant);
}

// One CreateHostTensor call and its outcome. A size of 0 asks for MemSize bytes, and buffer_size
// is 0 where the call is refused.
struct HostCase {
  const char* name;
  uint64_t size;
  bool caller_memory;
  Status status;
  uint64_t buffer_size;
};

TEST_F(TensorTest, HostCreation) {
  const uint64_t mem = kInfo.MemSize();
  ASSERT_EQ(mem, 32U);
  const std::vector<HostCase> cases = {
      {"new memory of MemSize", 0, false, OK, mem},
      {"new memory of twice MemSize", 2 * mem, false, OK, 2 * mem},
      {"caller memory of MemSize", mem, true, OK, mem},
      {"caller memory one byte short", mem - 1, true, INVALID_ARGUMENT, 0},
      {"new memory one byte short", mem - 1, false, INVALID_ARGUMENT, 0},
  };
  // Twice MemSize is more than the caller-memory cases claim, so the pointer is valid for each
  // size passed with it.
  std::vector<uint8_t> memory(2 * mem);
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing per case makes the empty-log check below speak for this case alone.
    log_->Clear();
    void* ptr = c.caller_memory ? memory.data() : nullptr;
    const Tensor tensor = Tensor::CreateHostTensor(kInfo, c.size, ptr);
    EXPECT_EQ(tensor.GetInitStatus(), c.status);
    EXPECT_EQ(tensor.Buffer().Size(), c.buffer_size);
    EXPECT_EQ(tensor.Device(), CPU);
    // A refused tensor still reports CPU and the full 32 bytes, so the status, not these values,
    // shows whether it can be used.
    EXPECT_EQ(tensor.MemSize(), mem);
    if (c.status == OK) {
      EXPECT_NE(tensor.Data(), nullptr);
      if (ptr != nullptr) {
        // Memory from the caller is wrapped in place, so the tensor must hand back the very same
        // address.
        EXPECT_EQ(tensor.Data(), ptr);
      }
    } else {
      // Refused without logging and without allocating anything.
      EXPECT_TRUE(log_->Lines().empty());
      EXPECT_EQ(tensor.Data(), nullptr);
    }
  }
  // Unlike a short size, an uninitialized description is logged.
  EXPECT_EQ(Tensor::CreateHostTensor(TensorInfo()).GetInitStatus(), UNINITIALIZED);
  EXPECT_TRUE(log_->Contains("'info.GetInitStatus() == Status::OK' FAILED!"));
}

// Adds a freshly registered fake backend to the log capture. The base SetUp runs first so that the
// log settings are in place before registration can cause the library to log.
class DeviceTensorTest : public TensorTest {
 protected:
  void SetUp() override {
    TensorTest::SetUp();
    device_ = testing::RegisterFakeBackend();
  }
  std::shared_ptr<testing::FakeDevice> device_;
};

TEST_F(DeviceTensorTest, DeviceCreation) {
  const Tensor tensor = Tensor::CreateDeviceTensor(kInfo, 0, 1, testing::kFakeBackendAlias);
  ASSERT_EQ(tensor.GetInitStatus(), OK);
  EXPECT_EQ(tensor.Device(), ZRTL);
  EXPECT_EQ(tensor.DeviceId(), 1);
  // Size 0 falls back to MemSize, as it does for host tensors, while the explicit 100 further down
  // is taken as given.
  EXPECT_EQ(tensor.Buffer().Size(), kInfo.MemSize());
  EXPECT_TRUE(device_->Owns(tensor.Data()));

  const Tensor larger = Tensor::CreateDeviceTensor(kInfo, 100, 0, testing::kFakeBackendAlias);
  EXPECT_EQ(larger.Buffer().Size(), 100U);
}

TEST_F(DeviceTensorTest, RefusedDeviceCreation) {
  const Tensor short_size =
      Tensor::CreateDeviceTensor(kInfo, kInfo.MemSize() - 1, 0, testing::kFakeBackendAlias);
  // A short size yields no implementation object at all, so MemSize is 0. A short host tensor, by
  // contrast, keeps its description and reports INVALID_ARGUMENT.
  EXPECT_EQ(short_size.impl(), nullptr);
  EXPECT_EQ(short_size.GetInitStatus(), UNINITIALIZED);
  EXPECT_EQ(short_size.MemSize(), 0U);
  EXPECT_TRUE(log_->Contains("'size >= info.MemSize()' FAILED!"));
  // The size is checked before the backend is asked for memory, so the fake device must have seen
  // no create call.
  EXPECT_EQ(device_->CountCalls(testing::FakeOp::kCreateBuffer), 0U);

  const Tensor bad_device = Tensor::CreateDeviceTensor(kInfo, 0, 7, testing::kFakeBackendAlias);
  EXPECT_NE(bad_device.GetInitStatus(), OK);
  // When the buffer cannot be made, the tensor passes on the buffer's status. The test compares
  // the two and does not fix a particular error code.
  EXPECT_EQ(bad_device.GetInitStatus(), bad_device.Buffer().GetInitStatus());

  device_->FailOn(testing::FakeOp::kCreateBuffer, RESOURCE_EXHAUSTED);
  const Tensor no_memory = Tensor::CreateDeviceTensor(kInfo, 0, 0, testing::kFakeBackendAlias);
  EXPECT_NE(no_memory.GetInitStatus(), OK);
  EXPECT_EQ(no_memory.GetInitStatus(), no_memory.Buffer().GetInitStatus());

  // Going through impl() shows that an implementation object exists here, unlike in the short-size
  // case above, and that it carries the status itself.
  EXPECT_EQ(Tensor::CreateDeviceTensor(TensorInfo(), 0, 0, testing::kFakeBackendAlias)
                .impl()
                ->GetStatus(),
            UNINITIALIZED);
}

TEST_F(TensorTest, CloneGivesNewMemoryAndSharesTheDescription) {
  const Tensor source = Tensor::CreateHostTensor(kInfo);
  auto* bytes = static_cast<uint8_t*>(source.Data());
  // Fills the 32 bytes with 1 to 32, so that a copy left zeroed or only partly written would not
  // compare equal.
  std::iota(bytes, bytes + source.MemSize(), uint8_t{1});

  const Tensor copied = source.Clone(true);
  ASSERT_EQ(copied.GetInitStatus(), OK);
  EXPECT_NE(copied.Data(), source.Data());
  // Only the memory is new. Both tensors point at one description, so a later change to it shows
  // in both.
  EXPECT_EQ(copied.Info().impl(), source.Info().impl());
  EXPECT_EQ(std::memcmp(copied.Data(), source.Data(), source.MemSize()), 0);
  // The bytes match but the addresses differ, and that is enough to make the tensors unequal.
  EXPECT_FALSE(copied == source);
  EXPECT_TRUE(copied != source);

  // Without copying, only the new address and the size are fixed. The contents are left unchecked
  // on purpose.
  const Tensor fresh = source.Clone(false);
  ASSERT_EQ(fresh.GetInitStatus(), OK);
  EXPECT_NE(fresh.Data(), source.Data());
  EXPECT_EQ(fresh.Buffer().Size(), source.Buffer().Size());
}

TEST_F(TensorTest, EqualityIsByAddressAndDescription) {
  std::vector<uint8_t> memory(kInfo.MemSize());
  const Tensor a = Tensor::CreateHostTensor(kInfo, memory.size(), memory.data());
  // The cloned description is a separate object with the same contents, so equality must compare
  // descriptions by value and not by pointer.
  const Tensor b = Tensor::CreateHostTensor(kInfo.Clone(), memory.size(), memory.data());
  EXPECT_TRUE(a == b);
  const Tensor other_shape = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({3, 2}, FLOAT32),
                                                      memory.size(), memory.data());
  EXPECT_TRUE(a != other_shape);
  const Tensor other_memory = Tensor::CreateHostTensor(kInfo);
  EXPECT_TRUE(a != other_memory);
}

TEST_F(TensorTest, AsFormularWritesTheStridesOut) {
  // The description is filled in by hand so that its stride list stays empty, which is the state
  // AsFormular has to complete.
  auto* impl = new TensorInfo::TensorInfoImpl();
  impl->GetShape() = {2, 3};
  impl->GetDataType() = INT16;
  impl->GetStatus() = OK;
  const TensorInfo bare(impl);
  const Tensor source = Tensor::CreateHostTensor(bare);
  const Tensor formular = source.AsFormular();
  EXPECT_EQ(formular.Data(), source.Data());
  // Three INT16 values make a row of 6 bytes and one value takes 2, hence {6, 2}. The memory is
  // shared, the source keeps its empty strides, and the two still compare equal.
  EXPECT_EQ(formular.Info().Stride(), (Vec{6, 2}));
  EXPECT_TRUE(source.Info().Stride().empty());
  EXPECT_TRUE(formular == source);

  Tensor moved = Tensor::CreateHostTensor(kInfo);
  const Tensor taken = std::move(moved);
  EXPECT_EQ(moved.AsFormular().GetInitStatus(), UNINITIALIZED);
  EXPECT_TRUE(log_->Contains("'pimpl_' FAILED!"));
}

// ---- YUV planes

TEST_F(TensorTest, HostSplitGivesPlanesThatKeepTheImageAlive) {
  const TensorInfo info = TensorInfo::CreateYUVInfo(2, 6, 4, YUV420SP);
  Tensor yuv = Tensor::CreateHostTensor(info);
  auto* base = static_cast<uint8_t*>(yuv.Data());
  // Each image has 24 Y bytes and 12 UV bytes, so two images take 72. Byte i holds the value i,
  // which lets a plane's content reveal its offset.
  std::iota(base, base + info.Size(), uint8_t{0});

  Tensor y;
  Tensor uv;
  ASSERT_EQ(yuv.SplitYUV(y, uv), OK);
  EXPECT_TRUE(log_->Contains("[VORN] uv offset: 24"));
  EXPECT_EQ(y.GetInitStatus(), OK);
  EXPECT_EQ(uv.GetInitStatus(), OK);
  EXPECT_EQ(y.Data(), base);
  EXPECT_EQ(uv.Data(), base + 24);
  EXPECT_EQ(y.Info().Shape(), (Vec{2, 4, 6}));
  EXPECT_EQ(uv.Info().Shape(), (Vec{2, 2, 3, 2}));
  EXPECT_EQ(y.Buffer().Size(), y.Info().Size());
  EXPECT_EQ(uv.Buffer().Size(), uv.Info().Size());
  // Each plane's buffer holds on to a parent, which is what lets the planes outlive the image
  // tensor.
  EXPECT_NE(y.Buffer().impl()->GetParent(), nullptr);
  EXPECT_NE(uv.Buffer().impl()->GetParent(), nullptr);

  // Drops the test's own handle on the image, so the reads below rely on what the planes keep
  // alive.
  yuv = Tensor();
  // The image's memory lives on in the planes.
  const auto* y_bytes = static_cast<const uint8_t*>(y.Data());
  const auto* uv_bytes = static_cast<const uint8_t*>(uv.Data());
  EXPECT_EQ(y_bytes[36], 36);
  // Images lie 36 bytes apart, so this is the last UV byte of the second image: 24 + 36 + 11 = 71,
  // the final byte of the allocation.
  EXPECT_EQ(uv_bytes[36 + 11], 24 + 36 + 11);
}

TEST_F(DeviceTensorTest, DeviceSplitGivesSubBuffers) {
  const TensorInfo info = TensorInfo::CreateYUVInfo(7, 5, YUV444SP);
  const Tensor yuv = Tensor::CreateDeviceTensor(info, 0, 0, testing::kFakeBackendAlias);
  ASSERT_EQ(yuv.GetInitStatus(), OK);
  Tensor y;
  Tensor uv;
  ASSERT_EQ(yuv.SplitYUV(y, uv), OK);
  EXPECT_EQ(y.Device(), ZRTL);
  EXPECT_EQ(uv.Device(), ZRTL);
  EXPECT_EQ(y.Data(), yuv.Data());
  // The Y plane takes 7 * 5 = 35 bytes, and UV at full resolution takes 7 * 5 * 2 = 70.
  EXPECT_EQ(static_cast<uint8_t*>(uv.Data()) - static_cast<uint8_t*>(yuv.Data()), 35);
  EXPECT_EQ(uv.Buffer().Size(), 70U);
  EXPECT_TRUE(device_->Violations().empty());
}

TEST_F(TensorTest, RefusedSplitsLeaveTheOutputsAlone) {
  const TensorInfo info = TensorInfo::CreateYUVInfo(6, 4, YUV420SP);
  // All three tensors are valid in themselves, so the refusal must come from SplitYUV. The first
  // has 30 bytes for an image that needs 24 + 12 = 36.
  const std::vector<std::pair<const char*, Tensor>> cases = {
      {"buffer too small", Tensor(info, Buffer::CreateHostBuffer(30))},
      {"no memory", Tensor(info, Buffer())},
      {"not yuv", Tensor::CreateHostTensor(kInfo)},
  };
  for (const auto& [name, tensor] : cases) {
    SCOPED_TRACE(name);
    ASSERT_EQ(tensor.GetInitStatus(), OK);
    Tensor y;
    // Shares the description of y, so it would show a shape if the split had written to it before
    // failing.
    const TensorInfo y_info = y.Info();
    Tensor uv;
    EXPECT_EQ(tensor.SplitYUV(y, uv), INVALID_ARGUMENT);
    EXPECT_EQ(y.GetInitStatus(), UNINITIALIZED);
    EXPECT_EQ(uv.GetInitStatus(), UNINITIALIZED);
    EXPECT_TRUE(y_info.Shape().empty());
  }
}

}  // namespace
}  // namespace vorn
