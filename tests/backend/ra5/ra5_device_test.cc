// The first family's device over the simulator: discovery, the two memory
// pools and the one retry, copies and their bounds, physical addresses and
// streams, with the check lines of failed driver calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backend/ra5/vorn_ra5_device.h"
#include "backend/ra5/vorn_ra5_loader.h"
#include "fake_device.h"
#include "ra5_test_env.h"
#include "vorn_buffer_container.h"
#include "vorn_buffer_impl.h"

namespace vorn::testing {
namespace {

using binary::DeviceBase;
using binary::ra5::Ra5VsaDevice;
using test::DefaultSimPaths;
using test::SimLibrary;
using test::SimSettings;

// Keeps the low 56 bits and drops bits 56 to 63, so 0x1200000000001000 becomes 0x1000.
constexpr uint64_t kTopByteMask = 0x00FFFFFFFFFFFFFFULL;
// This text and the two below are compared character for character with the expression in the
// device's check line, spaces included. A change to the wording of the driver call in the device
// must be repeated here.
const char* const kReadCall =
    "Ra5VsaApi::Global()->_vsa_mem_read(stream, dev_addr, sync ? VSA_SYNC : VSA_ASYNC, "
    "copy_size, host)";
const char* const kWriteCall =
    "Ra5VsaApi::Global()->_vsa_mem_write(stream, dev_addr, sync ? VSA_SYNC : VSA_ASYNC, "
    "copy_size, host)";
const char* const kCopyCall =
    "Ra5VsaApi::Global()->_vsa_mem_copy(stream, reinterpret_cast<vsa_mem_t>(OffsetPtr(src.Data(), "
    "src_off)), reinterpret_cast<vsa_mem_t>(OffsetPtr(dst.Data(), dst_off)), size, sync ? "
    "VSA_SYNC : VSA_ASYNC)";

uint64_t Address(const Buffer& buffer) { return reinterpret_cast<uint64_t>(buffer.Data()); }

// Each test gets a fresh device over the simulator. device_ is the object under test, while lib_
// is a second way into the simulator, used to set up failures and to observe what the device did
// without going through it.
class Ra5DeviceTest : public ::testing::Test {
 protected:
  // The order matters. Capture starts first so that lines logged while the device is constructed
  // are kept. Configure() then edits settings_ and library_dir_, which the next two calls consume,
  // and only after that is the device made, since it discovers its devices in its constructor. The
  // device calls the driver through Ra5VsaApi::Global(), one loader for the process, so the
  // directory must be chosen before that loader's first use.
  void SetUp() override {
    capture_ = CaptureAllLogLines();
    Configure();
    test::ApplySimSettings(settings_);
    UseOnlyDriverDir(library_dir_, true);
    device_ = std::make_shared<Ra5VsaDevice>();
    // Opened from the default path and not from library_dir_, so the control functions are there
    // even when a derived fixture sends the device to a directory without a driver.
    lib_ = SimLibrary::Open(DefaultSimPaths().LibraryPath());
    ASSERT_NE(lib_, nullptr);
  }

  // Settings read at the simulator's start go here.
  virtual void Configure() {}

