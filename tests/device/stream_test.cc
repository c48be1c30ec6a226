/*
 * These tests cover the life of a Stream: unbound, bound once to a device interface through
 * CheckAndInit, synchronised, and destroyed with its last copy. Copies share one implementation,
 * so a binding made through one is seen by the others. The fixture passes the fake device in
 * directly and needs no backend registration or environment. A table then maps device results to
 * the status that Sync and SyncYield return, and the last tests cover reading the handle while
 * another thread binds the stream or while the submission lock is held.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "fake_device.h"
#include "vorn/vorn_stream.h"
#include "vorn_stream_impl.h"

namespace vorn {
namespace {

using testing::FakeDevice;
using testing::FakeOp;

// A handle as log lines print it.
std::string HandleText(void* handle) {
  std::ostringstream os;
  os << "0x" << std::hex << reinterpret_cast<uintptr_t>(handle);
  return os.str();
}

// `text` with "HANDLE" replaced by the handle's text.
std::string WithHandle(std::string text, void* handle) {
  // Replaces the first "HANDLE" only; 6 is the length of that word. Text without it is returned
  // unchanged.
  const size_t at = text.find("HANDLE");
  return at == std::string::npos ? text : text.replace(at, 6, HandleText(handle));
}

std::shared_ptr<binary::DeviceBase> AsBase(const std::shared_ptr<FakeDevice>& device) {
  return device;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = testing::CaptureAllLogLines();
    device_ = std::make_shared<FakeDevice>();
    // Same object as `device_`, seen through the interface type that CheckAndInit takes. Tests
    // bind through `api_` and inspect through `device_`.
    api_ = device_;
  }
  std::shared_ptr<testing::LogCapture> capture_;
  std::shared_ptr<FakeDevice> device_;
  std::shared_ptr<binary::DeviceBase> api_;
};

TEST_F(StreamTest, UnboundStreamReportsUninitialized) {
  Stream stream;
  // Yielding is the default; passing false selects plain synchronisation.
  EXPECT_TRUE(stream.impl()->IsYield());
  EXPECT_FALSE(Stream(false).impl()->IsYield());
  EXPECT_EQ(stream.GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_EQ(stream.impl()->GetRawStream(), nullptr);
  // Synchronising before binding fails inside the stream, without reaching a device.
  EXPECT_EQ(stream.Sync(), Status::UNINITIALIZED);
  EXPECT_EQ(stream.SyncYield(), Status::UNINITIALIZED);
  EXPECT_TRUE(capture_->Contains("'stream_.get() != nullptr' FAILED!"));
  EXPECT_EQ(device_->Calls().size(), 0u);
}

TEST_F(StreamTest, MovedFromStreamFailsQuietly) {
  Stream stream;
  Stream other(std::move(stream));
  capture_->Clear();
  EXPECT_EQ(stream.impl(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(stream.GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_EQ(stream.Sync(), Status::UNINITIALIZED);
  EXPECT_EQ(stream.SyncYield(), Status::UNINITIALIZED);
  // An unbound stream logs a failed check, but a moved-from stream has no implementation and
  // returns the same status without logging. The log is cleared after the move so that only these
  // calls count.
  EXPECT_TRUE(capture_->Lines().empty());
}

TEST_F(StreamTest, BindingCreatesOneDeviceStreamAndTheLastCopyDestroysIt) {
  // Kept outside the block because the log lines are compared after the stream that owned the
  // handle is gone.
  void* handle = nullptr;
  {
    Stream stream;
    ASSERT_EQ(stream.impl()->CheckAndInit(api_, 1), Status::OK);
    handle = stream.impl()->GetRawStream();
    EXPECT_EQ(stream.GetInitStatus(), Status::OK);
    EXPECT_NE(stream.impl()->GetRawStream(), nullptr);
    Stream copy = stream;
    // The copy shares the binding, so this call finds the same interface and creates no second
    // device stream, even though the id differs. It does replace the stored id and model name.
    EXPECT_EQ(copy.impl()->CheckAndInit(api_, 0, "net"), Status::OK);
    EXPECT_EQ(device_->CountCalls(FakeOp::kCreateStream), 1u);
    EXPECT_EQ(device_->Calls()[0].device_id, 1);
    // Drops one of two references. `copy` still holds the device stream, so nothing is destroyed
    // until the block ends.
    stream = Stream();
    EXPECT_EQ(device_->CountCalls(FakeOp::kDestroyStream), 0u);
  }
  EXPECT_EQ(device_->CountCalls(FakeOp::kDestroyStream), 1u);
  EXPECT_EQ(device_->LiveStreams(), 0u);
  // Checked here because this fixture has no teardown that would do it.
  EXPECT_TRUE(device_->Violations().empty());
  // The later binding's name and id replace the first in the log lines.
  EXPECT_TRUE(capture_->Contains(WithHandle("[Stream] Model:net DevID:0 Destory:HANDLE", handle)));
  EXPECT_TRUE(
      capture_->Contains(WithHandle("[Stream] Model:<unknown> DevID:1 Create:HANDLE", handle)));
}

TEST_F(StreamTest, BindingToAnotherInterfaceIsRefused) {
  Stream stream;
  ASSERT_EQ(stream.impl()->CheckAndInit(api_, 0), Status::OK);
  auto other = std::make_shared<FakeDevice>();
  // A stream stays with its first interface. The comparison is by object, so a second device of
  // the same class is refused as well.
  EXPECT_EQ(stream.impl()->CheckAndInit(AsBase(other), 0), Status::INVALID_ARGUMENT);
  EXPECT_TRUE(capture_->Contains("'dev_api.get() == dev_api_.get()' FAILED!"));
  // The refusal comes before the other device is touched.
  EXPECT_EQ(other->Calls().size(), 0u);
  EXPECT_EQ(stream.impl()->CheckAndInit(nullptr, 0), Status::INVALID_ARGUMENT);
}

TEST_F(StreamTest, FailedCreationKeepsTheBindingWithoutDeviceStream) {
  // Only the first creation fails. A second attempt would succeed, which is how the test can tell
  // that none is made.
  device_->FailOn(FakeOp::kCreateStream, Status::ERR_KERNEL, 0, 1);
  Stream stream(false);
  // The device's ERR_KERNEL is not passed on; the caller sees ERR_UNDEFINED.
  EXPECT_EQ(stream.impl()->CheckAndInit(api_, 0), Status::ERR_UNDEFINED);
  EXPECT_TRUE(
      capture_->Contains("'dev_api_->CreateStream(&stream, device_id) == vorn::Status::OK' "
                         "FAILED!"));
  EXPECT_EQ(stream.GetInitStatus(), Status::UNINITIALIZED);
  // Bound to this interface: no second attempt, and still no device stream.
  EXPECT_EQ(stream.impl()->CheckAndInit(api_, 0), Status::OK);
  // OK from CheckAndInit therefore does not prove that a device stream exists. Callers have to
  // look at GetInitStatus or the handle.
  EXPECT_EQ(stream.GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_EQ(device_->CountCalls(FakeOp::kCreateStream), 1u);
  // The failed creation still counts as a binding, so another interface is refused.
  EXPECT_EQ(stream.impl()->CheckAndInit(AsBase(std::make_shared<FakeDevice>()), 0),
            Status::INVALID_ARGUMENT);
  EXPECT_EQ(stream.Sync(), Status::UNINITIALIZED);
}

// How a device's synchronisation result comes out of Sync and SyncYield.
struct SyncRow {
  const char* label;
  // Passed to the Stream constructor; decides whether a plain Sync() also yields.
  bool yield_mode;
  // Calls SyncYield() in place of Sync(), which yields whatever the stream's mode.
  bool use_sync_yield;
  Status sync_result;
  Status yield_result;
  Status expected;
  // Expected number of yield calls on the device; 0 where synchronisation already failed.
  size_t yields;
  const char* log;  // a fragment the log must hold, or ""
};

std::ostream& operator<<(std::ostream& os, const SyncRow& row) { return os << row.label; }

// StreamTest already brings in the test base class, so only the parameter interface is added.
// TestWithParam would bring in a second copy of that base.
class SyncTest : public StreamTest, public ::testing::WithParamInterface<SyncRow> {};

TEST_P(SyncTest, MapsTheDeviceResult) {
  const SyncRow& row = GetParam();
  Stream stream(row.yield_mode);
  ASSERT_EQ(stream.impl()->CheckAndInit(api_, 1, "net"), Status::OK);
  // OK needs no setup, since the fake succeeds unless told to fail.
  if (row.sync_result != Status::OK) {
    device_->FailOn(FakeOp::kSynchronizeStream, row.sync_result);
  }
  if (row.yield_result != Status::OK) {
    device_->FailOn(FakeOp::kYieldStream, row.yield_result);
  }
  const Status status = row.use_sync_yield ? stream.SyncYield() : stream.Sync();
  EXPECT_EQ(status, row.expected);
  // A single synchronisation, whatever its result: a timeout is reported to the caller and not
  // retried.
  EXPECT_EQ(device_->CountCalls(FakeOp::kSynchronizeStream), 1u);
  EXPECT_EQ(device_->CountCalls(FakeOp::kYieldStream), row.yields);
  // The handle is known only once the stream is bound, so the table holds a marker that is filled
  // in here.
  const std::string log = WithHandle(row.log, stream.impl()->GetRawStream());
  if (!log.empty()) {
    EXPECT_TRUE(capture_->Contains(log)) << log;
  }
  // A failure never undoes the binding.
  EXPECT_EQ(stream.GetInitStatus(), Status::OK);
}

// TIMEOUT and ERR_FATAL pass through unchanged, and other synchronisation failures become
// ERR_KERNEL: "PlainOtherIsKernelError" injects INVALID_ARGUMENT and expects ERR_KERNEL. The yield
// runs only after a successful synchronisation, and its failure becomes ERR_UNDEFINED, as in
// "YieldFails", where the device's own code 11 appears only in the log.
INSTANTIATE_TEST_SUITE_P(
    Stream, SyncTest,
    ::testing::Values(
        SyncRow{"PlainOk", false, false, Status::OK, Status::OK, Status::OK, 0, ""},
        SyncRow{"YieldOk", true, false, Status::OK, Status::OK, Status::OK, 1,
                "[Stream] SyncYieldDone:HANDLE"},
        SyncRow{"ExplicitYieldInPlainMode", false, true, Status::OK, Status::OK, Status::OK, 1, ""},
        SyncRow{"PlainTimeout", false, false, Status::TIMEOUT, Status::OK, Status::TIMEOUT, 0,
                "[Stream] Model:net DevID:1 SyncErr:10 Stream:HANDLE"},
        SyncRow{"PlainFatal", false, false, Status::ERR_FATAL, Status::OK, Status::ERR_FATAL, 0,
                "'ret != Status::ERR_FATAL' FAILED!"},
        SyncRow{"PlainOtherIsKernelError", false, false, Status::INVALID_ARGUMENT, Status::OK,
                Status::ERR_KERNEL, 0, "'ret == Status::OK' FAILED!"},
        SyncRow{"YieldTimeoutDoesNotYield", true, false, Status::TIMEOUT, Status::OK,
                Status::TIMEOUT, 0, "SyncYieldErr:10"},
        SyncRow{"YieldFatal", true, false, Status::ERR_FATAL, Status::OK, Status::ERR_FATAL, 0,
                "'ret != vorn::Status::ERR_FATAL' FAILED!"},
        SyncRow{"YieldKernelError", true, true, Status::ERR_KERNEL, Status::OK, Status::ERR_KERNEL,
                0, "'ret == vorn::Status::OK' FAILED!"},
        SyncRow{"YieldFails", true, false, Status::OK, Status::ERR_KERNEL, Status::ERR_UNDEFINED, 1,
                "[Stream] Model:net DevID:1 YieldErr:11 Stream:HANDLE"}),
    [](const ::testing::TestParamInfo<SyncRow>& info) { return info.param.label; });

// Copies on other threads read the handle without the lock while the binding
// creates it: each must see null or the complete binding, never a torn state.
TEST_F(StreamTest, HandleIsReadSafelyWhileAnotherCopyBinds) {
  // A stream creates its device stream only once, so each round gives the race one chance.
  // Repeating it with fresh streams makes a fault more likely to show.
  for (int round = 0; round < 50; ++round) {
    Stream stream;
    std::vector<std::thread> readers;
    std::atomic<bool> go{false};
    std::vector<void*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) {
      // The copy is captured by value and made before the binding, so the reader can see the
      // handle only through the shared implementation.
      readers.emplace_back([&, i, copy = stream]() mutable {
        while (!go.load()) {
        }
        while (seen[i] == nullptr) {
          seen[i] = copy.impl()->GetRawStream();
          if (seen[i] != nullptr) {
            // Once the handle is visible the binding must be complete, so a reader must not find a
            // status that still says uninitialized.
            EXPECT_EQ(copy.GetInitStatus(), Status::OK);
          }
        }
      });
    }
    // Readers are released before the binding starts, so they poll while it is in progress.
    go.store(true);
    ASSERT_EQ(stream.impl()->CheckAndInit(api_, 0), Status::OK);
    for (std::thread& reader : readers) {
      // The threads use `go` and `seen` by reference, so they must finish before the round's
      // locals go away, and before `seen` is read below.
      reader.join();
    }
    for (void* handle : seen) {
      EXPECT_EQ(handle, stream.impl()->GetRawStream());
    }
  }
}

TEST_F(StreamTest, SubmittersHoldTheLockWhileReadingTheHandle) {
  Stream stream;
  ASSERT_EQ(stream.impl()->CheckAndInit(api_, 0), Status::OK);
  {
    // A std::mutex cannot be locked twice by one thread, so GetRawStream and GetInitStatus must
    // not take it themselves. If they did, a submitter that holds it would block on its own lock.
    std::lock_guard<std::mutex> submitting(stream.impl()->Mutex());
    EXPECT_NE(stream.impl()->GetRawStream(), nullptr);
    EXPECT_EQ(stream.GetInitStatus(), Status::OK);
  }
  // Called after the guard is released, so the test does not depend on whether Sync takes the
  // mutex.
  EXPECT_EQ(stream.Sync(), Status::OK);
}

}  // namespace
}  // namespace vorn
