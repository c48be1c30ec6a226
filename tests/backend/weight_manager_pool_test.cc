/*
 * Checks how a pool of weight managers is filled from a set of devices, and when its owner accepts
 * or refuses a request. The tests register two fake backends, build a device set and either call
 * Init on a pool directly or go through CheckAndCreate. There, the first call fills the pool from
 * the set given at construction, and later calls are compared with what is already in it. Results
 * are read from the return code, the list of managers and the captured log, so capture starts in
 * SetUp before the rest. The order of the list matters, because managers are addressed by index.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend_fixture.h"
#include "vorn/vorn_dev_manager.h"
#include "vorn_weight_manager_impl.h"

namespace vorn::testing {
namespace {

// Two fake backends, "A" (two devices) and "B" (one device).
class WeightManagerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = CaptureAllLogLines();
    // The second argument is another name for the backend: {"a", 1} in the tests below leads to
    // the same device object as "A".
    a_ = RegisterFakeBackend("A", "a", 2, 4);
    b_ = RegisterFakeBackend("B", "", 1, 2);
  }

  bool Logged(const std::string& fragment) const { return capture_->Contains(fragment); }

  std::shared_ptr<LogCapture> capture_;
  // One object stands for both device ids of "A", so the tests need DevApi and device_id together
  // to tell which device a manager serves.
  std::shared_ptr<FakeDevice> a_;
  std::shared_ptr<FakeDevice> b_;
};

TEST_F(WeightManagerPoolTest, PoolMakesOneManagerPerDeviceInInsertionOrder) {
  WeightManagerPool pool;
  // The entries follow neither name nor id order, so a pool that sorted its managers would fail
  // the index checks below.
  ASSERT_EQ(pool.Init(DevManager::Create({{"B", 0}, {"a", 1}, {"A", 0}})), OK);
  const WeightManagerList& list = pool.GetWeightManagers();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->DevApi(), b_);
  EXPECT_EQ(list[0]->device_id(), 0);
  EXPECT_EQ(list[1]->DevApi(), a_);
  EXPECT_EQ(list[1]->device_id(), 1);
  EXPECT_EQ(list[2]->DevApi(), a_);
  EXPECT_EQ(list[2]->device_id(), 0);
  // Appended to, not replaced.
  ASSERT_EQ(pool.Init(DevManager::Create(0, "B")), OK);
  // 3 managers from the first Init plus 1 from the second. Device 0 of "B" now has two, because
  // Init does not look for devices it already serves.
  EXPECT_EQ(pool.GetWeightManagers().size(), 4u);
}

TEST_F(WeightManagerPoolTest, PoolOfAnEmptySetIsEmpty) {
  WeightManagerPool pool;
  // Nothing to make counts as success here, so OK alone does not promise a manager. CheckAndCreate
  // turns the same two inputs into an error.
  EXPECT_EQ(pool.Init(DevManager::Create(std::vector<int>{}, "A")), OK);
  EXPECT_EQ(pool.Init(DevManager()), OK);
  EXPECT_TRUE(pool.Empty());
}

TEST_F(WeightManagerPoolTest, PoolKeepsTheManagersMadeBeforeAFailure) {
  WeightManagerPool pool;
  // The set is walked in order: "A" gets its manager, "Missing" ends the walk and "B" is not
  // reached. The list is left with 1 entry, so a pool that is not empty may still be incomplete.
  EXPECT_EQ(pool.Init(DevManager::Create({{"A", 0}, {"Missing", 0}, {"B", 0}})), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'weight_manager' FAILED!"));
  ASSERT_EQ(pool.GetWeightManagers().size(), 1u);
  EXPECT_EQ(pool.GetWeightManagers()[0]->DevApi(), a_);
}

// ---- the single-device form

TEST_F(WeightManagerPoolTest, SingleDeviceFormFillsOnceThenChecksTheBackend) {
  WeightManagerImpl impl(DevManager::Create(1, "A"));
  ASSERT_EQ(impl.CheckAndCreate(std::string("A")), OK);
  ASSERT_EQ(impl.GetWeightManagers().size(), 1u);
  const std::shared_ptr<binary::WeightManagerBase> first = impl.GetWeightManagers()[0];
  EXPECT_EQ(first->device_id(), 1);
  EXPECT_EQ(first->DevApi(), a_);

  EXPECT_EQ(impl.CheckAndCreate(std::string("A")), OK);
  // Comparing the pointers shows that the manager was kept, not replaced by an equal one.
  EXPECT_EQ(impl.GetWeightManagers()[0], first);
  // With the pool filled, the name is checked against the backend of the set's first device. The
  // refusal leaves the existing manager in place.
  EXPECT_EQ(impl.CheckAndCreate(std::string("B")), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'dev_manager_.impl()->DevSet().begin()->first == backend_name' FAILED!"));
  EXPECT_EQ(impl.GetWeightManagers().size(), 1u);
}

TEST_F(WeightManagerPoolTest, APoolOfTwoDevicesServesOnlyTheFirstModel) {
  WeightManagerImpl impl(DevManager::Create(std::vector<int>{1, 0}, "A"));
  ASSERT_EQ(impl.CheckAndCreate(std::string("A")), OK);
  ASSERT_EQ(impl.GetWeightManagers().size(), 2u);
  EXPECT_EQ(impl.GetWeightManagers()[0]->device_id(), 1);
  // The same call passed a moment ago: the rule that the set holds exactly one device is applied
  // only once the pool is filled.
  EXPECT_EQ(impl.CheckAndCreate(std::string("A")), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'dev_manager_.impl()->DevSet().size() == 1' FAILED!"));
}

// A single-device module uploads through entry 0 of the pool: a pool that
// would stay empty, or whose entry 0 serves another backend's device, is
// refused before anything is made.
struct RefusedSetCase {
  const char* label;
  // A function, because the parameter values are built when the suite is instantiated, before
  // SetUp has registered the backends. The test body calls it afterwards.
  DevManager (*devices)();
  const char* line;
};

void PrintTo(const RefusedSetCase& c, std::ostream* os) { *os << c.label; }

class RefusedSetTest : public WeightManagerPoolTest,
                       public ::testing::WithParamInterface<RefusedSetCase> {};

TEST_P(RefusedSetTest, SingleDeviceFormRefusesIt) {
  const RefusedSetCase& c = GetParam();
  WeightManagerImpl impl(c.devices());
  EXPECT_EQ(impl.CheckAndCreate(std::string("A")), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged(c.line)) << c.line;
  EXPECT_TRUE(impl.GetWeightManagers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    WeightManager, RefusedSetTest,
    ::testing::Values(RefusedSetCase{"NoImplementation", [] { return DevManager(); },
                                     "the weight manager has no device for A"},
                      RefusedSetCase{"EmptySet",
                                     [] { return DevManager::Create(std::vector<int>{}, "A"); },
                                     "the weight manager has no device for A"},
                      RefusedSetCase{"AnyDevice", [] { return DevManager::CreateSingleAnyDev(0); },
                                     "the weight manager has no device for A"},
                      RefusedSetCase{"OtherBackendFirst",
                                     [] {
                                       // "A" is in the set, but only second. Entry 0 would belong
                                       // to "B", so being a member is not enough.
                                       return DevManager::Create({{"B", 0}, {"A", 0}});
                                     },
                                     "the weight manager's first device is not one of A"}),
    [](const ::testing::TestParamInfo<RefusedSetCase>& info) { return info.param.label; });

TEST_F(WeightManagerPoolTest, SingleDeviceFormReportsAFailedFilling) {
  // This backend finds its device but returns null for the manager, so filling fails at a later
  // step than it does for an unknown name.
  auto& creator = binary::BackendFactory::Instance()->Register<FakeBackend>("NoManager");
  // get_device returns a reference to a shared_ptr, so that pointer must outlive the call. The
  // lambda keeps it alive through the shared holder.
  auto holder = std::make_shared<std::shared_ptr<binary::DeviceBase>>(a_);
  creator->get_device = [holder]() -> std::shared_ptr<binary::DeviceBase>& { return *holder; };
  creator->weight_manager_fn = [](std::shared_ptr<binary::DeviceBase>&,
                                  int) -> binary::WeightManagerBase* { return nullptr; };
  WeightManagerImpl impl(DevManager::Create({{"NoManager", 0}}));
  EXPECT_EQ(impl.CheckAndCreate(std::string("NoManager")), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'weight_manager_pool_.Init(dev_manager_) ' values: 4 !=0"));
}

// ---- the multi-device form

TEST_F(WeightManagerPoolTest, MultiDeviceFormFillsFromItsOwnSetThenComparesSets) {
  const DevManager own = DevManager::Create({{"A", 1}, {"B", 0}});
  WeightManagerImpl impl(own);
  // The argument differs from the set given at construction and is still accepted: the first call
  // does not compare, it fills from its own set, which gives 2 managers.
  ASSERT_EQ(impl.CheckAndCreate(DevManager::Create(0, "A")), OK);
  ASSERT_EQ(impl.GetWeightManagers().size(), 2u);
  EXPECT_EQ(impl.GetWeightManagers()[0]->DevApi(), a_);
  EXPECT_EQ(impl.GetWeightManagers()[1]->DevApi(), b_);

  // Order does not count, and "a" is taken as "A". The device id does count: the next line asks
  // for device 0 of "A" where the pool has device 1, and is refused.
  EXPECT_EQ(impl.CheckAndCreate(DevManager::Create({{"B", 0}, {"a", 1}})), OK);
  EXPECT_EQ(impl.CheckAndCreate(DevManager::Create({{"A", 0}, {"B", 0}})), INVALID_ARGUMENT);
  EXPECT_EQ(impl.CheckAndCreate(DevManager()), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'SameDevSet(dev_manager_, dev_manager)' FAILED!"));
  EXPECT_EQ(impl.GetWeightManagers().size(), 2u);
}

TEST_F(WeightManagerPoolTest, MultiDeviceFormRefusesAPoolFilledOnlyInPart) {
  const DevManager own = DevManager::Create({{"A", 0}, {"Missing", 0}});
  WeightManagerImpl impl(own);
  EXPECT_EQ(impl.CheckAndCreate(own), INVALID_ARGUMENT);
  ASSERT_EQ(impl.GetWeightManagers().size(), 1u);
  // The pool is no longer empty and the set equals its own, so neither test would notice the gap.
  // A separate check refuses the call, and the pool stays at 1 of 2 managers.
  EXPECT_EQ(impl.CheckAndCreate(own), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("the weight managers of this device set were not all made"));
}

}  // namespace
}  // namespace vorn::testing