  const test::SimControl& control() const { return lib_->control(); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // creation the test therefore goes on with whatever CreateBuffer left in the buffer.
  Buffer NewBuffer(uint64_t size, const std::string& type = "", int device_id = 0) {
    Buffer buffer;
    EXPECT_EQ(DeviceBase::CreateBuffer(device_, buffer, size, device_id, type), OK);
    return buffer;
  }

  // Asks the simulator and not the device which pool and device hold the memory. In a call such as
  // Describe(NewBuffer(64)) the temporary buffer lives until the full expression ends, so its
  // memory is still held while it is described.
  vornsim_allocation_t Describe(const Buffer& buffer) {
    vornsim_allocation_t allocation{};
    EXPECT_EQ(control().vornsim_describe_address(Address(buffer), &allocation), VSA_SUCCESS);
    return allocation;
  }

  // Reads the memory through the simulator's control interface, so a test of HostToDevice does not
  // depend on DeviceToHost being right as well.
  std::vector<uint8_t> DeviceBytes(const Buffer& buffer) {
    std::vector<uint8_t> bytes(buffer.Size());
    EXPECT_EQ(control().vornsim_read_memory(Address(buffer), bytes.data(), bytes.size()),
              VSA_SUCCESS);
    return bytes;
  }

  // Adds up all three copy entry points, so a result of 0 shows that no copy of either direction
  // or kind reached the driver.
  uint64_t CopyCalls() {
    return control().vornsim_count_calls("vsa_mem_read") +
           control().vornsim_count_calls("vsa_mem_write") +
           control().vornsim_count_calls("vsa_mem_copy");
  }

  SimSettings settings_;
  // Read once, in SetUp(). A derived fixture has to change it in Configure(), as a later change
  // has no effect on the device.
  std::string library_dir_ = DefaultSimPaths().library_dir;
  std::shared_ptr<LogCapture> capture_;
  std::shared_ptr<Ra5VsaDevice> device_;
  std::unique_ptr<SimLibrary> lib_;
};

// ---- discovery

class Ra5ThreeDeviceTest : public Ra5DeviceTest {
  void Configure() override { settings_.device_count = 3; }
};

TEST_F(Ra5ThreeDeviceTest, OpensEveryDeviceTheDriverReports) {
  EXPECT_EQ(device_->GetDeviceNum(), 3);
  std::vector<void*> handles;
  for (int id = 0; id < 3; ++id) {
    EXPECT_TRUE(device_->IsValidDevice(id));
    handles.push_back(device_->GetHandle(id));
    EXPECT_NE(handles.back(), nullptr);
  }
  EXPECT_NE(handles[0], handles[1]);
  EXPECT_FALSE(device_->IsValidDevice(3));
  EXPECT_FALSE(device_->IsValidDevice(-1));
  EXPECT_EQ(device_->GetHandle(3), nullptr);
  const std::vector<std::string> messages = capture_->Messages();
  // Counts lines that begin with the tag and end with the given text, leaving out of the
  // comparison whatever the logger puts between them. The size test comes first because m.size() -
  // suffix.size() would wrap for a shorter line and make compare() throw.
  auto traced = [&](const std::string& suffix) {
    return std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
      return m.rfind("[VORN] ", 0) == 0 && m.size() >= suffix.size() &&
             m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  };
  // The spelling "dev_cout" is part of the logged text and has to match it.
  EXPECT_EQ(traced(": dev_cout = 3"), 1);
  EXPECT_EQ(traced(": p_hdl = " + (std::ostringstream() << handles[2]).str()), 1);

  vornsim_counts_t counts{};
  ASSERT_EQ(control().vornsim_get_counts(&counts), VSA_SUCCESS);
  EXPECT_EQ(counts.live_devices, 3u);
  // No buffer was made in this test, so nothing else keeps the device alive and the reset runs its
  // destructor. The counts before and after, 3 and 0, show that the destructor gives back the
  // driver handles.
  device_.reset();
  ASSERT_EQ(control().vornsim_get_counts(&counts), VSA_SUCCESS);
  EXPECT_EQ(counts.live_devices, 0u) << "every handle is destroyed with the device";
}

// One way for discovery to end early, with the number of devices that must remain usable and the
// code that must be logged.
struct DiscoveryCase {
  const char* name;
  const char* failure;  // VORNSIM_FAIL
  int device_count;
  int64_t expected_devices;
  int driver_code;  // of the check line; 0: no check line
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages in place of the raw bytes of the struct.
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class Ra5DiscoveryTest : public Ra5DeviceTest, public ::testing::WithParamInterface<DiscoveryCase> {
  // GetParam() is usable here because Configure() is called from SetUp(), when the parameter is
  // already set. The failure has to be in the settings before the device is constructed, since
  // discovery happens there.
  void Configure() override {
    settings_.failures = GetParam().failure;
    settings_.device_count = GetParam().device_count;
  }
};

TEST_P(Ra5DiscoveryTest, AFailingDriverLeavesTheDevicesMadeSoFar) {
  const DiscoveryCase& c = GetParam();
  EXPECT_EQ(device_->GetDeviceNum(), c.expected_devices);
  std::vector<std::string> expected;
  if (c.driver_code != 0) {
    expected.push_back(DriverCheck("ret", c.driver_code));
  }
  // The whole list is compared, so a case without a driver code also proves that nothing was
  // logged, and the others that there was exactly one check line.
  EXPECT_EQ(UntaggedMessages(*capture_), expected);
}

// The number after the function name selects the call that fails, and an optional third field
// gives the code it returns. "vsa_get_device_count:1:3" makes the first count call answer 3 as an
// error, hence the 3 in the check line. "vsa_device_create:3" lets two of four creations succeed,
// so 2 devices stay.
INSTANTIATE_TEST_SUITE_P(
    Failures, Ra5DiscoveryTest,
    ::testing::Values(DiscoveryCase{"NoDevice", "", 0, 0, 0},
                      DiscoveryCase{"InitFails", "vsa_init:1", 4, 0, VSA_ERROR_INJECTED},
                      DiscoveryCase{"CountFails", "vsa_get_device_count:1:3", 4, 0, 3},
                      DiscoveryCase{"ThirdCreateFails", "vsa_device_create:3", 4, 2,
                                    VSA_ERROR_INJECTED}),
    [](const ::testing::TestParamInfo<DiscoveryCase>& info) { return info.param.name; });

class Ra5NoLibraryTest : public Ra5DeviceTest {
  void Configure() override { library_dir_ = DefaultSimPaths().missing_dir; }
};

TEST_F(Ra5NoLibraryTest, WithoutDriverThereIsNoDevice) {
  EXPECT_EQ(device_->GetDeviceNum(), 0);
  // The two spaces are intended: the library path stands between "from" and "failed" and is empty
  // when no library was found.
  EXPECT_EQ(CountMessage(*capture_, "Load vsa_init from  failed"), 1u);
  // A function that could not be loaded answers -1, which the device then reports like a code from
  // the driver.
  EXPECT_EQ(CountMessage(*capture_, DriverCheck("ret", -1)), 1u);
  std::unique_ptr<BufferContainer> container;
  EXPECT_EQ(device_->CreateBuffer(container, 64, 0, ""), UNAVAILABLE);
}

// ---- memory

TEST_F(Ra5DeviceTest, ReservedTypeTakesTheReservedPoolEveryOtherTypeDrm) {
  EXPECT_EQ(Describe(NewBuffer(64, "reserved")).pool, VSA_POOL_RESERVED);
  EXPECT_EQ(Describe(NewBuffer(64, "")).pool, VSA_POOL_DRM);
  EXPECT_EQ(Describe(NewBuffer(64, "spm0")).pool, VSA_POOL_DRM);
  EXPECT_EQ(Describe(NewBuffer(64, "Reserved")).pool, VSA_POOL_DRM);
  EXPECT_EQ(Describe(NewBuffer(64, "", 2)).device, 2);
  EXPECT_EQ(UntaggedMessages(*capture_), std::vector<std::string>{});
}

TEST_F(Ra5DeviceTest, MemoryIsFreedWithTheLastHandle) {
  Buffer buffer = NewBuffer(256);
  Buffer copy = buffer;
  // The address is saved first because both handles are given up below. The simulator still
  // describes an address after its memory is freed and then reports live as 0.
  const uint64_t address = Address(buffer);
  vornsim_allocation_t allocation{};
  buffer = Buffer();
  ASSERT_EQ(control().vornsim_describe_address(address, &allocation), VSA_SUCCESS);
  EXPECT_EQ(allocation.live, 1u);
  copy = Buffer();
  ASSERT_EQ(control().vornsim_describe_address(address, &allocation), VSA_SUCCESS);
  EXPECT_EQ(allocation.live, 0u);
}

// Size zero succeeds without a driver allocation and yields a container whose data pointer is
// null. Code that takes a null pointer for a failed allocation would misread this case.
TEST_F(Ra5DeviceTest, ZeroSizeBufferHasNoMemoryAndItsOffsetForAddress) {
  std::unique_ptr<BufferContainer> container;
  ASSERT_EQ(device_->CreateBuffer(container, 0, 0, "reserved"), OK);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->Data(), nullptr);
  EXPECT_EQ(control().vornsim_count_calls("vsa_mem_alloc"), 0u);

