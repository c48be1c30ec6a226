#pragma once

// The fake local backend entry, and helpers that load writer models into
// backends of it and read device memory back.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "fake_local_backend.h"
#include "vorn_tools/model_plan.h"
#include "vorn_weight_manager.h"

namespace vorn::testing {

// A model for the fake local backend with `core_num` cores and one kernel.
tools::ModelPlan LocalModel(const std::string& name, int32_t core_num = 4);

tools::TensorPlan Float32Tensor(const std::string& name, int64_t count);
tools::WeightPlan FloatWeight(const std::string& name, const std::vector<float>& values);
// `count` bytes of `seed`, `seed` + 1, ... (wrapping).
tools::WeightPlan ByteWeight(const std::string& name, size_t count, uint8_t seed);

class LocalBackendTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::unique_ptr<FakeLocalBackend> MakeBackend();
  std::shared_ptr<binary::WeightManagerBase> MakeWeightManager();
  // MakeBackend, then the base Init with `plan` through `weight_manager` (a
  // new one when null); the status goes to `status`.
  std::unique_ptr<FakeLocalBackend> InitBackend(
      const tools::ModelPlan& plan, Status* status,
      std::shared_ptr<binary::WeightManagerBase> weight_manager = nullptr);

  // `size` bytes of device memory at `address`; empty when it is not there.
  std::vector<uint8_t> ReadDevice(uint64_t address, uint64_t size) const;
  std::vector<float> ReadFloats(const Buffer& buffer, size_t count) const;
  void WriteFloats(Buffer& buffer, const std::vector<float>& values) const;

  bool Logged(const std::string& fragment) const { return capture_->Contains(fragment); }
  size_t CountLogged(const std::string& fragment) const;

  std::shared_ptr<LogCapture> capture_;
  std::shared_ptr<FakeDevice> device_;
  std::vector<std::shared_ptr<LoadedModel>> models_;
};

}  // namespace vorn::testing
