// Writer models loaded from files and run through the public Module API on
// the simulator: weights in a section's data and in raw_data, a stripped
// model sharing them through one weight manager, rounds and launch configs
// reaching the kernel, two modules on two threads with their own streams,
// and weights placed in drm memory when reserved memory runs out.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_env.h"
#include "vorn/vorn_stream.h"
#include "vorn_sim/program_builder.h"
#include "vorn_tools/sample_models.h"

namespace vorn::testing {
namespace {

using sim::ElemType;
using sim::ProgramBuilder;
using tools::kAddCols;
using tools::kAddRows;

constexpr size_t kAddCount = kAddRows * kAddCols;

// Sets x, runs with sync and returns y.
std::vector<float> RunAdd(Module& module, std::vector<float> x) {
  // x is taken by value because FloatTensor needs a mutable vector that outlives the tensor. This
  // copy lives until the output has been read.
  EXPECT_EQ(module.SetInput("x", FloatTensor({kAddRows, kAddCols}, x)), OK);
  EXPECT_EQ(module.Run(true), OK);
  return Floats(module.GetOutput("y"));
}

// The parameter is the name of a writer sample, so every place for the weights has to pass the
// same assertions.
class E2eSampleTest : public E2eTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(E2eSampleTest, TheAddSampleAddsItsBias) {
  Module module = Module::LoadFromFile(WriteSample(GetParam()));
  ASSERT_EQ(module.GetInitStatus(), OK);
  EXPECT_EQ(module.GetBackendName(), "Ra5VsaBackend");
  EXPECT_EQ(module.GetCoreNum(), 4);
  EXPECT_EQ(module.GetInputNum(), 1u);
  EXPECT_EQ(module.GetOutputNum(), 1u);

  const std::vector<float> x = Ramp(kAddCount, -3.0f, 0.25f);
  // The vectors are compared exactly, so the kernel must give the same floats as the host's own
  // addition.
  EXPECT_EQ(RunAdd(module, x), Sum(x, tools::AddSampleBias()));
  // New input on the same module: output left over from the first run would not match this sum.
  const std::vector<float> again = Ramp(kAddCount, 100.0f, -1.0f);
  EXPECT_EQ(RunAdd(module, again), Sum(again, tools::AddSampleBias())) << "a second run";
}

INSTANTIATE_TEST_SUITE_P(WeightPlaces, E2eSampleTest, ::testing::Values("add", "add_raw"));

TEST_F(E2eTest, AStrippedModelRunsOnTheWeightsOfTheCompleteOne) {
  Module::WeightManager weights = Module::WeightManager::CreateWeightManager(0);
  ASSERT_EQ(weights.GetInitStatus(), OK);
  // The complete model is loaded first, since its file brings the weights that the stripped one
  // looks for in the shared manager.
  Module complete = Module::LoadFromFile(WriteSample("add"), Module::Option(weights));
  ASSERT_EQ(complete.GetInitStatus(), OK);
  Module stripped = Module::LoadFromFile(WriteSample("add_stripped"), Module::Option(weights));
  ASSERT_EQ(stripped.GetInitStatus(), OK);

  const std::vector<float> x = Ramp(kAddCount, 1.0f, 1.0f);
  EXPECT_EQ(RunAdd(stripped, x), Sum(x, tools::AddSampleBias()));
  EXPECT_EQ(RunAdd(complete, x), Sum(x, tools::AddSampleBias()));

  // The same file without the shared manager has to fail, which ties the success above to the
  // weights of the complete model.
  Module alone = Module::LoadFromFile(WriteSample("add_stripped"));
  EXPECT_NE(alone.GetInitStatus(), OK) << "its weights were never uploaded";
}

// Outputs the rounds and the config of each launch, 8 bytes each.
tools::ModelPlan LaunchValuesModel() {
  // No inputs and two outputs. Each output is two uint32 elements wide, the room one 8-byte launch
  // value takes.
  ProgramBuilder program(0, 2);
  program.StoreValue(ProgramBuilder::Output(0, ElemType::kUint32, 2), sim::LaunchValue::kRounds);
  program.StoreValue(ProgramBuilder::Output(1, ElemType::kUint32, 2), sim::LaunchValue::kConfig);
  return tools::ModelPlan::Basic("launch_values")
      .Output(tools::TensorPlan::Nd("rounds", tools::dtype::kUInt32, {2}))
      .Output(tools::TensorPlan::Nd("config", tools::dtype::kUInt32, {2}))
      .Kernel(tools::KernelPlan::Entry(tools::kKernelEntrySection, program.Build()))
      .Target("ra5");
}

uint32_t FirstWord(const Tensor& tensor) {
  const auto* words = static_cast<const uint32_t*>(tensor.Data());
  // Missing data reads as 0, a value no step below expects, so it fails the comparison instead of
  // crashing.
  return words != nullptr ? words[0] : 0;
}

TEST_F(E2eTest, RoundsAndTheLaunchConfigReachTheKernel) {
  Module module = Module::LoadFromFile(WriteModel(LaunchValuesModel(), "values.ymx"));
  ASSERT_EQ(module.GetInitStatus(), OK);
  struct Step {
    int64_t rounds;
    uint32_t config;
  };
  // The config follows the rounds for 3 and 1 but is 1 for 7 rounds, so it is not a plain copy of
  // them. All steps use one module, so a config of 3 kept from the first run would show up in the
  // second.
  for (const Step step : {Step{3, 3}, Step{1, 1}, Step{7, 1}}) {
    ASSERT_EQ(module.Run(true, Module::RunOption().Rounds(step.rounds)), OK);
    EXPECT_EQ(FirstWord(module.GetOutput("rounds")), step.rounds);
    EXPECT_EQ(FirstWord(module.GetOutput("config")), step.config);
  }
}

TEST_F(E2eTest, TwoModulesRunOnTwoThreadsWithTheirOwnStreams) {
  const std::string path = WriteSample("add");
  // Both modules load the same file, but each has its own stream and is touched by one thread only
  // once the work starts.
  Module modules[2] = {Module::LoadFromFile(path), Module::LoadFromFile(path)};
  Stream streams[2] = {Stream(true), Stream(false)};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(modules[i].GetInitStatus(), OK);
    ASSERT_EQ(modules[i].SetStream(streams[i]), OK);
  }
  // Cleared after loading, so the counts at the end cover the launches of the runs alone.
  control().vornsim_clear_call_log();