  Buffer empty = NewBuffer(0);
  EXPECT_EQ(empty.GetInitStatus(), OK);
  // The base address is null, so the result is the offset alone: 0 + 16 = 16. The offset is not
  // checked against the size here.
  EXPECT_EQ(device_->GetPhysicalAddr(empty, 16), 16u);
  uint8_t host[4] = {};
  // A copy size of 0 means the whole buffer, which is 0 bytes here. The device returns OK before
  // it calls the driver, while the single byte asked for at the end already exceeds the buffer.
  EXPECT_EQ(device_->DeviceToHost(empty, host, 0, 0, nullptr, true), OK);
  EXPECT_EQ(device_->HostToDevice(host, empty, 0, 0, nullptr, true), OK);
  EXPECT_EQ(CopyCalls(), 0u);
  EXPECT_EQ(device_->DeviceToHost(empty, host, 0, 1, nullptr, true), OUT_OF_RANGE);
}

TEST_F(Ra5DeviceTest, UnknownDeviceIsUnavailable) {
  std::unique_ptr<BufferContainer> container;
  EXPECT_EQ(device_->CreateBuffer(container, 64, 4, ""), UNAVAILABLE);
  EXPECT_EQ(container, nullptr);
  void* stream = nullptr;
  EXPECT_EQ(device_->CreateStream(&stream, -1), UNAVAILABLE);
  // The status is 0 because the failed check is a boolean that came out false. The line is
  // expected twice, once for the buffer on device 4 and once for the stream on device -1.
  EXPECT_EQ(CountMessage(*capture_, "'IsValidDevice(device_id)' FAILED! [Status: 0]"), 2u);
}

// The request of 8192 bytes exceeds the 4096 left to the DRM pool, so the first allocation fails
// and the second one, from the reserved pool, succeeds. The caller sees OK, and the failed first
// try leaves only the warning, with no check line.
TEST_F(Ra5DeviceTest, DrmShortageRetriesInReservedMemoryWithAWarning) {
  ASSERT_EQ(control().vornsim_set_pool_capacity(0, VSA_POOL_DRM, 4096), VSA_SUCCESS);
  const Buffer buffer = NewBuffer(8192, "");
  EXPECT_EQ(Describe(buffer).pool, VSA_POOL_RESERVED);
  EXPECT_EQ(UntaggedMessages(*capture_),
            std::vector<std::string>{
                "drm memory is not enough, alloc memory from reserved memory with size: 8192"});
}

// The retry works in the other direction too, but silently. Only the move from DRM to reserved
// memory is announced.
TEST_F(Ra5DeviceTest, ReservedShortageRetriesInDrmMemoryWithoutMessage) {
  ASSERT_EQ(control().vornsim_set_pool_capacity(0, VSA_POOL_RESERVED, 4096), VSA_SUCCESS);
  const Buffer buffer = NewBuffer(8192, "reserved");
  EXPECT_EQ(Describe(buffer).pool, VSA_POOL_DRM);
  EXPECT_EQ(UntaggedMessages(*capture_), std::vector<std::string>{});
}

TEST_F(Ra5DeviceTest, BothPoolsShortFailsOnceRetriedAndLeavesTheOutputAlone) {
  ASSERT_EQ(control().vornsim_set_pool_capacity(0, VSA_POOL_RESERVED, 4096), VSA_SUCCESS);
  ASSERT_EQ(control().vornsim_set_pool_capacity(0, VSA_POOL_DRM, 4096), VSA_SUCCESS);
  int marker = 0;
  // The container starts out non-null and points at a local marker, so the test can tell an output
  // left alone from one that was reset or replaced by the failed call.
  auto container = std::make_unique<BufferContainer>(&marker, nullptr);
  control().vornsim_clear_call_log();
  EXPECT_EQ(device_->CreateBuffer(container, 8192, 0, "reserved"), ERR_KERNEL);
  EXPECT_EQ(container->Data(), &marker);
  // One allocation per pool and then an end to it. Only the outcome of the second is logged, so
  // two failed driver calls give a single check line.
  EXPECT_EQ(control().vornsim_count_calls("vsa_mem_alloc"), 2u);
  EXPECT_EQ(UntaggedMessages(*capture_),
            std::vector<std::string>{DriverCheck("ret", VSA_ERROR_OUT_OF_MEMORY)});
}

// ---- addresses and copies

TEST_F(Ra5DeviceTest, PhysicalAddressClearsTheTopByteWhileCopiesKeepIt) {
  Buffer buffer = NewBuffer(64);
  const uint64_t data = Address(buffer);
  // With a top byte of zero the masked and unmasked addresses would be equal, and the checks below
  // would pass even if nothing were masked.
  ASSERT_NE(data >> 56, 0u) << "the simulator's addresses carry a top byte";
  EXPECT_EQ(device_->GetPhysicalAddr(buffer, 0), data & kTopByteMask);
  EXPECT_EQ(device_->GetPhysicalAddr(buffer, 24), (data & kTopByteMask) + 24);

  const uint32_t value = 0x12345678;
  control().vornsim_clear_call_log();
  ASSERT_EQ(device_->HostToDevice(&value, buffer, 8, sizeof(value), nullptr, true), OK);
  vornsim_call_record_t call{};
  ASSERT_EQ(control().vornsim_get_call(0, &call), VSA_SUCCESS);
  EXPECT_STREQ(call.function, "vsa_mem_write");
  // Argument 0 is the stream and argument 1 the device address. The log was cleared just before
  // the copy, so record 0 is this write. The driver must get the full address with its top byte,
  // as only GetPhysicalAddr() strips it.
  EXPECT_EQ(call.args[1], data + 8);
}

TEST_F(Ra5DeviceTest, CopiesRoundTripBetweenHostAndDevices) {
  Buffer a = NewBuffer(16);
  Buffer b = NewBuffer(16, "reserved", 1);
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(device_->HostToDevice(bytes.data(), a, 0, 0, nullptr, true), OK);
  EXPECT_EQ(DeviceBytes(a), bytes);

  std::vector<uint8_t> whole(16);
  ASSERT_EQ(device_->DeviceToHost(a, whole.data(), 0, 0, nullptr, true), OK);
  EXPECT_EQ(whole, bytes) << "size 0 reads the whole buffer";
  std::vector<uint8_t> part(4);
  ASSERT_EQ(device_->DeviceToHost(a, part.data(), 12, 4, nullptr, true), OK);
  EXPECT_EQ(part, (std::vector<uint8_t>{13, 14, 15, 16}));

  // Takes 6 bytes from offset 4 of the first buffer, the values 5 to 10, and puts them at offset
  // 10 of the second. 10 + 6 = 16 reaches exactly the end, which is still allowed. The ten zeros
  // expected in front rely on new simulator memory being zeroed.
  ASSERT_EQ(device_->DeviceToDevice(a, b, 4, 10, 6, nullptr, true), OK);
  EXPECT_EQ(DeviceBytes(b),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7, 8, 9, 10}));
}

TEST_F(Ra5DeviceTest, AsynchronousCopiesRunOnTheStream) {
  void* stream = nullptr;
  ASSERT_EQ(device_->CreateStream(&stream, 0), OK);
  Buffer a = NewBuffer(8);
  Buffer b = NewBuffer(8);
  const uint64_t value = 0x0102030405060708ULL;
  uint64_t back = 0;
  // Cleared after the stream and the buffers exist, so that records 0 to 2 are exactly the three
  // copies that follow.
  control().vornsim_clear_call_log();
  // The value travels from host to a, from a to b, and back to the host. It arrives intact only if
  // the stream runs the copies in the order they were issued. Both host variables must outlive the
  // synchronization, and back is not read before it.
  ASSERT_EQ(device_->HostToDevice(&value, a, 0, 8, stream, false), OK);
  ASSERT_EQ(device_->DeviceToDevice(a, b, 0, 0, 8, stream, false), OK);
  ASSERT_EQ(device_->DeviceToHost(b, &back, 0, 8, stream, false), OK);
  ASSERT_EQ(device_->SynchronizeStream(stream), OK);
  EXPECT_EQ(back, value);
  for (uint64_t i = 0; i < 3; ++i) {
    vornsim_call_record_t call{};
    ASSERT_EQ(control().vornsim_get_call(i, &call), VSA_SUCCESS);
    // The mode sits at a different place in the signatures: reads and writes take stream, address,
    // mode, size, host, which makes it argument 2, while a copy takes stream, source, destination,
    // size, mode, which makes it argument 4.
    const uint32_t mode_arg = std::string(call.function) == "vsa_mem_copy" ? 4 : 2;
    EXPECT_EQ(call.args[0], reinterpret_cast<uint64_t>(stream)) << call.function;
    EXPECT_EQ(call.args[mode_arg], uint64_t{VSA_ASYNC}) << call.function;
  }
  EXPECT_EQ(device_->DestroyStream(stream), OK);
}

TEST_F(Ra5DeviceTest, CopiesLogTheirAddressesInHexadecimal) {
  Buffer a = NewBuffer(32);
  Buffer b = NewBuffer(32);
  uint8_t host[16] = {};
  capture_->Clear();
  ASSERT_EQ(device_->HostToDevice(host, a, 16, 16, nullptr, true), OK);
  ASSERT_EQ(device_->DeviceToHost(a, host, 16, 16, nullptr, true), OK);
  ASSERT_EQ(device_->DeviceToDevice(a, b, 16, 0, 16, nullptr, true), OK);
  auto hex = [](uint64_t v) { return (std::ostringstream() << "0x" << std::hex << v).str(); };
  const std::string host_text = hex(reinterpret_cast<uint64_t>(host));
  // The host copies log the device address with the offset of 16 already added, while the line
  // between two devices gives the base address of both buffers. Sizes are hexadecimal as well, so
  // 16 bytes appear as 0x10.
  const std::vector<std::string> expected = {
      "[Copy] from host: " + host_text + " to dev: " + hex(Address(a) + 16) + ", copy_size: 0x10",
      "[Copy] from dev: " + hex(Address(a) + 16) + " to host: " + host_text + ", copy_size: 0x10",
      "[Copy] from dev: " + hex(Address(a)) + " to dev: " + hex(Address(b)) + ", copy_size: 0x10"};
  std::vector<std::string> copies;
  for (const std::string& message : capture_->Messages()) {
    if (message.rfind("[Copy] ", 0) == 0) copies.push_back(message);
  }
  EXPECT_EQ(copies, expected);
}

// Selects which copy method a parameterized test calls. Both the bounds suite and the driver
// failure suite switch on it.
enum class Copy { kRead, kWrite, kDeviceToDevice };

// One copy that must be refused. The values are chosen for the buffer sizes in the test, 64 bytes
// for the first buffer and 32 for the second.
struct BoundsCase {
  const char* name;
  Copy copy;
  uint64_t offset;      // source offset for device-to-device copies
  uint64_t dst_offset;  // device-to-device only
  int64_t size;
  // The text of the condition that must fail. It tells apart which of the device's successive
  // checks turned the copy down, not just that one did.
  const char* check;
};

void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }

