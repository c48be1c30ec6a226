#pragma once

// What the end-to-end tests share: the simulator chosen through the
// environment as a user would choose it, writer models in files, host
// tensors and the simulator's record of the launches.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_log.h"
#include "scratch_dir.h"
#include "sim_fixture.h"
#include "vorn/vorn_module.h"
#include "vorn/vorn_tensor.h"
#include "vorn_tools/model_plan.h"

namespace vorn::testing {

// A FLOAT32 host tensor of `shape` over `values`, which must outlive it.
Tensor FloatTensor(const std::vector<int64_t>& shape, std::vector<float>& values);
// The elements of a contiguous FLOAT32 host tensor.
std::vector<float> Floats(const Tensor& tensor);
// `count` values from `first` in steps of `step`.
std::vector<float> Ramp(size_t count, float first, float step);
// a[i] + b[i].
std::vector<float> Sum(const std::vector<float>& a, const std::vector<float>& b);

// One vsa_kernel_launch the simulator recorded.
struct Launch {
  uint64_t stream;
  uint64_t kernel;
  uint64_t words;
  uint32_t config;
};

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Settings read once per process go here.
  virtual void Configure() {}

  // Writes `plan` into the scratch directory; returns the file's path.
  std::string WriteModel(const tools::ModelPlan& plan, const std::string& file);
  // Writes the writer's sample `name`.
  std::string WriteSample(const std::string& name);
  std::vector<Launch> Launches() const;
  const test::SimControl& control() const { return lib_->control(); }

  test::SimSettings settings_;
  std::shared_ptr<LogCapture> capture_;
  std::unique_ptr<test::SimLibrary> lib_;
  ScratchDir scratch_;
};

}  // namespace vorn::testing
