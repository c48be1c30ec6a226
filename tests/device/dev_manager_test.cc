/*
 * These tests pin down how DevManager turns backend names and device ids into a device list, and
 * when it reports a bad one. Construction resolves names and aliases and drops duplicates, but
 * does not reject an id that is out of range; GetInitStatus and Verify check ids later, against
 * the count the backend reports at that moment. Sub-managers are picked from the resolved list and
 * come back without an implementation when the request cannot be met in full. Two fake backends
 * with different device counts supply the limits.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture_log.h"
#include "fake_device.h"
#include "vorn/vorn_dev_manager.h"
#include "vorn_dev_manager_impl.h"

namespace vorn {
namespace {

using testing::kFakeBackendName;
using Devs = std::vector<std::pair<std::string, int>>;

// Gives an empty list for a manager without an implementation, so a refused request shows up as a
// failed comparison and not as a crash.
Devs ListOf(const DevManager& manager) {
  return manager.impl() ? manager.impl()->DevList() : Devs();
}

// Two fake backends, "A" (alias "a", 2 devices) and "B" (3 devices).
class DevManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VORN_FORCE_BACKEND");
    // Makes "A" the backend that an empty name resolves to.
    setenv("VORN_BACKEND", "A", 1);
    capture_ = testing::CaptureAllLogLines();
    a_ = testing::RegisterFakeBackend("A", "a", 2);
    b_ = testing::RegisterFakeBackend("B", "", 3);
  }
  std::shared_ptr<testing::LogCapture> capture_;
  std::shared_ptr<testing::FakeDevice> a_;
  std::shared_ptr<testing::FakeDevice> b_;
};

// The alias "a" is stored as "A", and a repeated id keeps its first position: {1, 0, 1} becomes
// A1, A0. DevSet holds the same devices but iterates in sorted order, so it cannot stand in for
// the list where order matters.
TEST_F(DevManagerTest, IdsAreResolvedDeduplicatedAndKeptInOrder) {
  DevManager manager = DevManager::Create(std::vector<int>{1, 0, 1}, "a");
  EXPECT_EQ(ListOf(manager), (Devs{{"A", 1}, {"A", 0}}));
  EXPECT_EQ(manager.DevCount(), 2);
  EXPECT_EQ(manager.GetInitStatus(), Status::OK);
  EXPECT_EQ(manager.Verify(), Status::OK);
  const auto& set = manager.impl()->DevSet();
  EXPECT_EQ(std::vector<DevManager::DevManagerImpl::Dev>(set.begin(), set.end()),
            (Devs{{"A", 0}, {"A", 1}}));
}

TEST_F(DevManagerTest, EmptyBackendNameMeansTheDefault) {
  DevManager manager = DevManager::Create(0);
  EXPECT_EQ(ListOf(manager), (Devs{{"A", 0}}));
  EXPECT_FALSE(manager.impl()->Invalid());
}

TEST_F(DevManagerTest, IdBeyondTheDeviceCountFailsAtStatusNotAtConstruction) {
  // "A" has devices 0 and 1, so 3 is out of range, yet it is stored and counted.
  DevManager manager = DevManager::Create(3, "A");
  EXPECT_EQ(manager.DevCount(), 1);
  capture_->Clear();
  EXPECT_EQ(manager.GetInitStatus(), Status::INVALID_ARGUMENT);
  EXPECT_TRUE(
      capture_->Contains("'dev.second < dev_num' FAILED! [Status: 0] device id  3  is "
                         "invalid for  A"));
  // Verify reports the failed device once, through the same check.
  capture_->Clear();
  EXPECT_EQ(manager.Verify(), Status::INVALID_ARGUMENT);
  // Verify must not repeat the complaint by running a check of its own on a device that has
  // already failed.
  EXPECT_EQ(capture_->Messages().size(), 1u);
  EXPECT_TRUE(capture_->Contains("'dev.second < dev_num' FAILED!"));
}

TEST_F(DevManagerTest, UnregisteredBackendMarksTheManagerInvalid) {
  DevManager manager = DevManager::Create(std::vector<int>{0}, "Nope");
  // Unlike a bad id, an unknown name is detected and logged during construction.
  EXPECT_TRUE(capture_->Contains("'binary::BackendFactory::IsValidBackend(name)' FAILED!"));
  EXPECT_TRUE(manager.impl()->Invalid());
  capture_->Clear();
  EXPECT_EQ(manager.GetInitStatus(), Status::INVALID_ARGUMENT);
  // An invalid manager fails at once, without going on to check device ids.
  EXPECT_FALSE(capture_->Contains("device id"));
}

TEST_F(DevManagerTest, CountReadAtEachQuery) {
  DevManager manager = DevManager::Create(std::vector<int>{1}, "B");
  EXPECT_EQ(manager.GetInitStatus(), Status::OK);
  // The manager is unchanged; only the backend's answer differs. A count cached at construction
  // would still give OK here.
  b_->SetDeviceNum(-1);
  EXPECT_EQ(manager.GetInitStatus(), Status::INVALID_ARGUMENT);
  EXPECT_TRUE(
      capture_->Contains("'dev_num >= 0' FAILED! [Status: 0] get device number failed "
                         "for  B"));
}

// The status check only asks whether the id is below the count, and -1 < 2 holds. Callers that may
// receive negative ids need Verify.
TEST_F(DevManagerTest, NegativeIdPassesTheStatusButNotVerify) {
  DevManager manager = DevManager::Create(-1, "A");
  EXPECT_EQ(manager.GetInitStatus(), Status::OK);
  EXPECT_EQ(manager.Verify(), Status::INVALID_ARGUMENT);
}

TEST_F(DevManagerTest, PairsAreResolvedOneByOne) {
  // The first and third pairs both resolve to A1, so the third is dropped as a duplicate.
  DevManager manager = DevManager::Create(Devs{{"a", 1}, {"B", 2}, {"A", 1}});
  EXPECT_EQ(ListOf(manager), (Devs{{"A", 1}, {"B", 2}}));
  EXPECT_EQ(manager.Verify(), Status::OK);
}

// Id 5 exceeds the device counts of both backends and still passes, because in this mode it is not
// checked against them. The mode holds one device, so asking for 7 still yields one, under
// whichever backend was requested.
TEST_F(DevManagerTest, AnyDeviceModeFitsEveryBackend) {
  DevManager any = DevManager::CreateSingleAnyDev(5);
  EXPECT_EQ(any.GetInitStatus(), Status::OK);
  EXPECT_EQ(any.Verify(), Status::OK);
  EXPECT_EQ(any.DevCount(), 1);
  EXPECT_EQ(ListOf(any.GetSubDevManager(1, "a")), (Devs{{"A", 5}}));
  EXPECT_EQ(ListOf(any.GetSubDevManager(7, "B")), (Devs{{"B", 5}}));
  // Two any-device managers are equal even when their ids differ.
  EXPECT_TRUE(any == DevManager::CreateSingleAnyDev(2));
}

TEST_F(DevManagerTest, ManagerWithoutImplementation) {
  DevManager none;
  EXPECT_EQ(none.GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_EQ(none.Verify(), Status::UNINITIALIZED);
  EXPECT_EQ(none.DevCount(), 0);
  // Two managers without an implementation are equal, but such a manager differs from one that
  // holds a device.
  EXPECT_TRUE(none == DevManager());
  EXPECT_FALSE(none == DevManager::Create(0, "A"));
  DevManager moved = DevManager::Create(0, "A");
  DevManager target(std::move(moved));
  EXPECT_EQ(moved.impl(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.DevCount(), 1);
}

TEST_F(DevManagerTest, EqualityComparesSetAndOrder) {
  // Names are resolved before the comparison, so an alias makes no difference. The order does: A0,
  // A1 is not equal to A1, A0.
  EXPECT_TRUE(DevManager::Create(std::vector<int>{0, 1}, "A") ==
              DevManager::Create(Devs{{"a", 0}, {"A", 1}}));
  EXPECT_TRUE(DevManager::Create(std::vector<int>{0, 1}, "A") !=
              DevManager::Create(std::vector<int>{1, 0}, "A"));
  EXPECT_TRUE(DevManager::Create(0, "A") != DevManager::Create(0, "B"));
}

TEST_F(DevManagerTest, SubManagersPickDevicesInInsertionOrder) {
  DevManager manager = DevManager::Create(Devs{{"A", 0}, {"B", 0}, {"A", 1}});
  // Each name takes the next device of that backend not yet used: "A" gets A0, then "a" gets A1.
  EXPECT_EQ(ListOf(manager.GetSubDevManager(std::vector<std::string>{"A", "a"})),
            (Devs{{"A", 0}, {"A", 1}}));
  EXPECT_EQ(manager.GetSubDevManager(std::vector<std::string>{"A", "C"}).impl(), nullptr);
  // All or nothing: a third "A" has no device left, so there is no partial result.
  EXPECT_EQ(manager.GetSubDevManager(std::vector<std::string>{"A", "A", "A"}).impl(), nullptr);
  // The result follows the order of the request, so B0 comes first although A0 was inserted before
  // it.
  EXPECT_EQ(ListOf(manager.GetSubDevManager(std::vector<std::string>{"B", "A"})),
            (Devs{{"B", 0}, {"A", 0}}));
  EXPECT_EQ(ListOf(manager.GetSubDevManager(2, "A")), (Devs{{"A", 0}, {"A", 1}}));
  EXPECT_EQ(ListOf(manager.GetSubDevManager(1, "a")), (Devs{{"A", 0}}));
  // The form that takes a count follows the same rule: 3 of 2 devices is refused, and so are a
  // count of 0 and a backend that is not in the list.
  EXPECT_EQ(manager.GetSubDevManager(3, "A").impl(), nullptr);
  EXPECT_EQ(manager.GetSubDevManager(0, "A").impl(), nullptr);
  EXPECT_EQ(manager.GetSubDevManager(1, "C").impl(), nullptr);
}

}  // namespace
}  // namespace vorn