class Ra5CopyBoundsTest : public Ra5DeviceTest, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(Ra5CopyBoundsTest, RangesOutsideTheBufferAreRefusedBeforeTheDriver) {
  const BoundsCase& c = GetParam();
  Buffer a = NewBuffer(64);
  Buffer b = NewBuffer(32);
  // Larger than the largest positive size among the cases, 65, so a copy of that size let through
  // by mistake would still stay inside the host memory.
  std::vector<uint8_t> host(128);
  control().vornsim_clear_call_log();
  capture_->Clear();
  Status status = OK;
  switch (c.copy) {
    case Copy::kRead:
      status = device_->DeviceToHost(a, host.data(), c.offset, c.size, nullptr, true);
      break;
    case Copy::kWrite:
      status = device_->HostToDevice(host.data(), a, c.offset, c.size, nullptr, true);
      break;
    case Copy::kDeviceToDevice:
      status = device_->DeviceToDevice(a, b, c.offset, c.dst_offset, c.size, nullptr, true);
      break;
  }
  EXPECT_EQ(status, OUT_OF_RANGE);
  // The status alone would not show whether the driver had been called first, so the copy calls
  // are counted too.
  EXPECT_EQ(CopyCalls(), 0u);
  EXPECT_EQ(UntaggedMessages(*capture_),
            std::vector<std::string>{"'" + std::string(c.check) + "' FAILED! [Status: 0]"});
}

