/*
 * Builds model and container bytes with the writer tools and prepares the log capture and the fake
 * backend around each test. A sample becomes a plan aimed at the backend's alias, tests may change
 * that plan, and Build turns it into bytes to load. The builders report errors without stopping
 * the test.
 */
#include "module_fixture.h"

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "vorn_tools/container_writer.h"
#include "vorn_tools/model_writer.h"
#include "vorn_tools/sample_models.h"

namespace vorn::testing {

tools::ModelPlan Sample(const std::string& name) {
  tools::ModelPlan plan;
  std::string error;
  EXPECT_EQ(tools::MakeSampleModel(name, &plan, &error), OK) << error;
  plan.Target(kModuleBackendAlias);
  return plan;
}

tools::ModelPlan DenseAdd() {
  tools::ModelPlan plan = Sample("add");
  // Strides count bytes: with 8 floats to a row this gives {32, 4}.
  const tools::Dims dense = {tools::kAddCols * sizeof(float), sizeof(float)};
  plan.inputs->front().Strides(dense);
  plan.outputs->front().Strides(dense);
  return plan;
}

ModelBytes Build(const tools::ModelPlan& plan) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_EQ(tools::BuildModel(plan, &bytes, &error), OK) << error;
  return ModelBytes(bytes);
}

ModelBytes BuildSample(const std::string& name) { return Build(Sample(name)); }

ModelBytes BuildSampleContainer() {
  tools::ContainerPlan plan;
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_EQ(tools::MakeSampleContainer(&plan, &error), OK) << error;
  EXPECT_EQ(tools::BuildContainer(plan, &bytes, &error), OK) << error;
  return ModelBytes(bytes);
}

std::vector<std::string> SampleNames() {
  std::vector<std::string> names;
  for (const tools::SampleModel& sample : tools::SampleModels()) {
    names.push_back(sample.name);
  }
  return names;
}

void ModuleTest::TearDown() {
  if (!HasFailure()) {
    return;
  }
  for (const CapturedLine& line : log_->Lines()) {
    // Only a failed test gets here, and only its error lines are printed.
    if (line.text.find("[error]") != std::string::npos) {
      std::cerr << line.text;
    }
  }
}

void ModuleTest::SetUp() {
  log_ = CaptureAllLogLines();
  device_ = RegisterModuleBackend();
}

void DenseAddModuleTest::SetUp() {
  // Must come first, since the load below needs the registered backend.
  ModuleTest::SetUp();
  bytes_ = Build(DenseAdd());
  module_ = Module::LoadFromMem(bytes_.data(), bytes_.size());
  ASSERT_TRUE(module_);
}

}  // namespace vorn::testing
