// Running a loaded model: the whole road from input to output on the fake
// local backend, failures of the launch and of the synchronisation, changing
// the stream, and the small queries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_fixture.h"
#include "vorn/vorn_module.h"
#include "vorn_stream_impl.h"
#include "vorn_tools/sample_models.h"

namespace vorn::testing {
namespace {

// The values start at -7, so the input mixes signs: index 0 gives -7, index 7 gives 0, index 8
// gives 1. Small whole numbers are exact in a float, so the conversion loses nothing.
std::vector<float> Iota(size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) {
    values[i] = static_cast<float>(i) - 7.0F;
  }
  return values;
}

// Reads through Data() directly, so the tensor must be in host memory. Size() is in bytes, hence
// the division. The returned vector is a copy and does not depend on the tensor's lifetime.
std::vector<float> Floats(const Tensor& host) {
  const auto* first = static_cast<const float*>(host.Data());
  return std::vector<float>(first, first + host.Info().Size() / sizeof(float));
}

class ModuleRunTest : public DenseAddModuleTest {
 protected:
  // Sets x and returns x + rounds * bias.
  std::vector<float> SetX(int64_t rounds) {
    // Kept in the fixture rather than in a local, so the pointer given to the tensor below stays
    // valid after this method returns, until the next SetX.
    input_ = Iota(tools::kAddRows * tools::kAddCols);
    Tensor x = Tensor::CreateHostTensor(
        TensorInfo::CreateNDInfo({tools::kAddRows, tools::kAddCols}, FLOAT32),
        input_.size() * sizeof(float), input_.data());
    EXPECT_EQ(module_.SetInput("x", x), OK);
    std::vector<float> expected = input_;
    const std::vector<float> bias = tools::AddSampleBias();
    // The model's bias is added once per round: with rounds = 3, element 0 becomes -7 + 3 *
    // bias[0].
    for (size_t i = 0; i < expected.size(); ++i) {
      expected[i] += static_cast<float>(rounds) * bias[i];
    }
    return expected;
  }

