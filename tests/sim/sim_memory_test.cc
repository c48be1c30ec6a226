// Device memory: pools, synthetic addresses and the checks on every access.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "sim_test.h"

namespace vorn::test {
namespace {

// Exercises device memory by allocating, copying and freeing through vsa(), then checking the
// bookkeeping through control(). The fixtures add helpers that return raw status codes, so refused
// calls can be tested as easily as successful ones. Device addresses are handled as plain
// integers, because the host cannot dereference them. The mask keeps the low 56 bits of an address
// and clears its top byte, giving the form that control calls accept and host calls refuse.
constexpr uint64_t kKernelViewMask = 0x00FFFFFFFFFFFFFFull;

class SimMemoryTest : public SimTest {
 protected:
  // Works for live and freed allocations, since both can still be described. An address outside
  // every allocation records a test failure, so tests expecting that error call the control
  // function directly.
  vornsim_allocation_t Describe(uint64_t address) {
    vornsim_allocation_t allocation{};
    EXPECT_EQ(control().vornsim_describe_address(address, &allocation), VSA_SUCCESS);
    return allocation;
  }
  uint64_t Used(int device, int pool) {
    uint64_t used = 0, capacity = 0;
    EXPECT_EQ(control().vornsim_get_pool_usage(device, pool, &used, &capacity), VSA_SUCCESS);
    return used;
  }
  // Returns the status instead of asserting, so callers can expect a refusal. The address is
  // written on failure too: it becomes 0 if the call left the null pointer untouched. A null
  // device selects device_.
  vsa_error_t TryAlloc(int pool, uint64_t size, uint64_t* address, vsa_device_t device = nullptr) {
    void* pointer = nullptr;
    const vsa_error_t result =
        vsa().vsa_mem_alloc(device != nullptr ? device : device_, pool, size, &pointer);
    *address = reinterpret_cast<uintptr_t>(pointer);
    return result;
  }
  // Synchronous, so the host buffer can be checked as soon as this returns; the status is passed
  // on for tests of bad ranges.
  vsa_error_t Read(uint64_t address, uint64_t size, void* host) {
    return vsa().vsa_mem_read(stream_, address, VSA_SYNC, size, host);
  }
};

class SimSmallPoolTest : public SimMemoryTest {
 protected:
  // The pools are small enough for a single allocation to fill each, and their sizes differ so
  // that a mix-up between them would show.
  void Configure() override {
    SimSettings settings;
    settings.reserved_bytes = 4096;
    settings.drm_bytes = 8192;
    ApplySimSettings(settings);
  }
};

TEST_F(SimSmallPoolTest, PoolsRunOutSeparately) {
  uint64_t reserved = 0, drm = 0, extra = 0;
  ASSERT_EQ(TryAlloc(VSA_POOL_RESERVED, 4096, &reserved), VSA_SUCCESS);
  // All 4096 bytes are taken, so even one more byte must fail. The DRM allocation below still
  // succeeds, which shows that a full pool does not spill into or block the other.
  EXPECT_EQ(TryAlloc(VSA_POOL_RESERVED, 1, &extra), VSA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(extra, 0u) << "the output stays untouched";
  EXPECT_EQ(TryAlloc(VSA_POOL_DRM, 8192, &drm), VSA_SUCCESS);
  EXPECT_EQ(TryAlloc(VSA_POOL_DRM, 1, &extra), VSA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(Used(0, VSA_POOL_RESERVED), 4096u);
  EXPECT_EQ(Used(0, VSA_POOL_DRM), 8192u);

  // Other devices have pools of their own.
  vsa_device_t other = nullptr;
  ASSERT_EQ(vsa().vsa_device_create(1, &other), VSA_SUCCESS);
  // The same pool on device 0 is full at this point, so success here proves that usage is tracked
  // per device.
  EXPECT_EQ(TryAlloc(VSA_POOL_RESERVED, 4096, &extra, other), VSA_SUCCESS);
  EXPECT_EQ(Describe(extra).device, 1);

  // Freeing gives the capacity back.
  Free(reserved);
  EXPECT_EQ(Used(0, VSA_POOL_RESERVED), 0u);
  EXPECT_EQ(TryAlloc(VSA_POOL_RESERVED, 4000, &extra), VSA_SUCCESS);
}

TEST_F(SimSmallPoolTest, CapacityCanChangeAtRunTime) {
  uint64_t address = 0;
  ASSERT_EQ(control().vornsim_set_pool_capacity(0, VSA_POOL_RESERVED, 0), VSA_SUCCESS);
  EXPECT_EQ(TryAlloc(VSA_POOL_RESERVED, 1, &address), VSA_ERROR_OUT_OF_MEMORY);
  ASSERT_EQ(control().vornsim_set_pool_capacity(VORNSIM_ALL_DEVICES, VSA_POOL_RESERVED, 1 << 20),
            VSA_SUCCESS);
  EXPECT_EQ(TryAlloc(VSA_POOL_RESERVED, 1 << 20, &address), VSA_SUCCESS);
  uint64_t used = 0, capacity = 0;
  // Device 3 was never addressed by itself, so its new capacity must come from the
  // VORNSIM_ALL_DEVICES call.
  ASSERT_EQ(control().vornsim_get_pool_usage(3, VSA_POOL_RESERVED, &used, &capacity), VSA_SUCCESS);
  EXPECT_EQ(capacity, 1u << 20);
  // Lowering the capacity below what is used keeps the allocation, refuses more.
  ASSERT_EQ(control().vornsim_set_pool_capacity(0, VSA_POOL_RESERVED, 16), VSA_SUCCESS);
  // Usage is 1 << 20 against a capacity of 16, so computing the free space as an unsigned
  // difference would wrap to a huge value and wrongly admit this byte. The variable used only
  // serves as a spare output.
  EXPECT_EQ(TryAlloc(VSA_POOL_RESERVED, 1, &used), VSA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(Describe(address).live, 1u);

  // Pool 2 does not exist, and device indices must stay below VORNSIM_MAX_DEVICES.
  EXPECT_EQ(control().vornsim_set_pool_capacity(0, 2, 16), VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(control().vornsim_set_pool_capacity(VORNSIM_MAX_DEVICES, 0, 16),
            VSA_ERROR_INVALID_VALUE);
}

TEST_F(SimMemoryTest, AddressesCarryATopByteAndNameTheirAllocation) {
  const uint64_t drm = Alloc(100, VSA_POOL_DRM);
  const uint64_t reserved = Alloc(100, VSA_POOL_RESERVED);
  for (uint64_t address : {drm, reserved}) {
    // A nonzero top byte guarantees that the full pointer and its masked form differ, which the
    // tests of wrong pointers depend on.
    EXPECT_NE(address >> 56, 0u);
    EXPECT_EQ(address % 256, 0u) << "allocations are aligned";
  }
  // Offset 99 is the last of the 100 bytes; an interior address must resolve to the base of its
  // allocation.
  const vornsim_allocation_t first = Describe(drm + 99);
  EXPECT_EQ(first.device, 0);
  EXPECT_EQ(first.pool, VSA_POOL_DRM);
  EXPECT_EQ(first.base, drm);
  // The size is the one requested, not rounded up to the 256-byte alignment.
  EXPECT_EQ(first.size, 100u);
  EXPECT_EQ(first.live, 1u);
  EXPECT_EQ(Describe(reserved & kKernelViewMask).pool, VSA_POOL_RESERVED);
  vornsim_allocation_t none{};
  EXPECT_EQ(control().vornsim_describe_address(drm + 100, &none), VSA_ERROR_INVALID_ADDRESS)
      << "the byte past the end belongs to nothing";
}

TEST_F(SimMemoryTest, NewMemoryReadsAsZero) {
  const uint64_t address = Alloc(4096);
  EXPECT_EQ(Download<uint8_t>(address, 4096), std::vector<uint8_t>(4096, 0));
}

TEST_F(SimMemoryTest, DevicesHaveSeparateMemory) {
  vsa_device_t other = nullptr;
  ASSERT_EQ(vsa().vsa_device_create(1, &other), VSA_SUCCESS);
  const uint64_t mine = Upload(std::vector<uint32_t>{1, 2, 3, 4});
  const uint64_t theirs = Alloc(16, VSA_POOL_DRM, other);
  EXPECT_NE(mine >> 48, theirs >> 48);
  // The upload to the first device must not show up here; the zeros also give the copy below
  // something to change.
  EXPECT_EQ(Download<uint32_t>(theirs, 4), std::vector<uint32_t>(4, 0));
  // A copy between devices moves the bytes.
  ASSERT_EQ(vsa().vsa_mem_copy(stream_, mine, theirs, 16, VSA_SYNC), VSA_SUCCESS);
  // vsa_mem_copy takes the source before the destination, so the values travel from mine to
  // theirs.
  EXPECT_EQ(Download<uint32_t>(theirs, 4), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(SimMemoryTest, AccessesStayInsideOneAllocation) {
  const uint64_t address = Alloc(64);
  Alloc(64);  // a neighbour that an overrun must not reach
  std::vector<uint8_t> host(128);
  // One expected result serves the read, the write and the copy; the offset is added to the base
  // in unsigned 64-bit arithmetic.
  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t size;
    vsa_error_t result;
  };
  // A range is valid when its end does not pass byte 64: 60 + 4 = 64 fits, 61 + 4 = 65 does not,
  // and an empty range may sit at 64. An offset of -1 wraps to the byte before the base. In the
  // wrapping case 8 + (UINT64_MAX - 4) comes out as 3, so a check that just adds offset and size
  // would accept it.
  const Case cases[] = {
      {"whole", 0, 64, VSA_SUCCESS},
      {"tail", 60, 4, VSA_SUCCESS},
      {"empty at the end", 64, 0, VSA_SUCCESS},
      {"one past the end", 61, 4, VSA_ERROR_INVALID_ADDRESS},
      {"starting at the end", 64, 1, VSA_ERROR_INVALID_ADDRESS},
      {"before the start", static_cast<uint64_t>(-1), 1, VSA_ERROR_INVALID_ADDRESS},
      {"size wrapping around", 8, UINT64_MAX - 4, VSA_ERROR_INVALID_ADDRESS},
      {"far away", 1ull << 40, 1, VSA_ERROR_INVALID_ADDRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(address + c.offset, c.size, host.data()), c.result);
    EXPECT_EQ(vsa().vsa_mem_write(stream_, address + c.offset, VSA_SYNC, c.size, host.data()),
              c.result);
    // The tested range is the source, while the destination starts at the base of the same
    // allocation.
    EXPECT_EQ(vsa().vsa_mem_copy(stream_, address + c.offset, address, c.size, VSA_SYNC), c.result);
  }
}

TEST_F(SimMemoryTest, FreedMemoryIsGoneForGood) {
  const uint64_t address = Upload(std::vector<uint8_t>(32, 7));
  Free(address);
  uint8_t byte = 0;
  EXPECT_EQ(Read(address, 1, &byte), VSA_ERROR_INVALID_ADDRESS);
  EXPECT_EQ(vsa().vsa_mem_write(stream_, address, VSA_SYNC, 1, &byte), VSA_ERROR_INVALID_ADDRESS);
  EXPECT_EQ(vsa().vsa_mem_free(reinterpret_cast<void*>(address)), VSA_ERROR_INVALID_ADDRESS)
      << "double free";
  // The record outlives the allocation: a freed address can still be described, with its old size
  // and live at 0.
  const vornsim_allocation_t old = Describe(address);
  EXPECT_EQ(old.live, 0u);
  EXPECT_EQ(old.size, 32u);
  // Addresses are never handed out again, so a stale pointer stays stale.
  for (int i = 0; i < 16; ++i) EXPECT_NE(Alloc(32), address);
  // Repeated after the new allocations, to show that none of them made the old address valid
  // again.
  EXPECT_EQ(Read(address, 1, &byte), VSA_ERROR_INVALID_ADDRESS);
}

TEST_F(SimMemoryTest, FreeNeedsTheExactPointer) {
  const uint64_t address = Alloc(64);
  // An interior pointer, a pointer without its top byte and null are all refused; unlike free() in
  // C, freeing null is an error here.
  for (uint64_t wrong : {address + 8, address & kKernelViewMask, uint64_t{0}}) {
    EXPECT_EQ(vsa().vsa_mem_free(reinterpret_cast<void*>(wrong)), VSA_ERROR_INVALID_ADDRESS);
  }
  // Succeeds only if the refused attempts left the allocation live.
  Free(address);
}

TEST_F(SimMemoryTest, HostCallsNeedTheFullPointerKernelsAndControlAcceptBoth) {
  const uint64_t address = Upload(std::vector<uint8_t>{1, 2, 3});
  uint8_t bytes[3] = {};
  EXPECT_EQ(Read(address & kKernelViewMask, 3, bytes), VSA_ERROR_INVALID_ADDRESS);
  // The top byte is compared rather than ignored: a different value is refused just like a cleared
  // one.
  EXPECT_EQ(Read((address & kKernelViewMask) | (0x12ull << 56), 3, bytes),
            VSA_ERROR_INVALID_ADDRESS);
  EXPECT_EQ(control().vornsim_read_memory(address & kKernelViewMask, bytes, 3), VSA_SUCCESS);
  EXPECT_EQ(bytes[2], 3);
}

TEST_F(SimMemoryTest, AllocationArgumentsAreChecked) {
  uint64_t address = 0;
  EXPECT_EQ(TryAlloc(VSA_POOL_DRM, 0, &address), VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(TryAlloc(2, 64, &address), VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(TryAlloc(-1, 64, &address), VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(vsa().vsa_mem_alloc(device_, VSA_POOL_DRM, 64, nullptr), VSA_ERROR_INVALID_VALUE);
  // An oversized request counts as lack of memory, not as a bad argument. Adding this size to any
  // nonzero usage would wrap around, so the capacity check has to withstand that.
  EXPECT_EQ(TryAlloc(VSA_POOL_DRM, UINT64_MAX, &address), VSA_ERROR_OUT_OF_MEMORY);
}

TEST_F(SimMemoryTest, CopiesMoveBytesAndMayOverlap) {
  std::vector<uint16_t> values(16);
  std::iota(values.begin(), values.end(), 0);
  const uint64_t address = Upload(values);
  // Sixteen bytes are eight elements, moved up by two: elements 0 to 7 land on 2 to 9, and element
  // 10 keeps its value. Source and destination share elements 2 to 7, so a plain forward copy
  // would reread what it had just written and leave 1 in element 9 instead of 7.
  ASSERT_EQ(vsa().vsa_mem_copy(stream_, address, address + 4, 16, VSA_SYNC), VSA_SUCCESS);
  const std::vector<uint16_t> moved = Download<uint16_t>(address, 16);
  EXPECT_EQ(moved[2], 0);
  EXPECT_EQ(moved[9], 7);
  EXPECT_EQ(moved[10], 10);
}

TEST_F(SimMemoryTest, CopiesWithoutStreamCompleteAtOnce) {
  const uint64_t address = Alloc(8);
  const uint64_t value = 0x1122334455667788ull;
  // Without a stream there is nothing to wait on, so even VSA_ASYNC must have finished on return;
  // the value is compared straight away.
  for (int mode : {VSA_SYNC, VSA_ASYNC}) {
    uint64_t read = 0;
    ASSERT_EQ(vsa().vsa_mem_write(nullptr, address, mode, 8, &value), VSA_SUCCESS);
    ASSERT_EQ(vsa().vsa_mem_read(nullptr, address, mode, 8, &read), VSA_SUCCESS);
    EXPECT_EQ(read, value);
  }
  EXPECT_EQ(vsa().vsa_mem_read(nullptr, address, 2, 8, nullptr), VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(vsa().vsa_mem_read(nullptr, address, VSA_SYNC, 8, nullptr), VSA_ERROR_INVALID_VALUE);
}

TEST_F(SimMemoryTest, LiveAllocationsAreCounted) {
  // The checks use differences from this snapshot, so allocations that already exist do not
  // matter.
  vornsim_counts_t before{};
  ASSERT_EQ(control().vornsim_get_counts(&before), VSA_SUCCESS);
  const uint64_t a = Alloc(10), b = Alloc(20);
  vornsim_counts_t during{};
  ASSERT_EQ(control().vornsim_get_counts(&during), VSA_SUCCESS);
  EXPECT_EQ(during.live_allocations, before.live_allocations + 2);
  // 10 + 20 bytes as requested, without alignment padding.
  EXPECT_EQ(during.live_bytes, before.live_bytes + 30);
  Free(a);
  Free(b);
  vornsim_counts_t after{};
  ASSERT_EQ(control().vornsim_get_counts(&after), VSA_SUCCESS);
  EXPECT_EQ(after.live_allocations, before.live_allocations);
  EXPECT_EQ(after.live_bytes, before.live_bytes);
}

using SimMemoryDeathTest = SimMemoryTest;

// GoogleTest runs suites whose names end in DeathTest before the others, hence the alias. Each
// EXPECT_DEATH statement runs in a child process, so the first fault does not stop the second
// check.
TEST_F(SimMemoryDeathTest, HostDereferenceOfADevicePointerFaults) {
  const uint64_t address = Alloc(64);
  // Without volatile the compiler could drop a read whose result is discarded, and nothing would
  // fault.
  volatile const uint8_t* full = reinterpret_cast<const uint8_t*>(address);
  volatile const uint8_t* kernel_view = reinterpret_cast<const uint8_t*>(address & kKernelViewMask);
  EXPECT_DEATH((void)*full, "");
  EXPECT_DEATH((void)*kernel_view, "");
}

}  // namespace
}  // namespace vorn::test
