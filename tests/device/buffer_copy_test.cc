/*
 * Exercises byte copies between raw host memory, host buffers and device buffers, along with the
 * clones, sub-buffers and profiling records built on them. The fixture registers a fake device
 * that logs its calls, and the tests compare returned statuses, moved bytes and the number of
 * transfers that reached it. Range tables include offsets whose sum overflows 64 bits. After each
 * test the fake's list of violations has to be empty, so a test that provokes one must take it out
 * first. Profiling counts belong to the process, so the tests that expect exact counts need a
 * process without earlier recorded copies.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "capture_log.h"
#include "fake_device.h"
#include "vorn/vorn_buffer.h"
#include "vorn_backend.h"
#include "vorn_buffer_impl.h"
#include "vorn_profiler.h"
#include "vorn_stream_impl.h"

namespace vorn {
namespace {

using testing::FakeCall;
using testing::FakeDevice;
using testing::FakeOp;
using testing::kFakeBackendName;

// These two values build sums that wrap: kMax + 1 and kHalf + kHalf are both 0 in 64 bits, which a
// plain "sum <= size" test would accept.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kHalf = uint64_t{1} << 63;

// Byte i holds first + i. With the default start and the lengths used here, up to 100, the bytes
// are distinct and none is 0, so a shifted copy or untouched zeroed memory shows up in a
// comparison.
std::vector<uint8_t> Iota(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

class CopyTest : public ::testing::Test {
 protected:
  // The variables are set before the fake is registered and before a buffer exists, since the
  // default and forced names are kept once read.
  void SetUp() override {
    unsetenv("VORN_FORCE_BACKEND");
    setenv("VORN_BACKEND", kFakeBackendName, 1);
    capture_ = testing::CaptureAllLogLines();
    device_ = testing::RegisterFakeBackend();
  }
  void TearDown() override {
    // Includes every byte count of 0 handed to the device.
    EXPECT_EQ(device_->Violations(), std::vector<std::string>());
  }

  // EXPECT is used because GoogleTest's ASSERT macros need a function returning void. A host
  // buffer of size 0 also passes this check, although its Data() is null.
  Buffer Make(bool on_device, uint64_t size) {
    Buffer buffer =
        on_device ? Buffer::CreateDeviceBuffer(size, 0, "fake") : Buffer::CreateHostBuffer(size);
    EXPECT_EQ(buffer.GetInitStatus(), Status::OK);
    return buffer;
  }
  // Counts the calls that move bytes and leaves out creation and release. A copy between two host
  // buffers adds nothing, as it does not involve the device.
  size_t Transfers() const {
    return device_->CountCalls(FakeOp::kHostToDevice) + device_->CountCalls(FakeOp::kDeviceToHost) +
           device_->CountCalls(FakeOp::kDeviceToDevice);
  }

  std::shared_ptr<testing::LogCapture> capture_;
  std::shared_ptr<FakeDevice> device_;
};

// ---- host copies: ranges, both directions, host and device buffers

struct RangeRow {
  uint64_t size;
  uint64_t offset;
  Status expected;
};

// Tried against a 100-byte buffer. Besides the row marked below, {2, kMax} wraps to 1 and {kHalf,
// kHalf} to 0, and all must be refused although the wrapped sum looks small. {kMax, 0} does not
// wrap and is simply too large.
const RangeRow kHostRanges[] = {
    {100, 0, Status::OK},
    {1, 99, Status::OK},
    {0, 100, Status::OK},  // empty range at the end: nothing copied
    {0, 101, Status::INVALID_ARGUMENT},
    {1, 100, Status::INVALID_ARGUMENT},
    {101, 0, Status::INVALID_ARGUMENT},
    {kMax, 1, Status::INVALID_ARGUMENT},  // the sum wraps to 0
    {2, kMax, Status::INVALID_ARGUMENT},
    {kHalf, kHalf, Status::INVALID_ARGUMENT},
    {kMax, 0, Status::INVALID_ARGUMENT},
};

class HostCopyRangeTest : public CopyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostCopyRangeTest, RangesAreCheckedWithoutWrapping) {
  const bool on_device = GetParam();
  Buffer buffer = Make(on_device, 100);
  std::vector<uint8_t> host(128, 0);
  for (const RangeRow& row : kHostRanges) {
    SCOPED_TRACE(::testing::PrintToString(row.size) + " at " +
                 ::testing::PrintToString(row.offset));
    // Cleared for each row, so that the count below covers this row's two calls alone.
    device_->ClearCalls();
    EXPECT_EQ(buffer.CopyFromHost(host.data(), row.size, row.offset), row.expected);
    EXPECT_EQ(buffer.CopyToHost(host.data(), row.size, row.offset), row.expected);
    // An accepted row of size 0 succeeds without a transfer. Other accepted rows give 2 on a
    // device buffer, one write and one read, and 0 on a host buffer.
    const bool copies = row.expected == Status::OK && row.size > 0;
    EXPECT_EQ(Transfers(), on_device && copies ? 2u : 0u);
  }
  // The match is on the literal text of the check, so rewording that condition in the buffer code
  // means changing this string as well.
  EXPECT_TRUE(capture_->Contains("'size + offset <= size_' FAILED!"));
}

INSTANTIATE_TEST_SUITE_P(Copy, HostCopyRangeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Device" : "Host";
                         });

TEST_F(CopyTest, HostCopiesRoundTrip) {
  for (bool on_device : {false, true}) {
    Buffer buffer = Make(on_device, 64);
    const std::vector<uint8_t> in = Iota(16);
    ASSERT_EQ(buffer.CopyFromHost(in.data(), in.size(), 40), Status::OK);
    std::vector<uint8_t> out(16, 0);
    ASSERT_EQ(buffer.CopyToHost(out.data(), out.size(), 40), Status::OK);
    EXPECT_EQ(out, in);
  }
  // The host pass leaves no calls. The device buffer is destroyed at the end of its loop pass,
  // which is why the free is already the fourth entry and the read sits at index 2.
  const std::vector<FakeCall> calls = device_->Calls();
  ASSERT_EQ(calls.size(), 4u);  // create, write, read, free
  EXPECT_EQ(calls[2].op, FakeOp::kDeviceToHost);
  EXPECT_EQ(calls[2].offset, 40u);
  EXPECT_EQ(calls[2].size, 16);
  EXPECT_TRUE(calls[2].sync);
}

TEST_F(CopyTest, HostCopiesRefuseBadArguments) {
  Buffer buffer = Make(true, 8);
  uint8_t byte = 0;
  EXPECT_EQ(buffer.CopyFromHost(nullptr, 1, 0), Status::INVALID_ARGUMENT);
  // Null is refused even for 0 bytes, so the pointer check has to stay ahead of the shortcut for
  // empty copies.
  EXPECT_EQ(buffer.CopyToHost(nullptr, 0, 0), Status::INVALID_ARGUMENT);
  EXPECT_TRUE(capture_->Contains("'host != nullptr' FAILED!"));
  // Moving takes the implementation out of the source, and a copy through the emptied handle must
  // give an error status rather than follow a null pointer.
  Buffer moved = std::move(buffer);
  EXPECT_EQ(buffer.CopyFromHost(&byte, 1, 0), Status::INVALID_ARGUMENT);  // NOLINT
  EXPECT_TRUE(capture_->Contains("'pimpl_' FAILED!"));
}

TEST_F(CopyTest, DeviceCopiesPassTheBufferStream) {
  Buffer buffer = Make(true, 8);
  Stream stream;
  // A copy from or to host memory has no stream parameter, so the stream bound to the buffer is
  // the one the device receives. A buffer without a bound stream passes null.
  ASSERT_EQ(buffer.impl()->SetStream(stream), Status::OK);
  uint8_t bytes[8] = {};
  ASSERT_EQ(buffer.CopyFromHost(bytes, 8, 0), Status::OK);
  EXPECT_EQ(device_->Calls().back().stream, stream.impl()->GetRawStream());
  Buffer unbound = Make(true, 8);
  ASSERT_EQ(unbound.CopyToHost(bytes, 8, 0), Status::OK);
  EXPECT_EQ(device_->Calls().back().stream, nullptr);
}

TEST_F(CopyTest, RefusedDeviceTransferIsInvalidArgument) {
  Buffer buffer = Make(true, 8);
  uint8_t bytes[8] = {};
  // The device's own codes are lost on this path: ERR_KERNEL and TIMEOUT both come back as
  // INVALID_ARGUMENT. BufferCopy, by contrast, hands the device's status on.
  device_->FailOn(FakeOp::kHostToDevice, Status::ERR_KERNEL);
  device_->FailOn(FakeOp::kDeviceToHost, Status::TIMEOUT);
  EXPECT_EQ(buffer.CopyFromHost(bytes, 8, 0), Status::INVALID_ARGUMENT);
  EXPECT_EQ(buffer.CopyToHost(bytes, 8, 0), Status::INVALID_ARGUMENT);
  EXPECT_TRUE(
      capture_->Contains("'device_backend_->HostToDevice(host, buf, offset, size, stream_.impl() ? "
                         "stream_.impl()->GetRawStream() : nullptr, true) == Status::OK' FAILED!"));
}

TEST_F(CopyTest, LazyHostBufferIsAllocatedByItsFirstCopy) {
  // No memory exists yet at this point; the first copy allocates it before writing.
  Buffer buffer = Buffer::BufferImpl::CreateLazyHostBuffer(16);
  const std::vector<uint8_t> in = Iota(16);
  ASSERT_EQ(buffer.CopyFromHost(in.data(), 16, 0), Status::OK);
  EXPECT_TRUE(buffer.impl()->IsAllocated());
  std::vector<uint8_t> out(16);
  ASSERT_EQ(buffer.CopyToHost(out.data(), 16, 0), Status::OK);
  EXPECT_EQ(out, in);
}

// The lazy allocation failed: no copy may go through the missing memory.
TEST_F(CopyTest, CopiesIntoAFailedLazyBufferAreUnavailable) {
  // Set up before the buffer is made, yet creation still reports OK, because a lazy buffer asks
  // for memory at first use. The failure therefore surfaces in the copies as UNAVAILABLE, while
  // Clone and GetSubBuffer return uninitialized buffers.
  device_->FailOn(FakeOp::kCreateBuffer, Status::RESOURCE_EXHAUSTED);
  Buffer buffer = Buffer::BufferImpl::CreateLazyDeviceBuffer(16, 0, "fake", "");
  ASSERT_EQ(buffer.GetInitStatus(), Status::OK);
  uint8_t bytes[16] = {};
  EXPECT_EQ(buffer.CopyFromHost(bytes, 16, 0), Status::UNAVAILABLE);
  EXPECT_EQ(buffer.CopyToHost(bytes, 16, 0), Status::UNAVAILABLE);
  EXPECT_EQ(Transfers(), 0u);
  Buffer host = Make(false, 16);
  EXPECT_EQ(binary::DeviceBase::BufferCopy(host, buffer, nullptr, true), Status::UNAVAILABLE);
  EXPECT_EQ(buffer.Clone(true).GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_EQ(buffer.GetSubBuffer(4, 0).GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_EQ(Transfers(), 0u);
}

// A device reads a byte count of 0 as "the whole buffer"; the fake records
// every such call as a violation (see TearDown).
TEST_F(CopyTest, ZeroByteCopiesNeverReachTheDevice) {
  Buffer device = Make(true, 32);
  Buffer other = Make(true, 32);
  Buffer host = Make(false, 32);
  uint8_t byte = 0;
  EXPECT_EQ(device.CopyFromHost(&byte, 0, 0), Status::OK);
  // Offset 32 is the end of the buffer and is valid for an empty range. The same holds for the
  // 32/32 copy further down.
  EXPECT_EQ(device.CopyToHost(&byte, 0, 32), Status::OK);
  EXPECT_EQ(binary::DeviceBase::BufferCopy(host, device, 0, 0, 0, nullptr, true), Status::OK);
  EXPECT_EQ(binary::DeviceBase::BufferCopy(device, host, 32, 32, 0, nullptr, true), Status::OK);
  EXPECT_EQ(binary::DeviceBase::BufferCopy(device, other, 5, 5, 0, nullptr, true), Status::OK);
  EXPECT_EQ(Transfers(), 0u);
}

// ---- buffer-to-buffer copies

struct BufferCopyRow {
  uint64_t src_off;
  uint64_t dst_off;
  uint64_t size;
  Status expected;
};

// Source 100 bytes, destination 60 bytes.
const BufferCopyRow kBufferRanges[] = {
    {0, 0, 60, Status::OK},
    {40, 0, 60, Status::OK},
    {41, 0, 60, Status::OUT_OF_RANGE},
    {0, 1, 60, Status::OUT_OF_RANGE},
    {100, 60, 0, Status::OK},
    {101, 0, 0, Status::OUT_OF_RANGE},
    {0, 61, 0, Status::OUT_OF_RANGE},
    {kMax, 0, 2, Status::OUT_OF_RANGE},
    {0, kMax - 10, 20, Status::OUT_OF_RANGE},
    {kHalf, 0, kHalf, Status::OUT_OF_RANGE},
    {1, 1, kMax, Status::OUT_OF_RANGE},
};

struct Direction {
  const char* label;
  bool src_on_device;
  bool dst_on_device;
  // The device call expected for this direction. It is compared only when a device takes part, so
  // the value in the H2H row is a filler.
  FakeOp op;
};

std::ostream& operator<<(std::ostream& os, const Direction& direction) {
  return os << direction.label;
}

class BufferCopyTest : public CopyTest, public ::testing::WithParamInterface<Direction> {};

TEST_P(BufferCopyTest, RangesAreCheckedWithoutWrapping) {
  const Direction& direction = GetParam();
  Buffer src = Make(direction.src_on_device, 100);
  Buffer dst = Make(direction.dst_on_device, 60);
  for (const BufferCopyRow& row : kBufferRanges) {
    SCOPED_TRACE(::testing::PrintToString(row.src_off) + " " +
                 ::testing::PrintToString(row.dst_off) + " " + ::testing::PrintToString(row.size));
    device_->ClearCalls();
    // A bad range yields OUT_OF_RANGE here, whereas copies from or to host memory report
    // INVALID_ARGUMENT for the same mistake.
    EXPECT_EQ(
        binary::DeviceBase::BufferCopy(src, dst, row.src_off, row.dst_off, row.size, nullptr, true),
        row.expected);
    const bool device_involved = direction.src_on_device || direction.dst_on_device;
    const bool copies = row.expected == Status::OK && row.size > 0;
    // One call at most, in contrast to the write and read pair of the host copy test.
    EXPECT_EQ(Transfers(), device_involved && copies ? 1u : 0u);
  }
  EXPECT_TRUE(
      capture_->Contains("'src_off + size <= src.Size() && dst_off + size <= dst.Size()' FAILED!"));
}

TEST_P(BufferCopyTest, MovesTheBytesThroughTheRightInterface) {
  const Direction& direction = GetParam();
  Buffer src = Make(direction.src_on_device, 100);
  Buffer dst = Make(direction.dst_on_device, 60);
  const std::vector<uint8_t> in = Iota(100);
  ASSERT_EQ(src.CopyFromHost(in.data(), in.size(), 0), Status::OK);
  // Dropping the creation and fill calls makes the first recorded call the copy under test;
  // reading the result back adds its own call after it.
  device_->ClearCalls();
  ASSERT_EQ(binary::DeviceBase::BufferCopy(src, dst, 30, 10, 50, nullptr, true), Status::OK);
  std::vector<uint8_t> out(60, 0);
  ASSERT_EQ(dst.CopyToHost(out.data(), 60, 0), Status::OK);
  // Source bytes 30 to 79 land at 10 to 59, the end of the 60-byte destination. The first 10
  // destination bytes were not written, so they are left out of the comparison.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 10, out.end()),
            std::vector<uint8_t>(in.begin() + 30, in.begin() + 80));
  if (direction.src_on_device || direction.dst_on_device) {
    const FakeCall call = device_->Calls().front();
    EXPECT_EQ(call.op, direction.op);
    EXPECT_EQ(call.size, 50);
  }
}

INSTANTIATE_TEST_SUITE_P(Copy, BufferCopyTest,
                         ::testing::Values(Direction{"H2H", false, false, FakeOp::kCreateBuffer},
                                           Direction{"H2D", false, true, FakeOp::kHostToDevice},
                                           Direction{"D2H", true, false, FakeOp::kDeviceToHost},
                                           Direction{"D2D", true, true, FakeOp::kDeviceToDevice}),
                         [](const ::testing::TestParamInfo<Direction>& info) {
                           return info.param.label;
                         });

TEST_F(CopyTest, DeviceToDeviceUsesTheSourceInterface) {
  auto other = testing::RegisterFakeBackend("Other", "", 1);
  Buffer src = Make(true, 8);
  Buffer dst = Buffer::CreateDeviceBuffer(8, 0, "Other");
  // The fake cannot reach another fake's memory, which shows whose call it was.
  EXPECT_EQ(binary::DeviceBase::BufferCopy(src, dst, nullptr, true), Status::OUT_OF_RANGE);
  EXPECT_EQ(device_->CountCalls(FakeOp::kDeviceToDevice), 1u);
  EXPECT_EQ(other->CountCalls(FakeOp::kDeviceToDevice), 0u);
  // The refused call was recorded as a violation. Taking it out here lets the check in TearDown
  // pass.
  EXPECT_EQ(device_->TakeViolations().size(), 1u);
}

TEST_F(CopyTest, NullSourceIsUnavailableBeforeAnyRangeTest) {
  // A host buffer of size 0 has no memory, so Data() is null. The null test comes before the size
  // test, which is why a copy of 0 bytes fails here although it succeeds between buffers that have
  // memory.
  Buffer empty_host = Make(false, 0);
  Buffer dst = Make(false, 8);
  EXPECT_EQ(binary::DeviceBase::BufferCopy(empty_host, dst, 0, 0, 0, nullptr, true),
            Status::UNAVAILABLE);
  EXPECT_TRUE(capture_->Contains("'src.Data() != nullptr' FAILED!"));
  EXPECT_EQ(binary::DeviceBase::BufferCopy(dst, empty_host, 0, 0, 0, nullptr, true),
            Status::UNAVAILABLE);
  EXPECT_TRUE(capture_->Contains("'dst.Data() != nullptr' FAILED!"));
}

TEST_F(CopyTest, CopyToWithSizeZeroCopiesTheSmallerBufferFromTheStart) {
  Buffer src = Make(true, 100);
  Buffer dst = Make(false, 60);
  const std::vector<uint8_t> in = Iota(100);
  ASSERT_EQ(src.CopyFromHost(in.data(), 100, 0), Status::OK);
  device_->ClearCalls();
  // Size 0 means min(100, 60) = 60 bytes, and the offsets 17 and 23 are dropped: the recorded
  // offset is 0 and the destination matches the source from its first byte.
  ASSERT_EQ(src.CopyTo(dst, 0, 17, 23), Status::OK);
  const FakeCall call = device_->Calls().back();
  EXPECT_EQ(call.offset, 0u);
  EXPECT_EQ(call.size, 60);
  EXPECT_EQ(std::memcmp(dst.Data(), in.data(), 60), 0);
  // With a nonzero size the offsets count. Source bytes 90 to 94 go to 55 to 59, which just fits
  // the destination.
  ASSERT_EQ(src.CopyTo(dst, 5, 90, 55), Status::OK);
  EXPECT_EQ(static_cast<uint8_t*>(dst.Data())[55], in[90]);
}

// Two layers answer with different codes. An uninitialized buffer on either side is
// INVALID_ARGUMENT, while a failure inside BufferCopy becomes UNSUPPORTED whatever its own status
// was.
TEST_F(CopyTest, CopyToRefusals) {
  Buffer src = Make(false, 8);
  Buffer empty;
  EXPECT_EQ(src.CopyTo(empty), Status::INVALID_ARGUMENT);
  EXPECT_TRUE(capture_->Contains("'dst.GetInitStatus() == OK' FAILED!"));
  EXPECT_EQ(empty.CopyTo(src), Status::INVALID_ARGUMENT);
  EXPECT_TRUE(capture_->Contains("'GetInitStatus() == OK' FAILED!"));
  Buffer dst = Make(false, 8);
  // 9 bytes do not fit into 8. BufferCopy's range failure is not passed on to the caller.
  EXPECT_EQ(src.CopyTo(dst, 9), Status::UNSUPPORTED);
  EXPECT_TRUE(capture_->Contains(
      "'binary::DeviceBase::BufferCopy(*this, dst, src_off, dst_off, size, nullptr, true) == "
      "Status::OK' FAILED!"));
  // This buffer is initialized, so it gets past the status check and fails later on its null
  // memory.
  Buffer zero = Make(false, 0);
  EXPECT_EQ(src.CopyTo(zero), Status::UNSUPPORTED);
}

// ---- clones

TEST_F(CopyTest, HostCloneIsIndependent) {
  Buffer src = Make(false, 16);
  const std::vector<uint8_t> in = Iota(16);
  ASSERT_EQ(src.CopyFromHost(in.data(), 16, 0), Status::OK);
  Buffer copy = src.Clone(true);
  ASSERT_EQ(copy.GetInitStatus(), Status::OK);
  EXPECT_NE(copy.Data(), src.Data());
  EXPECT_EQ(std::memcmp(copy.Data(), in.data(), 16), 0);
  // Writing to the clone must leave the source's first byte at 1, which shows that the two do not
  // share memory.
  static_cast<uint8_t*>(copy.Data())[0] = 99;
  EXPECT_EQ(static_cast<uint8_t*>(src.Data())[0], 1);
  // With false the clone has the same size but does not take over the contents: byte 3 is 0 here,
  // while the source holds 4.
  Buffer blank = src.Clone(false);
  EXPECT_EQ(blank.Size(), 16u);
  EXPECT_EQ(static_cast<uint8_t*>(blank.Data())[3], 0);  // as host::Malloc filled it
  // A buffer of size 0 counts as initialized, yet its clone does not. Callers have to check the
  // status of the clone itself.
  EXPECT_EQ(Make(false, 0).Clone(true).GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_EQ(Buffer().Clone(true).GetInitStatus(), Status::UNINITIALIZED);
}

TEST_F(CopyTest, DeviceCloneSharesInterfaceAndStream) {
  Buffer src = Make(true, 16);
  const std::vector<uint8_t> in = Iota(16);
  ASSERT_EQ(src.CopyFromHost(in.data(), 16, 0), Status::OK);
  Buffer copy = src.Clone(true);
  ASSERT_EQ(copy.GetInitStatus(), Status::OK);
  EXPECT_EQ(copy.impl()->GetDeviceBackend(), device_);
  EXPECT_EQ(copy.impl()->GetStream().impl(), src.impl()->GetStream().impl());
  // The pointers above would also be equal if both were null, so the state of the stream is
  // checked as well.
  EXPECT_EQ(copy.impl()->GetStream().GetInitStatus(), Status::OK);
  std::vector<uint8_t> out(16);
  ASSERT_EQ(copy.CopyToHost(out.data(), 16, 0), Status::OK);
  EXPECT_EQ(out, in);
  // Interface and stream are shared, the memory is not: one allocation for the source and one for
  // the clone.
  EXPECT_EQ(device_->LiveAllocations(), 2u);
}

TEST_F(CopyTest, FailedDeviceCloneFreesItsMemory) {
  Buffer src = Make(true, 16);
  device_->FailOn(FakeOp::kDeviceToDevice, Status::ERR_KERNEL);
  EXPECT_EQ(src.Clone(true).GetInitStatus(), Status::UNINITIALIZED);
  // The clone's memory was already allocated when the transfer failed. One live allocation, the
  // source's, shows that it was given back.
  EXPECT_EQ(device_->LiveAllocations(), 1u);
  device_->FailOn(FakeOp::kCreateBuffer, Status::RESOURCE_EXHAUSTED);
  // Clone(false) does no transfer, so this failure stems from the allocation alone.
  EXPECT_EQ(src.Clone(false).GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_TRUE(capture_->Contains(
      "'binary::DeviceBase::CreateBuffer(device_backend_, buffer, size_, device_id_) == "
      "Status::OK' FAILED!"));
}

TEST_F(CopyTest, DeviceInnerBuffersCannotBeCloned) {
  Buffer inner;
  // Creation succeeds for this kind of buffer, so the refusal that follows comes from Clone.
  ASSERT_EQ(binary::DeviceBase::CreateLazyBuffer<DEV_INNER>(device_, inner, 8, 0), Status::OK);
  EXPECT_EQ(inner.Clone(true).GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_TRUE(capture_->Contains("Unsupported device type: 3"));
}

// ---- sub-buffers

TEST_F(CopyTest, SubBufferRanges) {
  Buffer origin = Make(false, 100);
  EXPECT_EQ(origin.GetSubBuffer(0, 100).GetInitStatus(), Status::OK);
  EXPECT_EQ(origin.GetSubBuffer(100, 0).GetInitStatus(), Status::OK);
  EXPECT_EQ(origin.GetSubBuffer(1, 100).GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_EQ(origin.GetSubBuffer(0, 101).GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_EQ(origin.GetSubBuffer(kMax, 1).GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_EQ(origin.GetSubBuffer(kHalf, kHalf).GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_TRUE(capture_->Contains("'size + offset <= origin_buf.pimpl_->size_' FAILED!"));
  Buffer sub = origin.GetSubBuffer(10, 20);
  EXPECT_EQ(sub.Data(), static_cast<uint8_t*>(origin.Data()) + 20);
  EXPECT_EQ(sub.Size(), 10u);
  // Copies into a sub-buffer are bounded by the sub-buffer.
  uint8_t bytes[11] = {};
  // Bytes 20 to 30 would fit into the 100-byte origin, but the sub-buffer's own size of 10 is the
  // limit.
  EXPECT_EQ(sub.CopyFromHost(bytes, 11, 0), Status::INVALID_ARGUMENT);
}

TEST_F(CopyTest, SubBufferKeepsItsOriginsMemoryAlive) {
  const std::vector<uint8_t> in = Iota(32);
  Buffer host_sub;
  Buffer device_sub;
  {
    Buffer host = Make(false, 32);
    Buffer device = Make(true, 32);
    ASSERT_EQ(host.CopyFromHost(in.data(), 32, 0), Status::OK);
    ASSERT_EQ(device.CopyFromHost(in.data(), 32, 0), Status::OK);
    // Offsets add up through nested sub-buffers: 8 + 4 = 12, so the final 8 bytes are origin bytes
    // 12 to 19. The intermediate sub-buffers and both origins are gone after this block, and the
    // memory has to survive through the last handle.
    host_sub = host.GetSubBuffer(16, 8).GetSubBuffer(8, 4);
    device_sub = device.GetSubBuffer(16, 8).GetSubBuffer(8, 4);
  }
  EXPECT_EQ(device_->LiveAllocations(), 1u);
  EXPECT_EQ(std::memcmp(host_sub.Data(), in.data() + 12, 8), 0);
  std::vector<uint8_t> out(8);
  ASSERT_EQ(device_sub.CopyToHost(out.data(), 8, 0), Status::OK);
  EXPECT_EQ(out, std::vector<uint8_t>(in.begin() + 12, in.begin() + 20));
  // The device sees offset 0 although the data starts at byte 12 of the origin, so the address
  // held by the sub-buffer already includes the shift. Adding it again would read the wrong bytes.
  EXPECT_EQ(device_->Calls().back().offset, 0u);
  EXPECT_EQ(device_sub.impl()->GetDeviceBackend(), device_);
  // Assigning an empty buffer drops the last handle to the device memory, which is released at
  // that moment.
  device_sub = Buffer();
  EXPECT_EQ(device_->LiveAllocations(), 0u);
}

TEST_F(CopyTest, SubBufferOfALazyBufferAllocatesItsOrigin) {
  Buffer lazy = Buffer::BufferImpl::CreateLazyDeviceBuffer(16, 0, "fake", "");
  // A sub-buffer needs the address of its origin, so making one ends the origin's lazy state.
  Buffer sub = lazy.GetSubBuffer(8, 8);
  ASSERT_EQ(sub.GetInitStatus(), Status::OK);
  EXPECT_TRUE(lazy.impl()->IsAllocated());
  EXPECT_TRUE(sub.impl()->IsAllocated());
  EXPECT_EQ(sub.impl()->GetStream().impl(), lazy.impl()->GetStream().impl());
  EXPECT_EQ(sub.Device(), ZRTL);
}

// ---- profiling records

uint64_t RecordCount(const std::string& name) {
  return ProfileManager::Instance().GetBandwidthGroup("BufferCopy")->GetRecord(name)->Stats().count;
}

class CopyProfileTest : public CopyTest {
 protected:
  void SetUp() override {
    // Set before the base fixture runs, so that profiling is enabled by the time the first buffer
    // is made.
    setenv("VORN_ENABLE_PROFILE", "1", 1);
    CopyTest::SetUp();
  }
};

TEST_F(CopyProfileTest, EachCopyIsRecordedByDirectionAndSizeClass) {
  ASSERT_TRUE(IsProfileSampling());
  // One byte over 1 MiB, so a copy of the whole buffer falls into the largest class, while 1048576
  // bytes still belong to the middle one.
  Buffer host = Make(false, 1048577);
  Buffer other = Make(false, 1048577);
  Buffer device = Make(true, 8192);
  Buffer device2 = Make(true, 8192);
  std::vector<uint8_t> bytes(4096, 1);
  // 4095 bytes is the top of the smallest class, and the 4096 on the next line is the bottom of
  // the middle class.
  ASSERT_EQ(host.CopyFromHost(bytes.data(), 4095, 0), Status::OK);
  ASSERT_EQ(host.CopyToHost(bytes.data(), 4096, 0), Status::OK);
  ASSERT_EQ(binary::DeviceBase::BufferCopy(host, other, 0, 0, 1048576, nullptr, true), Status::OK);
  ASSERT_EQ(binary::DeviceBase::BufferCopy(host, other, nullptr, true), Status::OK);
  ASSERT_EQ(device.CopyFromHost(bytes.data(), 16, 0), Status::OK);
  ASSERT_EQ(device.CopyToHost(bytes.data(), 4096, 0), Status::OK);
  // CopyTo works through BufferCopy and has to leave a single record, not one for each layer.
  ASSERT_EQ(device.CopyTo(device2, 100), Status::OK);
  ASSERT_EQ(device.CopyTo(host, 8192), Status::OK);
  EXPECT_EQ(RecordCount("BufferCopy_H2H_<4K"), 1u);
  EXPECT_EQ(RecordCount("BufferCopy_H2H_4K~1M"), 2u);
  EXPECT_EQ(RecordCount("BufferCopy_H2H_>1M"), 1u);
  EXPECT_EQ(RecordCount("BufferCopy_H2D_<4K"), 1u);
  // The two are the 4096 bytes read into host memory and the 8192 bytes copied into the host
  // buffer; both ways of leaving the device share one record.
  EXPECT_EQ(RecordCount("BufferCopy_D2H_4K~1M"), 2u);
  EXPECT_EQ(RecordCount("BufferCopy_D2D_<4K"), 1u);
}

TEST_F(CopyProfileTest, FailedTransfersAreRecordedOnlyByTheBufferCopy) {
  Buffer host = Make(false, 64);
  Buffer device = Make(true, 64);
  device_->FailOn(FakeOp::kHostToDevice, Status::ERR_KERNEL);
  // The copy from host memory records after success, so a failed transfer leaves the count at 0.
  // BufferCopy records the attempt even if the device refuses it, which explains the 1 at the end.
  EXPECT_EQ(device.CopyFromHost(host.Data(), 64, 0), Status::INVALID_ARGUMENT);
  EXPECT_EQ(RecordCount("BufferCopy_H2D_<4K"), 0u);
  EXPECT_EQ(binary::DeviceBase::BufferCopy(host, device, nullptr, true), Status::ERR_KERNEL);
  EXPECT_EQ(RecordCount("BufferCopy_H2D_<4K"), 1u);
}

TEST_F(CopyTest, NothingIsRecordedWhileTheProfilerIsOff) {
  // Cleared after the base SetUp but before the first copy. The 64-byte copy would belong to the
  // class below 4K, so that is the record expected to stay at 0.
  unsetenv("VORN_ENABLE_PROFILE");
  Buffer host = Make(false, 64);
  Buffer other = Make(false, 64);
  ASSERT_EQ(host.CopyTo(other), Status::OK);
  EXPECT_EQ(RecordCount("BufferCopy_H2H_<4K"), 0u);
}

}  // namespace
}  // namespace vorn