// This is 2^64 - 8. Adding a size of 16 wraps around to 8, which looks as if it fitted into a
// buffer of 64 bytes, so a plain comparison of the sum would accept the copy.
constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max() - 7;

// Worked sums: 1 + 64 = 65 and 60 + 8 = 68 exceed 64. Size 0 at offset 8 stands for all 64 bytes
// and would end at 72. Between devices, 40 + 32 = 72 exceeds the source, whereas 0 + 32 fits the
// source and 1 + 32 = 33 exceeds the destination of 32. A size of -1 is refused by the first check
// of its method, which for device copies is the one on the source.
INSTANTIATE_TEST_SUITE_P(
    Ranges, Ra5CopyBoundsTest,
    ::testing::Values(
        BoundsCase{"ReadLargerThanBuffer", Copy::kRead, 0, 0, 65, "copy_size <= buffer_size"},
        BoundsCase{"WriteLargerThanBuffer", Copy::kWrite, 0, 0, 65, "copy_size <= buffer_size"},
        BoundsCase{"NegativeSize", Copy::kRead, 0, 0, -1, "copy_size <= buffer_size"},
        BoundsCase{"ReadPastTheEnd", Copy::kRead, 1, 0, 64, "offset + copy_size <= buffer_size"},
        BoundsCase{"WritePastTheEnd", Copy::kWrite, 60, 0, 8, "offset + copy_size <= buffer_size"},
        BoundsCase{"WholeBufferAtAnOffset", Copy::kWrite, 8, 0, 0,
                   "offset + copy_size <= buffer_size"},
        BoundsCase{"OffsetWrapsAround", Copy::kRead, kHuge, 0, 16,
                   "offset + copy_size <= buffer_size"},
        BoundsCase{"SourcePastTheEnd", Copy::kDeviceToDevice, 40, 0, 32,
                   "src_off + size <= src.Size()"},
        BoundsCase{"DestinationPastTheEnd", Copy::kDeviceToDevice, 0, 1, 32,
                   "dst_off + size <= dst.Size()"},
        BoundsCase{"DestinationOffsetWrapsAround", Copy::kDeviceToDevice, 0, kHuge, 16,
                   "dst_off + size <= dst.Size()"},
        BoundsCase{"DeviceCopyNegativeSize", Copy::kDeviceToDevice, 0, 0, -1,
                   "src_off + size <= src.Size()"}),
    [](const ::testing::TestParamInfo<BoundsCase>& info) { return info.param.name; });

