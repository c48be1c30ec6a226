/*
 * Sends requests for weights to a weight manager and checks what it reserves on a fake device.
 * CheckAndAlloc takes parallel lists of keys and sizes and gives back, per weight, an address and
 * a flag that is true when the weight was newly reserved. Two tables cover the layout of a first
 * request and the refusal of malformed ones. The other tests follow state that lasts between
 * requests: the record kept per key, the list of blocks and the device's allocations. They end
 * with release and with several threads sharing one manager.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_fixture.h"
#include "vorn_model_generated.h"
#include "vorn_tools/sample_models.h"

namespace vorn::testing {
namespace {

// The offset found in a weight header once the weight data has been stripped from the model.
constexpr uint64_t kStripped = ~0ULL;

// One weight of a request: its key and size.
struct Want {
  WeightKey key;
  uint64_t size;
};

// A request's results, addresses relative to the request's block.
struct Result {
  bool ok = false;
  // Filled by CheckAndAlloc with device addresses; a weight of size 0 gets address 0.
  std::vector<uint64_t> addr;
  std::vector<bool> is_alloc;
};

// These keys share one name, so only the hash tells them apart.
WeightKey Hash(uint64_t hash) { return WeightKey("", hash); }

class WeightManagerTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // Device id 1 is expected again below, in the recorded device call and in the "device: 0x1"
    // part of the report.
    manager_ = std::make_shared<FakeWeightManager>(device_, 1);
  }

  Result Request(const std::vector<Want>& wants) { return Request(*manager_, wants); }

  // Takes the manager as an argument so that a test can send the same weights through a second
  // one. Entry i of the request becomes entry i of both vectors. The outcome is stored, not
  // asserted, because the failure tests expect false.
  static Result Request(binary::WeightManagerBase& manager, const std::vector<Want>& wants) {
    std::vector<WeightKey> keys;
    std::vector<uint64_t> sizes;
    for (const Want& want : wants) {
      keys.push_back(want.key);
      sizes.push_back(want.size);
    }
    Result result;
    result.ok = manager.CheckAndAlloc(keys, sizes, result.addr, result.is_alloc);
    return result;
  }

  // Needs at least one reserved block, since back() on an empty vector is undefined.
  uint64_t LastBlock() const { return manager_->GetMemBlocks().back().first; }

  std::shared_ptr<FakeWeightManager> manager_;
};

// ---- one request on a fresh manager: the block and where each weight goes

struct LayoutCase {
  const char* label;
  std::vector<Want> wants;
  uint64_t block_size;           // 0: no block
  std::vector<int64_t> offsets;  // from the block's start; -1: address 0
  std::vector<bool> is_alloc;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.label; }

class WeightLayoutTest : public WeightManagerTest,
                         public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WeightLayoutTest, ReservesOneBlockOfAlignedWeights) {
  const LayoutCase& c = GetParam();
  const Result result = Request(c.wants);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.is_alloc, c.is_alloc);
  const std::vector<MemBlock> blocks = manager_->GetMemBlocks();
  if (c.block_size == 0) {
    EXPECT_TRUE(blocks.empty());
    // With nothing to reserve the device must not be asked at all, not even for a buffer of size
    // 0.
    EXPECT_EQ(device_->TotalAllocations(), 0u);
    EXPECT_FALSE(Logged("total_alloc_sz: "));
  } else {
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].second, c.block_size);
    EXPECT_EQ(device_->TotalAllocations(), 1u);
    EXPECT_EQ(device_->Calls()[0].buf_type, "reserved");
    EXPECT_EQ(device_->Calls()[0].device_id, 1);
  }
  ASSERT_EQ(result.addr.size(), c.offsets.size());
  for (size_t i = 0; i < c.offsets.size(); ++i) {
    // A case without a block may only use -1 as offset; a real offset would index the empty block
    // list.
    const uint64_t want = c.offsets[i] < 0 ? 0 : blocks[0].first + c.offsets[i];
    EXPECT_EQ(result.addr[i], want) << "weight " << i;
  }
}

// Sizes are rounded up to multiples of 64. In RoundedTo64, 10, 64 and 65 become 64, 64 and 128, so
// the weights start at 0, 64 and 128 and the block is 256 long. In SameKeyAndSizeShareOneAddress,
// 100 becomes 128 and 8 becomes 64, and the repeated weight adds nothing: 192. In
// SameKeyOtherSizeIsReservedApart both weights are reserved, 64 + 128 = 192.
INSTANTIATE_TEST_SUITE_P(
    WeightManager, WeightLayoutTest,
    ::testing::Values(LayoutCase{"Empty", {}, 0, {}, {}},
                      LayoutCase{"RoundedTo64",
                                 {{Hash(1), 10}, {Hash(2), 64}, {Hash(3), 65}},
                                 256,
                                 {0, 64, 128},
                                 {true, true, true}},
                      LayoutCase{"SizeZeroGetsAddressZero",
                                 {{Hash(1), 0}, {Hash(2), 1}, {Hash(1), 0}},
                                 64,
                                 {-1, 0, -1},
                                 {false, true, false}},
                      LayoutCase{"SameKeyAndSizeShareOneAddress",
                                 {{Hash(1), 100}, {Hash(2), 8}, {Hash(1), 100}},
                                 192,
                                 {0, 128, 0},
                                 {true, true, false}},
                      LayoutCase{"SameKeyOtherSizeIsReservedApart",
                                 {{Hash(1), 10}, {Hash(1), 100}},
                                 192,
                                 {0, 64},
                                 {true, true}},
                      LayoutCase{"NamesTellKeysApart",
                                 {{WeightKey("a", 1), 8}, {WeightKey("b", 1), 8}},
                                 128,
                                 {0, 64},
                                 {true, true}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.label; });

// ---- later requests through the same manager

TEST_F(WeightManagerTest, ASecondModelTakesTheRecordedWeights) {
  const Result first = Request({{Hash(1), 100}, {Hash(2), 200}});
  ASSERT_TRUE(first.ok);
  const Result second = Request({{Hash(2), 200}, {Hash(3), 50}});
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.is_alloc, (std::vector<bool>{false, true}));
  EXPECT_EQ(second.addr[0], first.addr[1]);
  EXPECT_EQ(second.addr[1], LastBlock());
  EXPECT_EQ(manager_->GetMemBlocks().size(), 2u);
  // Only hash 3 is new, and its 50 bytes round up to 64. The shared hash 2 takes no room in the
  // second block.
  EXPECT_EQ(manager_->GetMemBlocks()[1].second, 64u);

  // The earlier requests logged their allocations, so the capture is emptied before checking that
  // a fully shared request logs none.
  capture_->Clear();
  const Result third = Request({{Hash(3), 50}, {Hash(1), 100}});
  ASSERT_TRUE(third.ok);
  EXPECT_EQ(third.is_alloc, (std::vector<bool>{false, false}));
  // One request can be served from several blocks: hash 3 lies in the second, hash 1 in the first.
  // The addresses follow the order of the request.
  EXPECT_EQ(third.addr, (std::vector<uint64_t>{second.addr[1], first.addr[0]}));
  EXPECT_EQ(manager_->GetMemBlocks().size(), 2u);
  EXPECT_FALSE(Logged("total_alloc_sz: "));
}

// A record only matches a request of the size it was recorded with: a larger
// weight under a known key must never get the smaller block's address.
TEST_F(WeightManagerTest, ARecordOfAnotherSizeIsNoMatch) {
  const Result small = Request({{Hash(7), 64}});
  ASSERT_TRUE(small.ok);
  const Result large = Request({{Hash(7), 4096}});
  ASSERT_TRUE(large.ok);
  EXPECT_EQ(large.is_alloc, std::vector<bool>{true});
  EXPECT_NE(large.addr[0], small.addr[0]);
  EXPECT_EQ(large.addr[0], LastBlock());
  EXPECT_EQ(manager_->GetMemBlocks().back().second, 4096u);

  // The later record replaced the earlier one.
  const Result large_again = Request({{Hash(7), 4096}});
  EXPECT_EQ(large_again.is_alloc, std::vector<bool>{false});
  EXPECT_EQ(large_again.addr[0], large.addr[0]);
  const Result small_again = Request({{Hash(7), 64}});
  // A key has one record, and 4096 took the place of 64, so asking for 64 again misses and
  // reserves a third block. The first block stays in the list although its record is gone.
  EXPECT_EQ(small_again.is_alloc, std::vector<bool>{true});
  EXPECT_EQ(manager_->GetMemBlocks().size(), 3u);
}

TEST_F(WeightManagerTest, ARecordOfAnotherSizeStillSharesWithinTheRequest) {
  ASSERT_TRUE(Request({{Hash(7), 64}}).ok);
  const Result result = Request({{Hash(7), 128}, {Hash(7), 128}, {Hash(7), 64}});
  ASSERT_TRUE(result.ok);
  // The first 128 misses the old record and is reserved, and the second shares it. The 64 is not
  // newly reserved either, so it is served by the record of the earlier request. That record must
  // therefore survive until the weights of this request have been looked up.
  EXPECT_EQ(result.is_alloc, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(result.addr[0], result.addr[1]);
  EXPECT_EQ(result.addr[0], LastBlock());
  EXPECT_EQ(manager_->GetMemBlocks().back().second, 128u);
}

// ---- weights of writer models: a stripped model shares, or is refused

struct ModelWeights {
  std::vector<Want> wants;
  std::vector<uint64_t> offsets;
};

// Walks the headers section by section, so entry i of wants and entry i of offsets describe the
// same weight. The loaded model goes to the caller through keep, which holds it alive during the
// walk and after it.
ModelWeights WeightsOf(const tools::ModelPlan& plan, std::shared_ptr<LoadedModel>& keep) {
  keep = LoadModel(plan);
  ModelWeights weights;
  for (const binary::DataSection* section : *keep->manager->GetModel()->weights()) {
    for (const binary::DataHeader* header : *section->headers()) {
      weights.wants.push_back({Hash(header->hash()), header->size()});
      weights.offsets.push_back(header->offset());
    }
  }
  return weights;
}

TEST_F(WeightManagerTest, AStrippedModelFindsTheCompleteModelsWeights) {
  tools::ModelPlan complete;
  ASSERT_EQ(tools::MakeSampleModel("add", &complete), OK);
  std::shared_ptr<LoadedModel> keep_complete;
  std::shared_ptr<LoadedModel> keep_stripped;
  const ModelWeights full = WeightsOf(complete, keep_complete);
  const ModelWeights stripped = WeightsOf(tools::StripWeights(complete), keep_stripped);
  // With no weights at all, the vector comparisons below would hold without testing anything.
  ASSERT_FALSE(stripped.wants.empty());
  // Stripping changes the offsets but must leave hash and size alone, as these two are what the
  // stripped weights are matched by.
  ASSERT_EQ(stripped.offsets, std::vector<uint64_t>(stripped.wants.size(), kStripped));

  const Result uploaded = Request(full.wants);
  ASSERT_TRUE(uploaded.ok);
  const Result shared = Request(stripped.wants);
  ASSERT_TRUE(shared.ok);
  EXPECT_EQ(shared.is_alloc, std::vector<bool>(stripped.wants.size(), false));
  EXPECT_EQ(shared.addr, uploaded.addr);

  // Through a fresh manager nothing shares them: every stripped weight comes
  // back as newly reserved, which weight loading refuses.
  FakeWeightManager fresh(device_, 0);
  const Result alone = Request(fresh, stripped.wants);
  ASSERT_TRUE(alone.ok);
  // All true also depends on the sample having no empty weight and no repeated one, because either
  // would come back as false.
  EXPECT_EQ(alone.is_alloc, std::vector<bool>(stripped.wants.size(), true));
}

// ---- failures

TEST_F(WeightManagerTest, AFailedAllocationRecordsNothing) {
  // The failure is used up by the first request: the retry below gets its buffer without the
  // device being reset.
  device_->FailOn(FakeOp::kCreateBuffer, RESOURCE_EXHAUSTED, 0, 1);
  const Result failed = Request({{Hash(1), 10}, {Hash(2), 0}});
  EXPECT_FALSE(failed.ok);
  // Both results have full length even after a failure. The addresses stay 0 while the flag for
  // hash 1 is already true, so the return value has to be checked before the flags are used.
  EXPECT_EQ(failed.addr, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(failed.is_alloc, (std::vector<bool>{true, false}));
  EXPECT_TRUE(Logged("'AllocMem(&ptr, size)' FAILED!"));
  EXPECT_TRUE(manager_->GetMemBlocks().empty());

  const Result retried = Request({{Hash(1), 10}});
  ASSERT_TRUE(retried.ok);
  // A record left by the failed attempt would make this false and hand out an address that was
  // never reserved.
  EXPECT_EQ(retried.is_alloc, std::vector<bool>{true});
}

struct BadRequestCase {
  const char* label;
  // Keys and sizes are separate here, not pairs, so that a case can give them different lengths.
  std::vector<WeightKey> keys;
  std::vector<uint64_t> sizes;
  const char* line;
};

void PrintTo(const BadRequestCase& c, std::ostream* os) { *os << c.label; }

class BadRequestTest : public WeightManagerTest,
                       public ::testing::WithParamInterface<BadRequestCase> {};

TEST_P(BadRequestTest, IsRefusedBeforeAnythingIsReserved) {
  const BadRequestCase& c = GetParam();
  // The leftover value shows that a refused call empties the vector instead of leaving it as it
  // was.
  std::vector<uint64_t> addr{42};
  std::vector<bool> is_alloc;
  EXPECT_FALSE(manager_->CheckAndAlloc(c.keys, c.sizes, addr, is_alloc));
  EXPECT_TRUE(addr.empty());
  EXPECT_EQ(device_->CountCalls(FakeOp::kCreateBuffer), 0u);
  EXPECT_TRUE(Logged(c.line)) << c.line;
}

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The largest 64-bit value cannot be rounded up to a multiple of 64 without wrapping. 2^63 is
// already such a multiple, so it passes that step, but 2^63 + 2^63 = 2^64 wraps to 0.
// DuplicatesCountInTheSum repeats one key and size, which would share an address in a valid
// request; the sum still counts both.
INSTANTIATE_TEST_SUITE_P(
    WeightManager, BadRequestTest,
    ::testing::Values(BadRequestCase{"SizeCannotBeRounded", {Hash(1)}, {kMax}, "cannot be aligned"},
                      BadRequestCase{"SumOverflows",
                                     {Hash(1), Hash(2)},
                                     {1ULL << 63, 1ULL << 63},
                                     "the weights of the request overflow 64 bits"},
                      BadRequestCase{"DuplicatesCountInTheSum",
                                     {Hash(1), Hash(1)},
                                     {1ULL << 63, 1ULL << 63},
                                     "the weights of the request overflow 64 bits"},
                      BadRequestCase{"MoreKeysThanSizes",
                                     {Hash(1), Hash(2)},
                                     {8},
                                     "'keys.size() == sizes.size()' FAILED!"}),
    [](const ::testing::TestParamInfo<BadRequestCase>& info) { return info.param.label; });

TEST_F(WeightManagerTest, AZeroSizedPoolAllocatesNothing) {
  // Arbitrary values, so that the comparison below shows the output parameter was left untouched.
  MemBlock block(5, 6);
  EXPECT_TRUE(manager_->AllocateMemPool(0, block));
  EXPECT_EQ(block, MemBlock(5, 6));
  EXPECT_EQ(device_->TotalAllocations(), 0u);
}

// ---- report, release

TEST_F(WeightManagerTest, ReportsRequestedSharedAndNewShares) {
  ASSERT_TRUE(Request({{Hash(1), 64}}).ok);
  // The request asks for 64 + 64 + 128 = 256 bytes. Hash 1 is already recorded, so 64 of 256 are
  // shared, 25%, and the other 192 are new, 75%.
  ASSERT_TRUE(Request({{Hash(1), 64}, {Hash(2), 64}, {Hash(3), 128}}).ok);
  std::ostringstream prefix;
  // The log prints the manager's address as its ::vorn::WeightManagerBase part. The cast is needed
  // because a base class part need not start at the address of the full object.
  prefix << "[WeightManager] Weight Manager: 0x" << std::hex
         << reinterpret_cast<uintptr_t>(static_cast<::vorn::WeightManagerBase*>(manager_.get()))
         << " device: 0x1";
  EXPECT_TRUE(Logged(prefix.str() + " total weight = 6.103515625e-05 MiB, shared = 0%, newly "
                                    "allocated = 100%"));
  EXPECT_TRUE(Logged(prefix.str() + " total weight = 0.000244140625 MiB, shared = 25%, newly "
                                    "allocated = 75%"));
  // Only the new bytes count here: 192 / 1048576 = 0.00018310546875.
  EXPECT_TRUE(Logged("[WeightManager] total_alloc_sz: 0.00018310546875 MiB"));
}

TEST_F(WeightManagerTest, FreeAllGivesEveryBlockBackAndDestructionFreesTheMemory) {
  ASSERT_TRUE(Request({{Hash(1), 64}}).ok);
  ASSERT_TRUE(Request({{Hash(2), 100}}).ok);
  const std::vector<MemBlock> blocks = manager_->GetMemBlocks();
  manager_->FreeAll();
  EXPECT_EQ(manager_->Freed(), blocks);
  // The 100 bytes of the second request, rounded up to 128, are 0x80.
  EXPECT_TRUE(Logged("mem.second = 0x80"));
  // FreeAll reports both blocks as freed, but the device still counts their memory as live. It
  // goes only when the manager is destroyed, so no one else may hold a reference at the reset
  // below.
  EXPECT_EQ(device_->LiveAllocations(), 2u);
  manager_.reset();
  EXPECT_EQ(device_->LiveAllocations(), 0u);
}

// ---- concurrent loads through one manager

TEST_F(WeightManagerTest, ConcurrentRequestsGetDisjointMemoryAndOneReservationPerKey) {
  constexpr int kThreads = 8;
  // The delay widens the gap between looking up a key and recording it. Without it, requests that
  // fail to exclude each other could pass by luck.
  device_->SetAllocationDelay(std::chrono::microseconds(200));
  // Sized before the threads start: each writes only its own element, and the vector never moves
  // under them.
  std::vector<Result> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &results] {
      // Hash 1000 is common to the threads. The second key is the thread's number, 0 to 7, and so
      // cannot collide with it.
      results[t] = Request({{Hash(1000), 64}, {Hash(static_cast<uint64_t>(t)), 64}});
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  int reserved_shared = 0;
  std::set<uint64_t> own;
  for (const Result& result : results) {
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.addr[0], results[0].addr[0]);
    reserved_shared += result.is_alloc[0] ? 1 : 0;
    EXPECT_TRUE(result.is_alloc[1]);
    own.insert(result.addr[1]);
  }
  // Exactly one thread reserves the common weight; the other seven get its address with a false
  // flag.
  EXPECT_EQ(reserved_shared, 1);
  EXPECT_EQ(own.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(own.count(results[0].addr[0]), 0u);
  // Each request brings one weight of its own and so reserves one block. The request that came
  // first has room for the common weight as well.
  EXPECT_EQ(manager_->GetMemBlocks().size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace vorn::testing
