/*
 * Checks how long registry entries and the objects made from them last, and what happens when an
 * entry cannot make a weight manager. A backend holds on to the entry it was created from, and a
 * weight manager returns its device memory when its last reference goes. The tests start from the
 * entry the fixture registers in SetUp; some register over it or add a name of their own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend_fixture.h"

namespace vorn::testing {
namespace {

using binary::BackendFactory;

class BackendCreatorTest : public BackendTest {};

TEST_F(BackendCreatorTest, ABackendKeepsItsEntryAfterTheNameIsRegisteredAgain) {
  std::unique_ptr<FakeBackend> earlier = MakeBackend();
  std::shared_ptr<FakeDevice> replacement =
      RegisterFakeBackend(kFakeBackendName, kFakeBackendAlias, 1, 2);
  std::unique_ptr<FakeBackend> later = MakeBackend();
  // The second registration uses core count 2 against the fixture's 4, so the two entries can be
  // told apart by value as well as by pointer.
  EXPECT_NE(earlier->creator_, later->creator_);
  EXPECT_EQ(earlier->creator_->core_num, kFakeCores);
  EXPECT_EQ(earlier->DevApi(), device_);
  EXPECT_EQ(later->creator_->core_num, 2);
  EXPECT_EQ(later->DevApi(), replacement);
}

TEST_F(BackendCreatorTest, AMadeWeightManagerGivesItsMemoryBackWhenTheLastHolderGoes) {
  std::shared_ptr<binary::WeightManagerBase> manager =
      BackendFactory::CreateWeightManager(kFakeBackendAlias, 1);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->device_id(), 1);
  std::vector<uint64_t> addr;
  std::vector<bool> is_alloc;
  ASSERT_TRUE(manager->CheckAndAlloc({WeightKey("", 1)}, {100}, addr, is_alloc));
  EXPECT_EQ(device_->LiveAllocations(), 1u);
  // This drops the test's only reference, so the fall from 1 to 0 also shows that nothing else
  // keeps the manager alive.
  manager.reset();
  EXPECT_EQ(device_->LiveAllocations(), 0u);
}

TEST_F(BackendCreatorTest, AFactoryThatMakesNothingGivesAnEmptyManager) {
  auto& creator = BackendFactory::Instance()->Register<FakeBackend>("Nothing");
  // The getter returns a reference to a shared_ptr, so that pointer needs a home outliving the
  // call; the lambda owns it through holder.
  auto holder = std::make_shared<std::shared_ptr<binary::DeviceBase>>(device_);
  creator->get_device = [holder]() -> std::shared_ptr<binary::DeviceBase>& { return *holder; };
  creator->weight_manager_fn = [](std::shared_ptr<binary::DeviceBase>&,
                                  int) -> binary::WeightManagerBase* { return nullptr; };
  EXPECT_EQ(BackendFactory::CreateWeightManager("Nothing", 0), nullptr);
}

TEST_F(BackendCreatorTest, AnEntryWithoutDeviceGetterMakesNoManager) {
  auto& creator = BackendFactory::Instance()->Register<FakeBackend>("NoGetter");
  creator->weight_manager_fn = [](std::shared_ptr<binary::DeviceBase>& device,
                                  int id) -> binary::WeightManagerBase* {
    return new FakeWeightManager(device, id);
  };
  // The manager function is set and would return an object, so the null result comes from the
  // absent getter.
  EXPECT_EQ(BackendFactory::Instance()->CreateWeightManager_("NoGetter", 0), nullptr);
  EXPECT_TRUE(Logged("'creator->get_device' FAILED!"));
}

}  // namespace
}  // namespace vorn::testing