// Pairs the driver function made to fail with the expression text that the check line must quote.
struct DriverFailureCase {
  const char* name;
  Copy copy;
  const char* function;
  const char* call;
};

void PrintTo(const DriverFailureCase& c, std::ostream* os) { *os << c.name; }

class Ra5CopyFailureTest : public Ra5DeviceTest,
                           public ::testing::WithParamInterface<DriverFailureCase> {};

TEST_P(Ra5CopyFailureTest, AFailedDriverCopyIsAKernelError) {
  const DriverFailureCase& c = GetParam();
  Buffer a = NewBuffer(16);
  Buffer b = NewBuffer(16);
  uint8_t host[16] = {};
  // Makes the first call of the chosen function fail with a code of its own. That code must show
  // up in the check line, while the caller gets the general ERR_KERNEL for all three copies.
  ASSERT_EQ(control().vornsim_fail_call(c.function, 1, VSA_ERROR_INVALID_ADDRESS), VSA_SUCCESS);
  capture_->Clear();
  Status status = OK;
  switch (c.copy) {
    case Copy::kRead: status = device_->DeviceToHost(a, host, 0, 16, nullptr, true); break;
    case Copy::kWrite: status = device_->HostToDevice(host, a, 0, 16, nullptr, true); break;
    case Copy::kDeviceToDevice:
      status = device_->DeviceToDevice(a, b, 0, 0, 16, nullptr, true);
      break;
  }
  EXPECT_EQ(status, ERR_KERNEL);
  EXPECT_EQ(UntaggedMessages(*capture_),
            std::vector<std::string>{DriverCheck(c.call, VSA_ERROR_INVALID_ADDRESS)});
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Ra5CopyFailureTest,
    ::testing::Values(DriverFailureCase{"Read", Copy::kRead, "vsa_mem_read", kReadCall},
                      DriverFailureCase{"Write", Copy::kWrite, "vsa_mem_write", kWriteCall},
                      DriverFailureCase{"DeviceToDevice", Copy::kDeviceToDevice, "vsa_mem_copy",
                                        kCopyCall}),
    [](const ::testing::TestParamInfo<DriverFailureCase>& info) { return info.param.name; });

