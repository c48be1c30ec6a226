/*
 * Pins down the defaults, the setters and the copy and move behaviour of the option, run option
 * and weight manager handles. Copies of a handle share one state, and a move leaves the source
 * without it. The tests read fields through impl(), or through getters for the run option, to see
 * which object a setter reached.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_device.h"
#include "vorn/vorn_module.h"
#include "vorn_dev_manager_impl.h"
#include "vorn_module_option_impl.h"

namespace vorn::testing {
namespace {

TEST(ModuleOptionTest, DefaultsOfTheThreeOptions) {
  const Module::Option option;
  const Module::Option::OptionImpl& impl = *option.impl();
  ASSERT_NE(impl.dev_manager_.impl(), nullptr);
  EXPECT_TRUE(impl.dev_manager_.impl()->IsAnyDev());
  EXPECT_EQ(impl.dev_manager_.impl()->AnyDevId(), 0);
  EXPECT_EQ(Module::Option(3).impl()->dev_manager_.impl()->AnyDevId(), 3);
  EXPECT_EQ(impl.weight_manager_.GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_FALSE(impl.inout_use_reserved_);
  EXPECT_TRUE(impl.dummy_tensors_.empty());
  EXPECT_EQ(impl.profile_, 0U);
  EXPECT_TRUE(impl.io_lazy_mode_);
  EXPECT_FALSE(impl.host_lazy_loading_);
  EXPECT_FALSE(impl.model_offset_.has_value());

  const Module::RunOption run;
  EXPECT_EQ(run.GetRounds(), 1);
  EXPECT_EQ(run.GetCoreMask(), 0);

  EXPECT_EQ(Module::WeightManager().GetInitStatus(), Status::UNINITIALIZED);
}

TEST(ModuleOptionTest, SettersChainAndEveryCopySeesThem) {
  Module::Option option;
  Module::Option copy = option;
  std::vector<std::string> dummies = {"a", "b"};
  copy.EnableIOLazyMode(false)
      .EnableHostLazyLoading(true)
      .EnableProfile(7)
      .SetDummyTensors(dummies)
      .SetModelOffset(64, 128);
  // Reads through the original although the setters ran on the copy, so a pass proves that the two
  // share one implementation.
  const Module::Option::OptionImpl& impl = *option.impl();
  EXPECT_FALSE(impl.io_lazy_mode_);
  EXPECT_TRUE(impl.host_lazy_loading_);
  EXPECT_EQ(impl.profile_, 7U);
  EXPECT_EQ(impl.dummy_tensors_, dummies);
  EXPECT_EQ(impl.model_offset_, std::make_pair(uint64_t{64}, uint64_t{128}));
  // The option's own list handed back changes nothing.
  option.SetDummyTensors(option.impl()->dummy_tensors_);
  EXPECT_EQ(impl.dummy_tensors_, dummies);

  Module::RunOption run;
  Module::RunOption run_copy = run;
  run_copy.Rounds(3).CoreMask(0x5);
  EXPECT_EQ(run.GetRounds(), 3);
  EXPECT_EQ(run.GetCoreMask(), 0x5);
}

TEST(ModuleOptionTest, ReservedMemoryIsChosenOnlyByTheExactText) {
  struct Case {
    // Setter calls in order. The choice is sticky: {"reserved", "default"} still ends as true,
    // because other text leaves the flag as it is.
    std::vector<std::string> calls;
    bool reserved;
  };
  const std::vector<Case> cases = {
      {{"Reserved"}, false}, {{"reserved "}, false},   {{""}, false},
      {{"reserved"}, true},  {{"reserved", ""}, true}, {{"reserved", "default"}, true},
  };
  for (const Case& c : cases) {
    // A fresh option per case, since a flag once set would carry over.
    Module::Option option;
    for (const std::string& type : c.calls) {
      option.SetInOutDftMemType(type);
    }
    EXPECT_EQ(option.impl()->inout_use_reserved_, c.reserved) << ::testing::PrintToString(c.calls);
  }
}

TEST(ModuleOptionTest, MovedFromOptionsStartAfreshOnTheirNextSetter) {
  Module::Option option;
  option.EnableProfile(9);
  Module::Option taken = std::move(option);
  // The source is left with no implementation, so impl() must not be dereferenced until a setter
  // has made a new one.
  EXPECT_EQ(option.impl(), nullptr);  // NOLINT(bugprone-use-after-move)
  option.EnableHostLazyLoading(true);
  ASSERT_NE(option.impl(), nullptr);
  // 0 and not 9: the setter started from new defaults instead of reaching back to the moved state.
  EXPECT_EQ(option.impl()->profile_, 0U);
  EXPECT_EQ(taken.impl()->profile_, 9U);

  Module::RunOption run;
  run.Rounds(4);
  Module::RunOption run_taken = std::move(run);
  // A getter works on the emptied handle too, and answers with the default.
  EXPECT_EQ(run.GetRounds(), 1);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(run_taken.GetRounds(), 4);
}

TEST(ModuleOptionTest, WeightManagerHandlesShareOneManager) {
  // Has to come first, because the device manager below is created by the fake backend's name.
  RegisterFakeBackend();
  Module::WeightManager manager =
      Module::WeightManager::CreateWeightManager(DevManager::Create(0, kFakeBackendName));
  EXPECT_EQ(manager.GetInitStatus(), Status::OK);
  const Module::WeightManager copy = manager;
  EXPECT_EQ(copy.impl(), manager.impl());

  const Module::Option option(manager);
  EXPECT_EQ(option.impl()->weight_manager_.impl(), manager.impl());
  // Unlike the default option, one built from a weight manager holds no device manager of its own,
  // so its impl() is null.
  EXPECT_EQ(option.impl()->dev_manager_.impl(), nullptr);

  Module::WeightManager taken = std::move(manager);
  EXPECT_EQ(manager.GetInitStatus(), Status::UNINITIALIZED);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(taken.impl(), copy.impl());
  EXPECT_EQ(Module::WeightManager::CreateWeightManager(0).GetInitStatus(), Status::OK);
}

}  // namespace
}  // namespace vorn::testing