  constexpr int kRuns = 40;
  auto work = [&](int which) {
    for (int run = 0; run < kRuns; ++run) {
      // The first element tells thread and run apart: run 5 starts at 5 on module 0 and at 1005 on
      // module 1. A result from the wrong module or an earlier run therefore fails the comparison.
      std::vector<float> x = Ramp(kAddCount, static_cast<float>(which * 1000 + run), 0.5f);
      // A failed ASSERT leaves only this lambda, so the other thread carries on and the launch
      // count at the end falls short.
      ASSERT_EQ(modules[which].SetInput("x", FloatTensor({kAddRows, kAddCols}, x)), OK);
      // Even runs wait inside Run. Odd runs return first and wait in Sync, which has to come
      // before the output is read.
      if (run % 2 == 0) {
        ASSERT_EQ(modules[which].Run(true), OK);
      } else {
        ASSERT_EQ(modules[which].Run(false), OK);
        ASSERT_EQ(modules[which].Sync(), OK);
      }
      ASSERT_EQ(Floats(modules[which].GetOutput("y")), Sum(x, tools::AddSampleBias()))
          << "module " << which << ", run " << run;
    }
  };
  std::thread other(work, 1);
  work(0);
  // Joined before the call log is read, so that the launches of both threads are in it.
  other.join();

  std::set<uint64_t> launch_streams;
  for (const Launch& launch : Launches()) {
    launch_streams.insert(launch.stream);
  }
  EXPECT_EQ(launch_streams.size(), 2u);
  // One launch for each run: 2 modules times 40 runs make 80.
  EXPECT_EQ(Launches().size(), 2u * kRuns);
}

// y = x + bias over 64 KiB of FLOAT32, dense.
tools::ModelPlan WideAddModel(const std::vector<float>& bias) {
  // The shape is fixed while the program's element counts come from bias.size(), so bias must hold
  // 64 * 256 = 16384 values.
  const int64_t rows = 64, cols = 256;
  ProgramBuilder program(1, 1);
  program.Add(ProgramBuilder::Output(0, ElemType::kFloat32, bias.size()),
              ProgramBuilder::Input(0, ElemType::kFloat32, bias.size()),
              ProgramBuilder::Weight(0, ElemType::kFloat32, bias.size()));
  // Strides are in bytes: 256 * 4 = 1024 from row to row and 4 from element to element, which
  // leaves no gaps.
  const tools::Dims dense = {cols * static_cast<int64_t>(sizeof(float)), sizeof(float)};
  return tools::ModelPlan::Basic("wide_add")
      .Input(tools::TensorPlan::Nd("x", tools::dtype::kFloat32, {rows, cols}).Strides(dense))
      .Output(tools::TensorPlan::Nd("y", tools::dtype::kFloat32, {rows, cols}).Strides(dense))
      .Weights(tools::WeightSectionPlan::InRawData({tools::WeightPlan::OfValues("bias", bias)}))
      .Kernel(tools::KernelPlan::Entry(tools::kKernelEntrySection, program.Build()))
      .Target("ra5");
}

class E2eReservedShortTest : public E2eTest {
  // 16 KiB is a quarter of the 64 KiB bias, so the weights cannot fit in reserved memory. SetUp
  // calls this before it applies the settings.
  void Configure() override { settings_.reserved_bytes = 16 * 1024; }
};

TEST_F(E2eReservedShortTest, WeightsGoToDrmMemoryWhenReservedMemoryIsShort) {
  const std::vector<float> bias = Ramp(64 * 256, 0.0f, 0.125f);
  Module module = Module::LoadFromFile(WriteModel(WideAddModel(bias), "wide.ymx"));
  ASSERT_EQ(module.GetInitStatus(), OK);
  std::vector<float> x = Ramp(bias.size(), 5.0f, -0.5f);
  ASSERT_EQ(module.SetInput("x", FloatTensor({64, 256}, x)), OK);
  ASSERT_EQ(module.Run(true), OK);
  EXPECT_EQ(Floats(module.GetOutput("y")), Sum(x, bias));
  // The sum shows that the kernel read the right weights. This line adds that the fallback did not
  // itself report a shortage.
  EXPECT_FALSE(capture_->Contains("drm memory is not enough"));
}

}  // namespace
}  // namespace vorn::testing