  std::vector<float> input_;
};

TEST_F(ModuleRunTest, InputRunOutput) {
  const std::vector<float> expected = SetX(1);
  EXPECT_EQ(module_.Run(true), OK);
  const Tensor y = module_.GetOutput("y");
  ASSERT_EQ(y.GetInitStatus(), OK);
  EXPECT_EQ(y.Device(), Device::CPU);
  EXPECT_EQ(Floats(y), expected);
  EXPECT_TRUE(log_->Contains(" Run sync : true"));
  EXPECT_TRUE(log_->Contains("[VORN] Stream Sync: 0x"));
}

TEST_F(ModuleRunTest, RoundsReachTheLaunchAndRunWithoutSyncThenSync) {
  const std::vector<float> expected = SetX(3);
  // Run(false) does not wait for the result, so the output may be read only after the Sync below.
  EXPECT_EQ(module_.Run(false, Module::RunOption().Rounds(3).CoreMask(5)), OK);
  EXPECT_EQ(module_.Sync(), OK);
  EXPECT_EQ(Floats(module_.GetOutput("y")), expected);
  ASSERT_EQ(TrackedLocalBackend::Last()->launches.size(), 1u);
  EXPECT_EQ(TrackedLocalBackend::Last()->launches[0].rounds, 3);
  EXPECT_TRUE(log_->Contains("Run with stream_=0x"));
  EXPECT_TRUE(log_->Contains(" rounds=3"));
}

TEST_F(ModuleRunTest, FailedLaunchIsAnUndefinedError) {
  TrackedLocalBackend::Last()->launch_result = ERR_KERNEL;
  // The backend's own code is not passed on: ERR_KERNEL from the launch comes out of Run as
  // ERR_UNDEFINED.
  EXPECT_EQ(module_.Run(true), ERR_UNDEFINED);
  EXPECT_TRUE(log_->Contains("Execute(stream_.impl()->GetRawStream(), option.GetRounds())"));
  EXPECT_EQ(device_->CountCalls(FakeOp::kSynchronizeStream), 0u) << "no sync after a failed run";
  // The fake keeps its launch result until it is changed, so it has to be reset before the second
  // Run.
  TrackedLocalBackend::Last()->launch_result = OK;
  EXPECT_EQ(module_.Run(true), OK) << "the stream's lock was released";
}

TEST_F(ModuleRunTest, FailedSynchronisation) {
  // The fault stays active, so it hits both the Sync inside Run and the direct Sync. Run replaces
  // the code by ERR_UNDEFINED, while the direct call returns ERR_KERNEL unchanged.
  device_->FailOn(FakeOp::kSynchronizeStream, ERR_KERNEL);
  EXPECT_EQ(module_.Run(true), ERR_UNDEFINED);
  EXPECT_TRUE(log_->Contains("'Sync() == OK' FAILED!"));
  EXPECT_EQ(module_.Sync(), ERR_KERNEL);
  EXPECT_TRUE(log_->Contains("'stream_.impl()->Sync() ' values: 11 !=0 FAILED!"));
}

TEST_F(ModuleRunTest, SetStream) {
  // A baseline, because the fixture may already have created streams; only the difference matters.
  const size_t streams = device_->CountCalls(FakeOp::kCreateStream);
  Stream stream;
  EXPECT_EQ(module_.SetStream(stream), OK);
  EXPECT_EQ(device_->CountCalls(FakeOp::kCreateStream), streams + 1) << "bound on the way";
  EXPECT_EQ(module_.SetStream(stream), OK) << "already bound to this device interface";
  SetX(1);
  EXPECT_EQ(module_.Run(true), OK);
  // Comparing raw handles shows that the launch went to the new stream, which a status alone would
  // not.
  EXPECT_EQ(TrackedLocalBackend::Last()->launches.back().stream, stream.impl()->GetRawStream());
  EXPECT_TRUE(log_->Contains("[VORN] Module SetStream: 0x"));

  // A stream bound elsewhere is refused and the module keeps its own.
  std::shared_ptr<FakeDevice> other = RegisterModuleBackend("OtherBackend");
  Stream foreign;
  // The stream must be bound to the other device first. An unbound one would be accepted and bound
  // to this module's device, as above.
  ASSERT_EQ(foreign.impl()->CheckAndInit(other, 0), OK);
  EXPECT_EQ(module_.SetStream(foreign), ERR_UNDEFINED);
  EXPECT_EQ(module_.Run(true), OK);
  EXPECT_EQ(TrackedLocalBackend::Last()->launches.back().stream, stream.impl()->GetRawStream());

  // After the move the object is no longer a usable stream, and SetStream refuses it with a code
  // different from that for a foreign stream.
  Stream moved = std::move(stream);
  EXPECT_EQ(module_.SetStream(stream), INVALID_ARGUMENT);  // NOLINT(bugprone-use-after-move)
}

TEST_F(ModuleRunTest, ModulesSharingAStreamRunInTurn) {
  Module second = Module::LoadFromMem(bytes_.data(), bytes_.size());
  Stream stream;
  ASSERT_EQ(module_.SetStream(stream), OK);
  ASSERT_EQ(second.SetStream(stream), OK);
  // Neither run synchronises by itself; the one Sync on the shared stream at the end follows both.
  EXPECT_EQ(module_.Run(false), OK);
  EXPECT_EQ(second.Run(false), OK);
  EXPECT_EQ(stream.Sync(), OK);
}

TEST_F(ModuleRunTest, Queries) {
  EXPECT_EQ(module_.GetCoreNum(), 4) << "the model's core count";
  ::testing::internal::CaptureStdout();
  const std::vector<uint64_t>& mem_size = module_.GetMemSize();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // address after 0x varies.
  EXPECT_EQ(printed.rfind("Get mem size from backend: 0x", 0), 0u) << printed;
  ASSERT_EQ(mem_size.size(), 4u);
  EXPECT_EQ(mem_size[2], tools::kAddRows * tools::kAddCols * sizeof(float));
  EXPECT_EQ(module_.GetWorkspaces().size(), 0u);

  const ModelBytes noop = BuildSample("noop");
  Module with_workspaces = Module::LoadFromMem(noop.data(), noop.size());
  ASSERT_EQ(with_workspaces.GetWorkspaces().size(), 2u);
  EXPECT_EQ(with_workspaces.GetWorkspaces()[1].Size(), 256u * 1024u);
}

TEST_F(ModuleRunTest, DestroyingALoadedModuleYieldsItsStream) {
  const size_t yields = device_->CountCalls(FakeOp::kYieldStream);
  // Assigning an empty module destroys the loaded one while device_ is still there to count the
  // calls. One more yield and no live stream show that the stream was given back.
  module_ = Module();
  EXPECT_EQ(device_->CountCalls(FakeOp::kYieldStream), yields + 1);
  EXPECT_EQ(device_->LiveStreams(), 0u);
}

}  // namespace
}  // namespace vorn::testing
