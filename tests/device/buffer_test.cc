/*
 * These tests drive Buffer through its whole life against a fake device: creation, sharing, lazy
 * allocation, failure, stream binding and release. BufferTest points the default backend at the
 * fake and captures the log before registering it, so a test can compare three views of one
 * action: the buffer's own status, the calls the device recorded, and the log lines. Teardown then
 * requires that the device saw no misuse. The table-driven suite does not share that fixture,
 * because its rows need different default backends; its test body sets the environment, then the
 * capture, then the registration.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "fake_device.h"
#include "vorn/vorn_buffer.h"
#include "vorn_backend.h"
#include "vorn_buffer_impl.h"
#include "vorn_schedule_info_generated.h"
#include "vorn_stream_impl.h"

namespace vorn {
namespace {

using testing::FakeDevice;
using testing::FakeOp;
using testing::kFakeBackendName;

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Environment variables belong to the process, so a value inherited from the shell or left by
    // another test would otherwise still be in force here.
    unsetenv("VORN_FORCE_BACKEND");
    setenv("VORN_BACKEND", kFakeBackendName, 1);
    capture_ = testing::CaptureAllLogLines();
    device_ = testing::RegisterFakeBackend();
  }
  // Runs after the test body's local buffers are destroyed, so a bad release during their
  // destruction is caught here too.
  void TearDown() override { EXPECT_TRUE(device_->Violations().empty()); }

  std::shared_ptr<testing::LogCapture> capture_;
  std::shared_ptr<FakeDevice> device_;
};

TEST_F(BufferTest, EmptyBuffer) {
  Buffer buffer;
  EXPECT_EQ(buffer.GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.Device(), CPU);
  EXPECT_EQ(buffer.DeviceId(), 0);
  EXPECT_EQ(buffer.Data(), nullptr);
  // An empty buffer still has an implementation object, which prints "invalid" in place of an
  // address. Only moving from the buffer takes that object away.
  EXPECT_EQ(buffer.impl()->ToStr(), "Data:invalid Size:0 Device:CPU Id:0");
  Buffer moved(std::move(buffer));
  // From here on there is no implementation behind `buffer`, so the accessors must answer with the
  // empty defaults instead of dereferencing it.
  EXPECT_EQ(buffer.impl(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(buffer.GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Device(), CPU);
}

TEST_F(BufferTest, OwnedHostBufferIsFilledAndShared) {
  Buffer buffer = Buffer::CreateHostBuffer(16);
  ASSERT_EQ(buffer.GetInitStatus(), Status::OK);
  ASSERT_NE(buffer.Data(), nullptr);
  const std::vector<uint8_t> zeros(16, 0);
  EXPECT_EQ(std::memcmp(buffer.Data(), zeros.data(), 16), 0);
  // Copying a Buffer shares the memory: both handles report the same address, so a write through
  // one is visible through the other.
  Buffer copy = buffer;
  EXPECT_EQ(copy.Data(), buffer.Data());
  // The match stops at "0x" because the address differs from run to run.
  EXPECT_TRUE(capture_->Contains("[Buffer] Create Host Buffer with malloc, Size:16 Ptr:0x"));
}

TEST_F(BufferTest, ZeroSizeHostBufferIsOkWithoutMemory) {
  Buffer buffer = Buffer::CreateHostBuffer(0);
  EXPECT_EQ(buffer.GetInitStatus(), Status::OK);
  EXPECT_EQ(buffer.Data(), nullptr);
  const std::string text = buffer.impl()->ToStr();
  // rfind with position 0 is a prefix test. A zero-size buffer prints an address field of some
  // kind, but not the "invalid" of a buffer that was never created.
  EXPECT_EQ(text.rfind("Data:", 0), 0u);
  EXPECT_EQ(text.find("invalid"), std::string::npos);
}

TEST_F(BufferTest, CallerMemoryStaysTheCallers) {
  std::vector<uint8_t> memory(8, 7);
  {
    Buffer buffer = Buffer::CreateHostBuffer(memory.size(), memory.data());
    EXPECT_EQ(buffer.Data(), memory.data());
    EXPECT_EQ(buffer.Size(), 8u);
  }
  EXPECT_EQ(memory[7], 7);  // still ours; the sanitizer run would flag a free
}

// The inner block ends the buffer's life while the device can still be queried: one live
// allocation inside, none after it.
TEST_F(BufferTest, DeviceBufferAllocatesThroughTheNamedBackend) {
  {
    Buffer buffer = Buffer::CreateDeviceBuffer(64, 1, "fake", "reserved");
    ASSERT_EQ(buffer.GetInitStatus(), Status::OK);
    EXPECT_EQ(buffer.Device(), ZRTL);
    EXPECT_EQ(buffer.DeviceId(), 1);
    EXPECT_EQ(buffer.impl()->GetDeviceBackend(), device_);
    EXPECT_TRUE(device_->Owns(buffer.Data()));
    // The last argument reaches the device unchanged as its buffer type.
    EXPECT_EQ(device_->Calls().back().buf_type, "reserved");
    EXPECT_EQ(device_->LiveAllocations(), 1u);
  }
  EXPECT_EQ(device_->LiveAllocations(), 0u);
  EXPECT_TRUE(capture_->Contains("[Buffer] Create Buffer Size:64 Id:1 Flag:reserved addr 0x4"));
}

TEST_F(BufferTest, CallerDeviceMemoryIsNeverFreed) {
  Buffer owner = Buffer::CreateDeviceBuffer(32, 0);
  {
    // Wraps memory that `owner` allocated. `owner` was created without a backend name, so it came
    // from the default backend that SetUp selected.
    Buffer view = Buffer::CreateDeviceBuffer(owner.Data(), 32, 0, kFakeBackendName);
    EXPECT_EQ(view.GetInitStatus(), Status::OK);
    EXPECT_EQ(view.Data(), owner.Data());
  }
  // One allocation is still live after `view` is gone, so destroying the view did not free it.
  // `owner` releases it when the test ends.
  EXPECT_EQ(device_->LiveAllocations(), 1u);
}

// One way to ask for a device buffer that must be refused. An empty `name` falls back to the
// backend named by VORN_BACKEND.
struct RefusedRow {
  const char* label;
  const char* backend;  // VORN_BACKEND, null: unset
  std::string name;
  int device_id;
};

std::ostream& operator<<(std::ostream& os, const RefusedRow& row) { return os << row.label; }

class RefusedDeviceBufferTest : public ::testing::TestWithParam<RefusedRow> {};

// The same bad arguments go through the allocating, the wrapping and the lazy form. The lazy one
// must also refuse at creation, not at the first Data().
TEST_P(RefusedDeviceBufferTest, AllFormsGiveInvalidArgument) {
  const RefusedRow& row = GetParam();
  if (row.backend != nullptr) {
    setenv("VORN_BACKEND", row.backend, 1);
  } else {
    unsetenv("VORN_BACKEND");
  }
  auto capture = testing::CaptureAllLogLines();
  auto device = testing::RegisterFakeBackend();
  std::vector<Buffer> made;
  made.push_back(Buffer::CreateDeviceBuffer(16, row.device_id, row.name));
  // The address is only a placeholder to wrap; the arguments are refused, so nothing reads it.
  made.push_back(Buffer::CreateDeviceBuffer(reinterpret_cast<void*>(0x4000000000000000ULL), 16,
                                            row.device_id, row.name));
  made.push_back(Buffer::BufferImpl::CreateLazyDeviceBuffer(16, row.device_id, row.name, ""));
  for (const Buffer& buffer : made) {
    EXPECT_EQ(buffer.GetInitStatus(), Status::INVALID_ARGUMENT);
    EXPECT_EQ(buffer.Size(), 0u);
  }
  // Refusal comes before the device is asked for memory. A refused lazy buffer would otherwise
  // look the same as one that is merely waiting.
  EXPECT_EQ(device->CountCalls(FakeOp::kCreateBuffer), 0u);
}

// Ids 0 and 1 are accepted by the fake in the tests above, while 2 and -1 are not. The negative
// row leaves the name empty, so it also covers the id check on the default backend. The labels
// become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Buffer, RefusedDeviceBufferTest,
    ::testing::Values(RefusedRow{"UnknownName", nullptr, "nope", 0},
                      RefusedRow{"EmptyNameUnregisteredDefault", nullptr, "", 0},
                      RefusedRow{"RefusedDeviceId", nullptr, "fake", 2},
                      RefusedRow{"NegativeDeviceId", kFakeBackendName, "", -1}),
    [](const ::testing::TestParamInfo<RefusedRow>& info) { return info.param.label; });

// "spm0" is a type the device accepts but fails to allocate, whereas "unknown-pool" further down
// is refused as an argument. The two take different paths, and neither may damage a buffer.
TEST_F(BufferTest, FailedAllocationGivesAnEmptyBufferAndLeavesTargetsAlone) {
  device_->FailBufType("spm0", Status::RESOURCE_EXHAUSTED);
  device_->AcceptBufType("spm0");
  Buffer failed = Buffer::CreateDeviceBuffer(16, 0, "fake", "spm0");
  // The device's RESOURCE_EXHAUSTED is not handed on: the caller gets an uninitialized buffer, and
  // the reason is visible only in the log. Bad arguments, in contrast, give INVALID_ARGUMENT.
  EXPECT_EQ(failed.GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_TRUE(capture_->Contains(
      "'binary::DeviceBase::CreateBuffer(backend, buffer, size, device_id, buf_type) == "
      "Status::OK' FAILED!"));
  // The creation line is logged even after a failure, with a null address.
  EXPECT_TRUE(capture_->Contains("[Buffer] Create Buffer Size:16 Id:0 Flag:spm0 addr 0x0"));

  Buffer existing = Buffer::CreateHostBuffer(4);
  void* before = existing.Data();
  // Passes a buffer that already holds memory as the output. On failure it must keep its old
  // pointer and its size of 4, not take on the requested 16.
  EXPECT_EQ(binary::DeviceBase::CreateBuffer(device_, existing, 16, 0, "unknown-pool"),
            Status::INVALID_ARGUMENT);
  EXPECT_EQ(existing.Data(), before);
  EXPECT_EQ(existing.Size(), 4u);
}

TEST_F(BufferTest, LazyHostBufferAllocatesOnFirstData) {
  Buffer buffer = Buffer::BufferImpl::CreateLazyHostBuffer(32);
  EXPECT_EQ(buffer.Size(), 32u);
  EXPECT_EQ(buffer.GetInitStatus(), Status::OK);
  EXPECT_FALSE(buffer.impl()->IsAllocated());
  // Printing must not trigger the allocation, which is why IsAllocated is checked again after it.
  // An address not yet allocated prints as 0, not as "invalid".
  EXPECT_EQ(buffer.impl()->ToStr(), "Data:0 Size:32 Device:CPU Id:0");
  EXPECT_FALSE(buffer.impl()->IsAllocated());
  void* data = buffer.Data();
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(buffer.impl()->IsAllocated());
  EXPECT_EQ(buffer.Data(), data);
  EXPECT_TRUE(capture_->Contains("[Buffer] Create LazyBufferImpl Size:32 Device:0 Id:0"));
  EXPECT_TRUE(capture_->Contains("[Buffer] LazyBuffer alloc ptr:0x"));
}

TEST_F(BufferTest, SixteenThreadsRacingOnFirstDataAllocateOnce) {
  // The delay keeps the first allocation in progress long enough for the other threads to arrive
  // while it runs.
  device_->SetAllocationDelay(std::chrono::milliseconds(20));
  Buffer buffer = Buffer::BufferImpl::CreateLazyDeviceBuffer(256, 1, "fake", "");
  ASSERT_EQ(buffer.GetInitStatus(), Status::OK);
  EXPECT_EQ(device_->CountCalls(FakeOp::kCreateBuffer), 0u);
  std::vector<void*> seen(16, nullptr);
  // A start barrier: each thread adds one and spins until the count reaches 16, so that the calls
  // to Data() overlap as much as possible.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i]() {
      ++ready;
      while (ready.load() < static_cast<int>(seen.size())) {
      }
      // Each thread writes its own element and the vector is not resized, so the results need no
      // lock.
      seen[i] = buffer.Data();
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(device_->CountCalls(FakeOp::kCreateBuffer), 1u);
  EXPECT_EQ(device_->TotalAllocations(), 1u);
  ASSERT_NE(seen[0], nullptr);
  for (void* data : seen) {
    EXPECT_EQ(data, seen[0]);
  }
  // The delayed call must carry the id and size given when the lazy buffer was created.
  EXPECT_EQ(device_->Calls()[0].device_id, 1);
  EXPECT_EQ(device_->Calls()[0].size, 256);
}

TEST_F(BufferTest, FailedLazyAllocationIsRetried) {
  // Makes the first create call fail and lets the next one through.
  device_->FailOn(FakeOp::kCreateBuffer, Status::RESOURCE_EXHAUSTED, 0, 1);
  Buffer buffer;
  ASSERT_EQ(binary::DeviceBase::CreateLazyBuffer<DEV_INNER>(device_, buffer, 8, 0, "reserved"),
            Status::OK);
  // The device type reported by the buffer is the template argument, not a fixed ZRTL.
  EXPECT_EQ(buffer.Device(), DEV_INNER);
  EXPECT_EQ(buffer.Data(), nullptr);
  EXPECT_TRUE(capture_->Contains("[Buffer] LazyBuffer alloc failed:9"));
  // A failed attempt leaves the buffer unallocated, so the next Data() asks the device again, with
  // the same buffer type. That makes two create calls in total.
  EXPECT_FALSE(buffer.impl()->IsAllocated());
  EXPECT_NE(buffer.Data(), nullptr);
  EXPECT_EQ(device_->CountCalls(FakeOp::kCreateBuffer), 2u);
  EXPECT_EQ(device_->Calls().back().buf_type, "reserved");
}

TEST_F(BufferTest, DestroyedLazyBufferNeverAllocates) {
  { Buffer buffer = Buffer::BufferImpl::CreateLazyDeviceBuffer(8, 0, "fake", ""); }
  // Destroying a lazy buffer that was not used must not allocate memory just to free it.
  EXPECT_EQ(device_->CountCalls(FakeOp::kCreateBuffer), 0u);
}

TEST_F(BufferTest, DeviceMemoryOutlivesTheLastReferenceToItsInterface) {
  // The buffer drops its interface before its container: the deleter must not
  // need the interface object.
  auto device = std::make_shared<FakeDevice>();
  // Observes the device without holding a reference. After the move below the test owns none, so
  // `raw` is usable only while the buffer keeps the device alive.
  auto* raw = device.get();
  Buffer buffer;
  ASSERT_EQ(binary::DeviceBase::CreateBuffer(std::move(device), buffer, 8, 0), Status::OK);
  EXPECT_EQ(raw->LiveAllocations(), 1u);
  // Replacing the buffer releases memory and interface together. `raw` may dangle afterwards, so
  // the test does not read it again.
  buffer = Buffer();
}

TEST_F(BufferTest, SetStreamSharesOneBoundStream) {
  Buffer first = Buffer::CreateDeviceBuffer(8, 0, "fake");
  Buffer second = Buffer::CreateDeviceBuffer(8, 0, "fake");
  Stream stream;
  // The first SetStream binds the stream to the buffer's device, which creates the device stream.
  // The second finds it bound to the same device and reuses it, hence a single create call.
  ASSERT_EQ(first.impl()->SetStream(stream), Status::OK);
  ASSERT_EQ(second.impl()->SetStream(stream), Status::OK);
  EXPECT_EQ(device_->CountCalls(FakeOp::kCreateStream), 1u);
  EXPECT_EQ(first.impl()->GetStream().impl(), stream.impl());
  std::ostringstream handle;
  handle << "[VORN] Buffer SetStream: 0x" << std::hex
         << reinterpret_cast<uintptr_t>(stream.impl()->GetRawStream());
  EXPECT_TRUE(capture_->Contains(handle.str()));

  Buffer host = Buffer::CreateHostBuffer(8);
  Stream own = host.impl()->GetStream();
  // A host buffer has no device to bind a stream to. The refusal must leave the buffer with the
  // stream it already had.
  EXPECT_EQ(host.impl()->SetStream(stream), Status::ERR_UNDEFINED);
  EXPECT_EQ(host.impl()->GetStream().impl(), own.impl());

  auto other = testing::RegisterFakeBackend("Other", "", 1);
  Buffer foreign = Buffer::CreateDeviceBuffer(8, 0, "Other");
  Stream foreign_own = foreign.impl()->GetStream();
  // The stream is already bound to the first fake, so binding it to "Other" fails inside
  // CheckAndInit. SetStream reports that as ERR_UNDEFINED and again keeps the old stream.
  EXPECT_EQ(foreign.impl()->SetStream(stream), Status::ERR_UNDEFINED);
  EXPECT_EQ(foreign.impl()->GetStream().impl(), foreign_own.impl());
  EXPECT_TRUE(capture_->Contains(
      "'stream.impl()->CheckAndInit(device_backend_, device_id_) == Status::OK' FAILED!"));
}

TEST_F(BufferTest, EveryBufferStartsWithAnUnboundStreamOfItsOwn) {
  Buffer a = Buffer::CreateHostBuffer(4);
  Buffer b = Buffer::CreateHostBuffer(4);
  ASSERT_NE(a.impl()->GetStream().impl(), nullptr);
  // If buffers shared a default stream, binding it through one would silently bind the other.
  EXPECT_NE(a.impl()->GetStream().impl(), b.impl()->GetStream().impl());
  EXPECT_EQ(a.impl()->GetStream().GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_TRUE(a.impl()->GetStream().impl()->IsYield());
}

TEST_F(BufferTest, PhysicalAddressOfTheFirstByte) {
  Buffer buffer = Buffer::CreateDeviceBuffer(8, 0, "fake");
  EXPECT_EQ(GET_PHYSICAL_ADDR(buffer), reinterpret_cast<uint64_t>(buffer.Data()));
}

TEST_F(BufferTest, DefaultScheduleInformation) {
  binary::SchdInfo info;
  // The first argument, 3, comes back as both logic_id and id_low. The second, 7, shows up in none
  // of the checked fields.
  EXPECT_EQ(device_->GetSchdInfo(3, 7, info), Status::OK);
  EXPECT_EQ(info.kind(), 0);
  EXPECT_EQ(info.logic_id(), 3);
  EXPECT_EQ(info.id_high(), 0);
  EXPECT_EQ(info.id_low(), 3);
}

}  // namespace
}  // namespace vorn
