#pragma once

// Writer models for the first family's backend and weight manager, and a
// fixture that loads them into backends the registry makes, on the
// simulator reached through the real driver search.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/ra5/vorn_ra5_backend.h"
#include "ra5_test_env.h"
#include "vorn_binary.h"
#include "vorn_tools/model_plan.h"
#include "vorn_weight_manager.h"

namespace vorn::testing {

// A model manager over writer bytes that it keeps alive.
struct Ra5Model {
  std::vector<uint8_t> bytes;
  std::shared_ptr<binary::ModelManager> manager = std::make_shared<binary::ModelManager>();
};

// Writes and loads `plan`; a writer or load failure fails the current test.
std::shared_ptr<Ra5Model> LoadRa5Model(const tools::ModelPlan& plan);

// A program that does nothing, `padding` constant bytes making its size
// tell it apart.
std::vector<uint8_t> NopProgram(size_t padding = 0);

// A model for `core_num` cores, no tensors, whose kernels are `images`.
tools::ModelPlan ImageModel(const std::string& name, std::vector<tools::ElfImage> images,
                            int32_t core_num = 4);

// One vsa_kernel_launch the simulator recorded.
struct LaunchRecord {
  void* stream;
  uint64_t kernel;
  uint64_t size;
  uint64_t words;
  int64_t core_num;
  int64_t tile_num;
  uint32_t config;
};

class Ra5BackendTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Settings read once per process (simulator, dumps) go here.
  virtual void Configure() {}

  const test::SimControl& control() const { return lib_->control(); }
  std::shared_ptr<binary::WeightManagerBase> MakeWeightManager();
  // A backend made by the registry, initialised with `plan`; its buffers are
  // allocated when the initialisation succeeded.
  std::unique_ptr<binary::ra5::Ra5VsaBackend> InitBackend(
      const tools::ModelPlan& plan, Status* status,
      std::shared_ptr<binary::WeightManagerBase> weight_manager = nullptr);
  // A stream of device 0 serving the cores of `core_mask`; destroyed at the
  // end of the test.
  void* NewStream(uint32_t core_mask = 0xF);
  // The launches since the last ClearCalls, in order.
  std::vector<LaunchRecord> Launches() const;
  void ClearCalls() const { control().vornsim_clear_call_log(); }
  // `size` bytes of device memory at `address` (either form).
  std::vector<uint8_t> DeviceBytes(uint64_t address, uint64_t size) const;
  bool IsLive(uint64_t address) const;

  test::SimSettings settings_;
  std::shared_ptr<LogCapture> capture_;
  std::unique_ptr<test::SimLibrary> lib_;
  std::vector<std::shared_ptr<Ra5Model>> models_;
  std::vector<void*> streams_;
  ScratchDir scratch_;
};

}  // namespace vorn::testing