class Ra5PartialDriverTest : public Ra5DeviceTest {
  void Configure() override { library_dir_ = DefaultSimPaths().partial_dir; }
};

TEST_F(Ra5PartialDriverTest, AMissingDriverFunctionFailsLikeADriverError) {
  // Guards the premise of the test: only the copy between device addresses is missing, so
  // allocation and the write below must still work with this library.
  ASSERT_EQ(DefaultSimPaths().partial_omitted, std::vector<std::string>{"vsa_mem_copy"});
  Buffer a = NewBuffer(16);
  Buffer b = NewBuffer(16);
  uint8_t host[16] = {};
  EXPECT_EQ(device_->HostToDevice(host, a, 0, 16, nullptr, true), OK);
  // Drops the lines logged while the library was loaded, so that only those of the failing copy
  // are compared.
  capture_->Clear();
  EXPECT_EQ(device_->DeviceToDevice(a, b, 0, 0, 16, nullptr, true), ERR_KERNEL);
  // The "/./" comes from the search, which joins directory, subdirectory and file name, here with
  // the subdirectory ".".
  const std::string path = DefaultSimPaths().partial_dir + "/./" + DefaultSimPaths().library_file;
  EXPECT_EQ(UntaggedMessages(*capture_),
            (std::vector<std::string>{"Load vsa_mem_copy from " + path + " failed",
                                      DriverCheck(kCopyCall, -1)}));
}

