#include "module_fixture.h"

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "vorn_tools/container_writer.h"
#include "vorn_tools/model_writer.h"
#include "vorn_tools/sample_models.h"

namespace vorn::testing {

tools::ModelSpec Sample(const std::string& name) {
  tools::ModelSpec spec;
  std::string error;
  EXPECT_EQ(tools::MakeSampleModel(name, &spec, &error), OK) << error;
  spec.Target(kModuleBackendAlias);
  return spec;
}

tools::ModelSpec DenseAdd() {
  tools::ModelSpec spec = Sample("add");
  const tools::Dims dense = {tools::kAddCols * sizeof(float), sizeof(float)};
  spec.inputs->front().Strides(dense);
  spec.outputs->front().Strides(dense);
  return spec;
}

ModelBytes Build(const tools::ModelSpec& spec) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_EQ(tools::BuildModel(spec, &bytes, &error), OK) << error;
  return ModelBytes(bytes);
}

ModelBytes BuildSample(const std::string& name) { return Build(Sample(name)); }

ModelBytes BuildSampleContainer() {
  tools::ContainerSpec spec;
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_EQ(tools::MakeSampleContainer(&spec, &error), OK) << error;
  EXPECT_EQ(tools::BuildContainer(spec, &bytes, &error), OK) << error;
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
    if (line.text.find("[error]") != std::string::npos) {
      std::cerr << line.text;
    }
  }
}

void ModuleTest::SetUp() {
  log_ = CaptureAllLogLines();
  device_ = RegisterModuleBackend();
}

}  // namespace vorn::testing
