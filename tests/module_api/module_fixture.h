#pragma once

// What the Module tests share besides the backend: the writer's models
// aimed at it (its kernel computes output 0 = input 0 + rounds * the sum of
// the weights, so the add sample really adds) and a fixture that captures
// every log line.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_log.h"
#include "module_backend.h"
#include "vorn/vorn_module.h"
#include "vorn_tools/model_plan.h"

namespace vorn::testing {

// A writer sample that targets kModuleBackendAlias.
tools::ModelPlan Sample(const std::string& name);
// The add sample with x and y stored densely: the fake kernel then adds
// exactly the bias (its rows are otherwise padded to 64 elements).
tools::ModelPlan DenseAdd();
ModelBytes Build(const tools::ModelPlan& plan);
ModelBytes BuildSample(const std::string& name);
// The writer's sample container (two devices running the add sample).
ModelBytes BuildSampleContainer();
// The names of the writer's samples.
std::vector<std::string> SampleNames();

// Every log line captured; the backend registered before each test.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // A failed test shows the error lines it caused.
  void TearDown() override;

  std::shared_ptr<LogCapture> log_;
  std::shared_ptr<FakeDevice> device_;
};

// ModuleTest with DenseAdd() loaded from memory into module_.
class DenseAddModuleTest : public ModuleTest {
 protected:
  void SetUp() override;

  ModelBytes bytes_;
  Module module_;
};

}  // namespace vorn::testing