// ---- streams

TEST_F(Ra5DeviceTest, StreamsAreMadeYieldedAndDestroyedThroughTheDriver) {
  void* stream = nullptr;
  ASSERT_EQ(device_->CreateStream(&stream, 1), OK);
  ASSERT_NE(stream, nullptr);
  vornsim_stream_info_t info{};
  ASSERT_EQ(control().vornsim_get_stream_info(stream, &info), VSA_SUCCESS);
  EXPECT_EQ(info.device, 1);
  EXPECT_EQ(device_->YieldStream(stream), OK);
  ASSERT_EQ(control().vornsim_get_stream_info(stream, &info), VSA_SUCCESS);
  EXPECT_EQ(info.yields, 1u);
  EXPECT_EQ(device_->SynchronizeStream(stream), OK);
  EXPECT_EQ(device_->DestroyStream(stream), OK);
  vornsim_counts_t counts{};
  ASSERT_EQ(control().vornsim_get_counts(&counts), VSA_SUCCESS);
  EXPECT_EQ(counts.live_streams, 0u);
  EXPECT_EQ(UntaggedMessages(*capture_), std::vector<std::string>{});
}

TEST_F(Ra5DeviceTest, FailedStreamCallsAreKernelErrors) {
  // The code 0 asks for the default failure, which is why the check line below carries
  // VSA_ERROR_INJECTED.
  ASSERT_EQ(control().vornsim_fail_call("vsa_stream_create", 1, 0), VSA_SUCCESS);
  void* stream = nullptr;
  EXPECT_EQ(device_->CreateStream(&stream, 0), ERR_KERNEL);
  // A value the driver did not hand out as a stream. It is passed on as it is, and the refusal
  // comes from the driver as an invalid handle.
  void* unknown = reinterpret_cast<void*>(uintptr_t{0x1234});
  EXPECT_EQ(device_->YieldStream(unknown), ERR_KERNEL);
  EXPECT_EQ(device_->DestroyStream(unknown), ERR_KERNEL);
  // The destroy line quotes "api->" where the others quote "Ra5VsaApi::Global()->", because each
  // line repeats the expression as the device spells it.
  EXPECT_EQ(
      UntaggedMessages(*capture_),
      (std::vector<std::string>{
          DriverCheck("Ra5VsaApi::Global()->_vsa_stream_create(GetHandle(device_id), stream)",
                      VSA_ERROR_INJECTED),
          DriverCheck("Ra5VsaApi::Global()->_vsa_stream_yield(stream)", VSA_ERROR_INVALID_HANDLE),
          DriverCheck("api->_vsa_stream_destroy(stream)", VSA_ERROR_INVALID_HANDLE)}));
}

}  // namespace
}  // namespace vorn::testing
