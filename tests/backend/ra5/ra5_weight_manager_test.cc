// The first family's weight manager on the simulator: blocks in reserved
// memory under physical addresses, copies into the block that holds the
// address, and the bounds the device's copy puts on them.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backend/ra5/vorn_ra5_weight_manager.h"
#include "ra5_backend_env.h"

namespace vorn::testing {
namespace {

// The tests allocate blocks through a weight manager, copy host bytes to addresses in and around
// them, and read the result back from the simulated device. They also consult the simulator's own
// records of allocations and memory writes, so a copy that reports success without writing is told
// apart from a real one. Ra5BackendTest prepares the device and the log capture; SetUp then
// creates the manager on top of it. Addresses stay valid until the manager is destroyed, whatever
// FreeMem is told.
constexpr uint64_t kTopByteMask = 0x00FFFFFFFFFFFFFFULL;
const char* const kCopyCheck =
    "'DevApi()->HostToDevice(host, buf.second, offset, size, nullptr, true) == vorn::Status::OK' "
    "FAILED! [Status: 0]";

class Ra5WeightManagerTest : public Ra5BackendTest {
 protected:
  void SetUp() override {
    Ra5BackendTest::SetUp();
    manager_ = MakeWeightManager();
    ASSERT_NE(manager_, nullptr);
  }

  uint64_t Alloc(uint64_t size) {
    uint64_t address = 0;
    // A failure is recorded without stopping the test, and the caller then gets address 0.
    EXPECT_TRUE(manager_->AllocMem(&address, size));
    return address;
  }

  vornsim_allocation_t Describe(uint64_t address) const {
    vornsim_allocation_t allocation{};
    EXPECT_EQ(control().vornsim_describe_address(address, &allocation), VSA_SUCCESS);
    return allocation;
  }

  uint64_t Writes() const { return control().vornsim_count_calls("vsa_mem_write"); }

