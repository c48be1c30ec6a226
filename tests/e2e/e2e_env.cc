/*
 * Runs each end-to-end test against the simulated driver and gives it helpers for tensors, model
 * files and launch records. Log capture starts first, the test's own settings are applied next,
 * and the simulator library is opened last. Launches reads the call log through that library, so
 * it needs a SetUp that has succeeded.
 */
#include "e2e_env.h"

#include <iostream>

#include "fake_device.h"
#include "vorn/vorn_tensor_info.h"
#include "vorn_tools/model_writer.h"
#include "vorn_tools/sample_models.h"

namespace vorn::testing {

namespace {

// spdlog's level numbers, as the log handler receives them.
constexpr int32_t kSpdlogWarnLevel = 3;

}  // namespace

Tensor FloatTensor(const std::vector<int64_t>& shape, std::vector<float>& values) {
  // The byte size comes from values and not from shape, so the caller must keep the two in
  // agreement.
  return Tensor::CreateHostTensor(TensorInfo::CreateNDInfo(shape, DataType::FLOAT32),
                                  values.size() * sizeof(float), values.data());
}

std::vector<float> Floats(const Tensor& tensor) {
  const auto* data = static_cast<const float*>(tensor.Data());
  if (data == nullptr) {
    return {};
  }
  // MemSize is in bytes: 256 bytes make 64 floats.
  return std::vector<float>(data, data + tensor.MemSize() / sizeof(float));
}

std::vector<float> Ramp(size_t count, float first, float step) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) {
    values[i] = first + step * static_cast<float>(i);
  }
  return values;
}

std::vector<float> Sum(const std::vector<float>& a, const std::vector<float>& b) {
  // The result takes the length of a, so b must be at least as long.
  std::vector<float> sum(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    sum[i] = a[i] + b[i];
  }
  return sum;
}

void E2eTest::SetUp() {
  capture_ = CaptureAllLogLines();
  // An override may still change settings_ or the environment here, because both come before the
  // simulator is opened.
  Configure();
  test::ApplySimSettings(settings_);
  test::UseDriverDir(test::DefaultSimPaths().library_dir, true);
  lib_ = test::SimLibrary::Open(test::DefaultSimPaths().LibraryPath());
  ASSERT_NE(lib_, nullptr);
}

void E2eTest::TearDown() {
  if (HasFailure()) {
    for (const CapturedLine& line : capture_->Lines()) {
      if (line.level >= kSpdlogWarnLevel) {
        std::cerr << line.text;
      }
    }
  }
}

std::string E2eTest::WriteModel(const tools::ModelPlan& plan, const std::string& file) {
  const std::string path = scratch_.Path(file);
  std::string error;
  // ASSERT_EQ needs a function returning void, so a failure here is recorded and the path is
  // returned all the same.
  EXPECT_EQ(tools::WriteModelFile(plan, path, &error), OK) << error;
  return path;
}

std::string E2eTest::WriteSample(const std::string& name) {
  tools::ModelPlan plan;
  std::string error;
  EXPECT_EQ(tools::MakeSampleModel(name, &plan, &error), OK) << error;
  return WriteModel(plan, name + ".ymx");
}

std::vector<Launch> E2eTest::Launches() const {
  std::vector<Launch> launches;
  for (const vornsim_call_record_t& call : test::LoggedCalls(control(), "vsa_kernel_launch")) {
    launches.push_back(
        Launch{call.args[0], call.args[1], call.args[4], static_cast<uint32_t>(call.args[9])});
  }
  return launches;
}

}  // namespace vorn::testing
