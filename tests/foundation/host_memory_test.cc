/*
 * Checks host allocation and copying: the bytes new memory holds under VORN_HOST_MEM_INIT, the
 * results for zero, null and impossible requests, and the debug line for each allocation. Most
 * tests set the environment, allocate through AllocateBytes and compare the returned copy, with
 * Mt19937TopBytes computing the expected bytes for generator fills. The fill setting stays as it
 * was at the first allocation of the process, so the tests that depend on it must set it before
 * anything is allocated and need a process to themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "capture_log.h"
#include "vorn_host_memory.h"

namespace vorn {
namespace {

// Allocates `size` bytes through host::Malloc and returns a copy of them.
std::vector<uint8_t> AllocateBytes(uint64_t size) {
  void* memory = nullptr;
  EXPECT_EQ(host::Malloc(&memory, size), OK);
  EXPECT_NE(memory, nullptr);
  std::vector<uint8_t> bytes(size);
  // The EXPECT above does not leave the function, so this check keeps a failed allocation from
  // being read; the caller then gets zeros.
  if (memory != nullptr) {
    std::copy_n(static_cast<const uint8_t*>(memory), size, bytes.begin());
  }
  // Memory from host::Malloc is released with std::free, which also accepts null.
  std::free(memory);
  return bytes;
}

std::vector<uint8_t> Mt19937TopBytes(uint32_t seed, size_t n) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& byte : bytes) {
    // Each byte is the top 8 bits of one 32-bit output, so n bytes use up n outputs. Seed 5489
    // gives 0xD091BB5C first, hence the byte 0xD0.
    byte = static_cast<uint8_t>(generator() >> 24);
  }
  return bytes;
}

struct FillCase {
  std::string name;
  const char* setting;                  // null: VORN_HOST_MEM_INIT not set
  std::vector<uint8_t> expected_first;  // the first bytes of a 300-byte block
  // Also picks the branch of the test: 0 or more compares with a constant block, a negative value
  // with the generator.
  int constant;                         // every byte, or -1 for the generator's bytes
  // Read only when `constant` is negative.
  uint32_t seed;
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class HostFillTest : public ::testing::TestWithParam<FillCase> {};

// The setting is kept at the first allocation, so each case is a process of
// its own and sets it first.
TEST_P(HostFillTest, NewMemoryIsFilledAsTheSettingSays) {
  const FillCase& c = GetParam();
  // Lazy mode would skip the fill, so an inherited value must not reach this test.
  unsetenv("VORN_IO_LAZY_MODE");
  if (c.setting == nullptr) {
    unsetenv("VORN_HOST_MEM_INIT");
  } else {
    setenv("VORN_HOST_MEM_INIT", c.setting, 1);
  }
  constexpr size_t kSize = 300;
  const std::vector<uint8_t> first = AllocateBytes(kSize);
  if (c.constant >= 0) {
    EXPECT_EQ(first, std::vector<uint8_t>(kSize, static_cast<uint8_t>(c.constant)));
  } else {
    EXPECT_EQ(first, Mt19937TopBytes(c.seed, kSize));
    // Every allocation seeds a generator of its own.
    EXPECT_EQ(AllocateBytes(kSize), first);
  }
  ASSERT_GE(first.size(), c.expected_first.size());
  // Only as many bytes as the case lists are compared. For generator fills this ties the result to
  // literal values, not just to the helper above.
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + c.expected_first.size()),
            c.expected_first);
}

// A positive setting v fills with the low byte of v - 1: "2" gives 0x01, "256" gives 0xFF, and
// "257" gives 256, which wraps to 0x00. A negative setting seeds the generator with its magnitude;
// that of -2147483648 does not fit a signed 32-bit integer, so the seed is unsigned.
INSTANTIATE_TEST_SUITE_P(
    Settings, HostFillTest,
    ::testing::Values(FillCase{"Unset", nullptr, {0, 0}, 0x00, 0},
                      FillCase{"One", "1", {0, 0}, 0x00, 0}, FillCase{"Two", "2", {1, 1}, 0x01, 0},
                      FillCase{"Max8Bit", "256", {0xFF}, 0xFF, 0},
                      FillCase{"Wraps", "257", {0}, 0x00, 0},
                      // Top bytes of the published MT19937 outputs for seeds 1 and 2^31.
                      FillCase{"MinusOne", "-1", {0x6A, 0xFF, 0xB8, 0xEE}, -1, 1},
                      FillCase{"Negative", "-5489", {0xD0, 0x22, 0xE7, 0xD5}, -1, 5489},
                      FillCase{
                          "Int32Min", "-2147483648", {0x26, 0x55, 0xD2, 0x5C}, -1, 0x80000000u},
                      // Not a number: the default.
                      FillCase{"Unparsable", "zero", {0}, 0x00, 0}),
    [](const ::testing::TestParamInfo<FillCase>& info) { return info.param.name; });

TEST(HostMallocTest, FillOfZeroLeavesMemoryAsAllocated) {
  setenv("VORN_HOST_MEM_INIT", "0", 1);
  // The contents are unspecified here, so nothing is said about them; the checks inside
  // AllocateBytes cover the allocation itself.
  EXPECT_EQ(AllocateBytes(64).size(), 64u);
}

TEST(HostMallocTest, SettingIsKeptFromTheFirstAllocation) {
  setenv("VORN_HOST_MEM_INIT", "2", 1);
  EXPECT_EQ(AllocateBytes(16), std::vector<uint8_t>(16, 0x01));
  setenv("VORN_HOST_MEM_INIT", "3", 1);
  // Had the new value been read, the bytes would be 0x02.
  EXPECT_EQ(AllocateBytes(16), std::vector<uint8_t>(16, 0x01));
}

TEST(HostMallocTest, ZeroBytesGiveNullAndOk) {
  // A non-null start value shows that Malloc overwrites the pointer even when it allocates
  // nothing. The address is never dereferenced.
  void* memory = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(host::Malloc(&memory, 0), OK);
  EXPECT_EQ(memory, nullptr);
}

TEST(HostMallocTest, NullOutPointerIsRefused) {
  auto capture = testing::CaptureLog();
  EXPECT_EQ(host::Malloc(nullptr, 16), INVALID_ARGUMENT);
  EXPECT_TRUE(capture->Contains("'ptr != nullptr' FAILED!"));
}

TEST(HostMallocTest, AllocationFailureIsReportedWithNullPointer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer allocators abort on an impossible allocation";
#endif
  auto capture = testing::CaptureLog();
  void* memory = reinterpret_cast<void*>(0x1);
  // No allocator can provide 2^64 - 1 bytes, so this reaches the failure path without using up
  // memory. The caller's pointer must come back null, not stale.
  EXPECT_EQ(host::Malloc(&memory, std::numeric_limits<uint64_t>::max()), ERR_UNDEFINED);
  EXPECT_EQ(memory, nullptr);
  EXPECT_TRUE(capture->Contains("'*ptr != nullptr' FAILED! [Status: 0]"));
}

TEST(HostMallocTest, LogsEachAllocationAtDebugLevel) {
  // Level and tag are set before the first log statement, because the gates keep what they read
  // first.
  setenv("VORN_LOG_LEVEL", "4", 1);
  setenv("VORN_LOG_TAGS", "VORN", 1);
  auto capture = testing::CaptureLog();
  void* memory = nullptr;
  ASSERT_EQ(host::Malloc(&memory, 24), OK);
  std::ostringstream expected;
  expected << "[VORN] malloc host:0x" << std::hex << reinterpret_cast<uintptr_t>(memory)
           << " size:24";
  // Freed after the address has gone into the expected text and before the next Malloc overwrites
  // the pointer. That zero-size call still logs, with a null address.
  std::free(memory);
  ASSERT_EQ(host::Malloc(&memory, 0), OK);
  EXPECT_EQ(capture->Messages(),
            (std::vector<std::string>{expected.str(), "[VORN] malloc host:0x0 size:0"}));
}

// In IO lazy mode the fill setting is never even read.
TEST(HostMallocTest, IOLazyModeSkipsTheFill) {
  setenv("VORN_IO_LAZY_MODE", "1", 1);
  setenv("VORN_HOST_MEM_INIT", "2", 1);
  setenv("VORN_LOG_LEVEL", "3", 1);
  setenv("VORN_LOG_TAGS", "Env", 1);
  auto capture = testing::CaptureLog();
  EXPECT_EQ(AllocateBytes(32).size(), 32u);
  // The check rests on the log: with the Env tag open, no captured message may name the fill
  // setting.
  EXPECT_FALSE(capture->Contains("VORN_HOST_MEM_INIT"));
}

TEST(HostMemcpyTest, CopiesBytes) {
  const std::vector<uint8_t> source = {1, 2, 3, 4, 5};
  std::vector<uint8_t> destination(5, 0);
  EXPECT_EQ(host::Memcpy(destination.data(), source.data(), source.size()), OK);
  EXPECT_EQ(destination, source);
  // With a size of zero, null pointers are accepted on both sides.
  EXPECT_EQ(host::Memcpy(nullptr, nullptr, 0), OK);
}

}  // namespace
}  // namespace vorn