  std::shared_ptr<binary::WeightManagerBase> manager_;
};

TEST_F(Ra5WeightManagerTest, BlocksAreReservedMemoryHandedOutUnderPhysicalAddresses) {
  const uint64_t address = Alloc(1000);
  const vornsim_allocation_t allocation = Describe(address);
  EXPECT_EQ(allocation.pool, VSA_POOL_RESERVED);
  EXPECT_EQ(allocation.size, 1000u);
  EXPECT_EQ(address, allocation.base & kTopByteMask);
  EXPECT_NE(address, allocation.base) << "the driver's pointer carries a top byte";
  // FreeMem reports success although the block stays live, so reusing its address afterwards is
  // not an error for the simulator.
  EXPECT_TRUE(manager_->FreeMem(address, 1000));
  EXPECT_EQ(Describe(address).live, 1u) << "memory goes back with the manager only";

  // Drops the manager while the simulator is still there to be asked; the description remains
  // available and says the block is no longer live.
  manager_.reset();
  EXPECT_EQ(Describe(address).live, 0u);
}

TEST_F(Ra5WeightManagerTest, ACopyLandsInTheBlockThatHoldsItsAddress) {
  const uint64_t first = Alloc(256);
  const uint64_t second = Alloc(512);
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(manager_->CopyToDev(bytes.data(), second + 100, bytes.size()));
  EXPECT_EQ(DeviceBytes(second + 100, bytes.size()), bytes);
  // Relies on new blocks reading as zero, so any stray byte in front of the copy or in the other
  // block would show.
  EXPECT_EQ(DeviceBytes(second, 100), std::vector<uint8_t>(100, 0));
  EXPECT_EQ(DeviceBytes(first, 256), std::vector<uint8_t>(256, 0));
  // 504 + 8 is 512, exactly the block size: the end of the block is still allowed.
  EXPECT_TRUE(manager_->CopyToDev(bytes.data(), second + 504, bytes.size())) << "the last bytes";
  EXPECT_EQ(DeviceBytes(second + 504, bytes.size()), bytes);
}

struct CopyCase {
  const char* name;
  int64_t offset;  // from the block's start; the block holds 64 bytes
  uint64_t size;
  // Kept apart from `written`, because a copy that finds no block, or has no bytes, returns true
  // and writes nothing.
  bool result;
  bool written;
  std::vector<std::string> lines;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class Ra5WeightCopyTest : public Ra5WeightManagerTest,
                          public ::testing::WithParamInterface<CopyCase> {};

TEST_P(Ra5WeightCopyTest, StaysInsideItsBlockOrWritesNothing) {
  const CopyCase& c = GetParam();
  const uint64_t block = Alloc(64);
  const std::vector<uint8_t> host(128, 0xEE);
  capture_->Clear();
  const uint64_t writes = Writes();
  // A negative offset is converted to unsigned and wraps, so -8 gives the address eight bytes
  // below the block. The host buffer covers the largest size that could be read, 128 bytes; the
  // huge size has to be refused before any byte is touched.
  EXPECT_EQ(manager_->CopyToDev(host.data(), block + c.offset, c.size), c.result);
  EXPECT_EQ(Writes() - writes, c.written ? 1u : 0u);
  EXPECT_EQ(UntaggedMessages(*capture_), c.lines);
  EXPECT_EQ(DeviceBytes(block, 64) == std::vector<uint8_t>(64, 0), !c.written);
}

const char* const kBoundsCheck = "'offset + copy_size <= buffer_size' FAILED! [Status: 0]";
const char* const kSizeCheck = "'copy_size <= buffer_size' FAILED! [Status: 0]";

// The size is checked alone before the sum. In SizeWrapsAround, 8 plus 2^64 - 5 wraps to 3, which
// the sum check would accept, so the size check has to come first. PastTheEnd passes the size
// check with 8 and fails the sum with 68 against 64.
INSTANTIATE_TEST_SUITE_P(
    Copies, Ra5WeightCopyTest,
    ::testing::Values(CopyCase{"WholeBlock", 0, 64, true, true, {}},
                      CopyCase{"PastTheEnd", 60, 8, false, false, {kBoundsCheck, kCopyCheck}},
                      CopyCase{
                          "LargerThanTheBlock", 0, 128, false, false, {kSizeCheck, kCopyCheck}},
                      CopyCase{"SizeWrapsAround",
                               8,
                               std::numeric_limits<uint64_t>::max() - 4,
                               false,
                               false,
                               {kSizeCheck, kCopyCheck}},
                      CopyCase{"NothingToCopy", 16, 0, true, false, {}},
                      CopyCase{"AddressInNoBlock", 64, 8, true, false, {}},
                      CopyCase{"AddressBelowEveryBlock", -8, 8, true, false, {}}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

TEST_F(Ra5WeightManagerTest, AFailedAllocationIsReportedAndRecordsNothing) {
  // Two calls must fail, because a failed reserved allocation is tried again in drm memory.
  ASSERT_EQ(control().vornsim_fail_call("vsa_mem_alloc", 1, 0), VSA_SUCCESS);
  ASSERT_EQ(control().vornsim_fail_call("vsa_mem_alloc", 2, 0), VSA_SUCCESS);
  capture_->Clear();
  // A recognisable start value shows that the output stays untouched on failure.
  uint64_t address = 7;
  EXPECT_FALSE(manager_->AllocMem(&address, 64));
  EXPECT_EQ(address, 7u);
  EXPECT_EQ(CountMessage(*capture_,
                         "'DeviceBase::CreateBuffer(DevApi(), buffer, size, device_id(), "
                         "\"reserved\") == vorn::Status::OK' FAILED! [Status: 0]"),
            1u);
  EXPECT_TRUE(manager_->GetMemBlocks().empty());
}

class Ra5ReservedShortTest : public Ra5WeightManagerTest {
  // 4096 bytes cannot hold the 65536 the test asks for, which forces the move to drm memory.
  void Configure() override { settings_.reserved_bytes = 4096; }
};

TEST_F(Ra5ReservedShortTest, BlocksComeFromDrmMemoryWhenReservedMemoryIsShort) {
  capture_->Clear();
  const uint64_t address = Alloc(64 * 1024);
  EXPECT_EQ(Describe(address).pool, VSA_POOL_DRM);
  const std::vector<uint8_t> bytes(32, 9);
  // A block from the fallback pool must be found by address just as a reserved one is.
  EXPECT_TRUE(manager_->CopyToDev(bytes.data(), address + 64, bytes.size()));
  EXPECT_EQ(DeviceBytes(address + 64, bytes.size()), bytes);
  EXPECT_EQ(UntaggedMessages(*capture_), std::vector<std::string>{})
      << "a reserved allocation moves to drm memory without a warning";
}

}  // namespace
}  // namespace vorn::testing
