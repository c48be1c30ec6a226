#pragma once

// A fake backend entry with four cores, and helpers that load writer models
// into backends of it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_device.h"
#include "vorn_binary.h"
#include "vorn_tools/model_plan.h"
#include "vorn_weight_manager.h"

namespace vorn::testing {

inline constexpr int64_t kFakeCores = 4;

// A model manager over writer bytes that it keeps alive.
struct LoadedModel {
  std::vector<uint8_t> bytes;
  std::shared_ptr<binary::ModelManager> manager = std::make_shared<binary::ModelManager>();
};

// Writes and loads `plan`; a writer or load failure fails the current test.
std::shared_ptr<LoadedModel> LoadModel(const tools::ModelPlan& plan);

// A model for the fake backend: target set, one core count, no tensors.
tools::ModelPlan FakeModel(const std::string& name, int32_t core_num = kFakeCores);

tools::TensorPlan Int8Tensor(const std::string& name, tools::Dims shape = {2, 64});

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A backend made by the registry for the fake entry.
  std::unique_ptr<FakeBackend> MakeBackend();
  std::shared_ptr<binary::WeightManagerBase> MakeWeightManager(int device_id = 0);
  // MakeBackend, then Init with `plan` through `weight_manager` (a new one for
  // device 0 when null); the status goes to `status`.
  std::unique_ptr<FakeBackend> InitBackend(
      const tools::ModelPlan& plan, Status* status,
      std::shared_ptr<binary::WeightManagerBase> weight_manager = nullptr);

  bool Logged(const std::string& fragment) const { return capture_->Contains(fragment); }

  std::shared_ptr<LogCapture> capture_;
  std::shared_ptr<FakeDevice> device_;
  std::vector<std::shared_ptr<LoadedModel>> models_;
};

}  // namespace vorn::testing
