/*
 * Drives a fake local backend from model loading to launch, and checks the argument arrays a
 * launch receives, the output values, the status of failing steps and the attributes set by Init.
 * The run tests share one stream and one small adding model, and read what was launched from the
 * backend's launches list. The remaining tests mostly inspect a backend as Init leaves it, under
 * varied configuration fields or injected device failures. A run needs Init, then AllocBuffers,
 * then input data, and only then Execute.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "local_fixture.h"
#include "vorn_buffer_impl.h"
#include "vorn_params.h"
#include "vorn_profiler.h"
#include "vorn_schedule_info_generated.h"

namespace vorn::testing {
namespace {

constexpr int64_t kCount = 16;

// Ramp(100, 0.5) gives 100, 100.5 and so on up to 107.5 at index 15.
std::vector<float> Ramp(float start, float step) {
  std::vector<float> values(kCount);
  for (int64_t i = 0; i < kCount; ++i) {
    values[i] = start + step * static_cast<float>(i);
  }
  return values;
}

// y = x + rounds * (w0 + w1); w2 sits in a section that is never uploaded.
tools::ModelPlan AddModel(const std::string& name, float w0_start = 1.0F) {
  // w0 and w1 sit in different kinds of section, so one run covers both upload sources. w0_start
  // lets a second model differ in w0 alone while w1 stays equal.
  return LocalModel(name)
      .Input(Float32Tensor("x", kCount))
      .Output(Float32Tensor("y", kCount))
      .Weights(tools::WeightSectionPlan::InData({FloatWeight("w0", Ramp(w0_start, 1.0F))}))
      .Weights(tools::WeightSectionPlan::InRawData({FloatWeight("w1", Ramp(100.0F, 0.5F))}))
      .Weights(tools::WeightSectionPlan::NotUploaded({FloatWeight("w2", Ramp(-7.0F, 0.0F))}))
      .Workspace(256)
      .Workspace(512);
}

// Repeats the default weights of AddModel, so it fits only models built with w0_start 1. For x[0]
// = 0.25 and 3 rounds it gives 0.25 + 3 * (1 + 100) = 303.25. The values used here are exact in
// binary floating point, which is why the tests can compare with plain equality.
std::vector<float> Expected(const std::vector<float>& x, int64_t rounds) {
  const std::vector<float> w0 = Ramp(1.0F, 1.0F);
  const std::vector<float> w1 = Ramp(100.0F, 0.5F);
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    y[i] = x[i] + static_cast<float>(rounds) * (w0[i] + w1[i]);
  }
  return y;
}

uint64_t Address(Buffer buffer) { return GET_PHYSICAL_ADDR(buffer); }

class LocalBackendRunTest : public LocalBackendTest {
 protected:
  void SetUp() override {
    // The base part comes first because it creates device_.
    LocalBackendTest::SetUp();
    ASSERT_EQ(device_->CreateStream(&stream_, 0), Status::OK);
  }
  void TearDown() override {
    device_->DestroyStream(stream_);
    // Checked here rather than in the tests, so a violation recorded in any run test fails it,
    // whatever the body looked at.
    EXPECT_TRUE(device_->Violations().empty());
  }

  // A backend of AddModel with its buffers allocated and input x written.
  std::unique_ptr<FakeLocalBackend> ReadyBackend(const std::vector<float>& x) {
    // Starts as an error, so that a status that was never written cannot pass for OK.
    Status status = Status::ERR_UNDEFINED;
    std::unique_ptr<FakeLocalBackend> backend = InitBackend(AddModel("addw"), &status);
    EXPECT_EQ(status, Status::OK);
    EXPECT_EQ(backend->AllocBuffers({}, false), Status::OK);
    WriteFloats(backend->GetInputs()[0], x);
    return backend;
  }

  void* stream_ = nullptr;
};

TEST_F(LocalBackendRunTest, RunsLineUpAddressesWeightsRoundsAndScheduleBlock) {
  const std::vector<float> x = Ramp(0.25F, 2.0F);
  Status status = Status::ERR_UNDEFINED;
  std::unique_ptr<FakeLocalBackend> backend = InitBackend(AddModel("addw"), &status);
  ASSERT_EQ(status, Status::OK);
  ASSERT_EQ(backend->SetExtCfgScheduleInfo(1, {binary::SchdInfo()}), Status::OK);
  ASSERT_EQ(backend->AllocBuffers({}, false), Status::OK);
  WriteFloats(backend->GetInputs()[0], x);

  ASSERT_EQ(backend->Execute(stream_, 3), Status::OK) << backend->launch_error;
  ASSERT_EQ(backend->SyncDone(stream_), Status::OK);
  const FakeLaunch& first = backend->launches.at(0);
  EXPECT_EQ(first.stream, stream_);
  EXPECT_EQ(first.rounds, 3);
  // Inputs come before outputs in this array: with one of each, index 0 is x and index 1 is y.
  EXPECT_EQ(first.in_out, (std::vector<uint64_t>{Address(backend->GetInputs()[0]),
                                                 Address(backend->GetOutputs()[0])}));
  // w0 and w1 only; the section that is not uploaded gets no place in the array.
  EXPECT_EQ(first.weights.size(), 2U);
  EXPECT_EQ(first.weights, backend->weight_host_);
  std::vector<uint64_t> workspaces;
  for (const Buffer& workspace : backend->GetWorkspaces()) {
    workspaces.push_back(Address(workspace));
  }
  EXPECT_EQ(first.workspaces, workspaces);
  EXPECT_EQ(first.schd_info, Address(backend->GetExtParam()));
  EXPECT_EQ(first.schd_identifier, binary::ExtCfgIdentifier());
  EXPECT_EQ(ReadFloats(backend->GetOutputs()[0], kCount), Expected(x, 3));

  // A buffer bound between runs and the new round count reach the next launch.
  Buffer other;
  ASSERT_EQ(binary::DeviceBase::CreateBuffer(backend->DevApi(), other, kCount * sizeof(float), 0),
            Status::OK);
  ASSERT_EQ(backend->SetOutputBuffer(0, other), Status::OK);
  // Only the output buffer and the rounds change, so y[0] goes from 303.25 after three rounds to
  // 0.25 + 101 = 101.25 after one, now in the new buffer.
  ASSERT_EQ(backend->Execute(stream_, 1), Status::OK) << backend->launch_error;
  const FakeLaunch& second = backend->launches.at(1);
  EXPECT_EQ(second.rounds, 1);
  EXPECT_EQ(second.in_out.at(1), Address(other));
  EXPECT_EQ(ReadFloats(other, kCount), Expected(x, 1));
}

TEST_F(LocalBackendRunTest, WithoutScheduleBlockTheAddressStaysZero) {
  std::unique_ptr<FakeLocalBackend> backend = ReadyBackend(Ramp(0.0F, 1.0F));
  ASSERT_EQ(backend->Execute(stream_, 1), Status::OK) << backend->launch_error;
  EXPECT_EQ(backend->launches.at(0).schd_info, 0U);
}

TEST_F(LocalBackendRunTest, AnArrayOfTheWrongLengthStopsEveryRunBeforeTheLaunch) {
  std::unique_ptr<FakeLocalBackend> backend = ReadyBackend(Ramp(0.0F, 1.0F));
  // The model declares one input, so a second entry makes the buffer array longer than the
  // parameters allow.
  backend->GetInputs().push_back(backend->GetInputs()[0]);
  EXPECT_EQ(backend->Execute(stream_, 1), Status::INVALID_ARGUMENT);
  // Repeated because a refused first run must not leave state behind that lets the next one
  // through.
  EXPECT_EQ(backend->Execute(stream_, 1), Status::INVALID_ARGUMENT);
  EXPECT_TRUE(backend->launches.empty());
}

TEST_F(LocalBackendRunTest, LaunchAndSynchronisationFailuresComeBack) {
  std::unique_ptr<FakeLocalBackend> backend = ReadyBackend(Ramp(0.0F, 1.0F));
  backend->launch_result = Status::TIMEOUT;
  EXPECT_EQ(backend->Execute(stream_, 1), Status::TIMEOUT);
  backend->launch_result = Status::OK;
  // A launch that works first, so that the failure below can come only from synchronisation and
  // not from the earlier timeout.
  ASSERT_EQ(backend->Execute(stream_, 1), Status::OK);
  device_->FailOn(FakeOp::kSynchronizeStream, Status::TIMEOUT);
  // The device's TIMEOUT is not passed on here, unlike a launch status, which comes back
  // unchanged.
  EXPECT_EQ(backend->SyncDone(stream_), Status::ERR_FATAL);
}

TEST_F(LocalBackendRunTest, StepsAreProfiledUnderTheirNames) {
  // Set before the backend is made, because the registration and weight steps checked below
  // already run inside Init.
  setenv("VORN_ENABLE_PROFILE", "1", 1);
  std::unique_ptr<FakeLocalBackend> backend = ReadyBackend(Ramp(0.0F, 1.0F));
  ASSERT_EQ(backend->Execute(stream_, 1), Status::OK);
  ASSERT_EQ(backend->SyncDone(stream_), Status::OK);
  backend->launch_result = Status::TIMEOUT;
  ASSERT_EQ(backend->Execute(stream_, 1), Status::TIMEOUT);

  TimeProfileGroup* kernel = ProfileManager::Instance().GetTimeGroup("Kernel");
  for (const char* step :
       {"Backend_RegisterKernel_addw", "Backend_PrepareWeights_addw", "Backend_CopyWeights_addw"}) {
    // Still 1 after two Execute calls: these steps belong to loading and are not repeated for a
    // run.
    EXPECT_EQ(kernel->GetProfiler(step)->Stats().count, 1U) << step;
  }
  std::ostringstream launch;
  // The printed stream pointer is part of the profile name, so the test has to build the name with
  // the same stream it launched on.
  launch << "Kernel_addw@" << stream_;
  // The run that completed and the launch that failed.
  EXPECT_EQ(kernel->GetProfiler(launch.str())->Stats().count, 2U);
}

TEST_F(LocalBackendTest, ExecuteBeforeTheParameterBlockIsUninitialised) {
  std::unique_ptr<FakeLocalBackend> backend = MakeBackend();
  // Init has to stop at the kernel step. A kernel_count of 1 shows the step was tried, and the
  // empty block list shows that no weight memory was reserved. Execute then refuses because the
  // parameter block was never built.
  backend->init_kernel_result = Status::ERR_KERNEL;
  models_.push_back(LoadModel(AddModel("addw")));
  std::shared_ptr<binary::WeightManagerBase> weight_manager = MakeWeightManager();
  EXPECT_EQ(backend->Init(models_.back()->manager, weight_manager), Status::ERR_KERNEL);
  EXPECT_EQ(backend->kernel_count, 1);
  EXPECT_TRUE(weight_manager->GetMemBlocks().empty());
  EXPECT_EQ(backend->Execute(nullptr, 1), Status::UNINITIALIZED);
}

TEST_F(LocalBackendTest, InitFailuresReportTheirStatus) {
  struct Case {
    const char* name;
    tools::ModelPlan plan;
    // nullopt leaves the device working; otherwise buffers of the given type fail with
    // UNAVAILABLE.
    std::optional<std::string> failing_buf_type;
    Status expected;
  };
  tools::ModelPlan no_kernels = AddModel("nokernels");
  no_kernels.kernels.reset();
  tools::ModelPlan packed =
      LocalModel("packed").Input(Float32Tensor("x", 4)).Output(Float32Tensor("y", 4));
  packed.model_config->pack_inout = true;
  // The device reports the same UNAVAILABLE in both memory cases. The in/out words turn it into
  // UNINITIALIZED, while the parameter arrays hand it on as it is.
  const std::vector<Case> cases = {
      {"no kernels", no_kernels, std::nullopt, Status::INVALID_ARGUMENT},
      {"no reserved memory for the in/out words", packed, "reserved", Status::UNINITIALIZED},
      {"no memory for the parameter arrays", AddModel("addw"), "", Status::UNAVAILABLE},
  };
  for (const Case& c : cases) {
    // An injected failure stays on the device until cleared and would otherwise carry over into
    // the next case.
    device_->ClearFailures();
    if (c.failing_buf_type) {
      device_->FailBufType(*c.failing_buf_type, Status::UNAVAILABLE);
    }
    Status status = Status::ERR_UNDEFINED;
    InitBackend(c.plan, &status);
    EXPECT_EQ(status, c.expected) << c.name;
  }
}

TEST_F(LocalBackendTest, ConfigurationFieldsAndTheirDefaults) {
  struct Case {
    const char* name;
    std::optional<bool> pack_inout;
    std::optional<uint32_t> core_mask;
    std::optional<bool> for_benchmark;
    bool packed;
    uint64_t mask;
    bool benchmark;
  };
  // The written mask has its top bit set, so a sign extension on the way from 32 to 64 bits would
  // show as extra high bits. Absent fields fall back to not packed, mask 0 and benchmark on.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt, std::nullopt, false, 0, true},
      {"written", false, 0xF0000005U, false, false, 0xF0000005U, false},
      {"packed", true, std::nullopt, true, true, 0, true},
  };
  for (const Case& c : cases) {
    tools::ModelPlan plan = LocalModel("config")
                                .Inputs({Float32Tensor("a", 4), Float32Tensor("b", 4)})
                                .Output(Float32Tensor("y", 4));
    plan.model_config->pack_inout = c.pack_inout;
    plan.model_config->core_mask = c.core_mask;
    plan.model_config->for_benchmark = c.for_benchmark;
    // The search for the reserved buffer further down must see only the calls of this case.
    device_->ClearCalls();
    Status status = Status::ERR_UNDEFINED;
    std::unique_ptr<FakeLocalBackend> backend = InitBackend(plan, &status);
    ASSERT_EQ(status, Status::OK) << c.name;
    EXPECT_EQ(backend->is_pack_inout_, c.packed) << c.name;
    EXPECT_EQ(backend->core_mask_, c.mask) << c.name;
    EXPECT_EQ(backend->for_benchmark_, c.benchmark) << c.name;
    ASSERT_NE(backend->GetAttr<bool>("is_packed_inout"), nullptr);
    EXPECT_EQ(*backend->GetAttr<bool>("is_packed_inout"), c.packed) << c.name;
    // Without packing neither the device buffer nor its host array may exist, so the size checks
    // below do not apply.
    if (!c.packed) {
      EXPECT_EQ(backend->inout_buf_.GetInitStatus(), Status::UNINITIALIZED) << c.name;
      EXPECT_TRUE(backend->inout_host_.empty()) << c.name;
      continue;
    }
    // Two inputs and one output need three 64-bit words, 3 * 8 = 24 bytes, all zero as Init has no
    // addresses to put there yet.
    EXPECT_EQ(backend->inout_host_, std::vector<uint64_t>(3, 0)) << c.name;
    EXPECT_EQ(backend->inout_buf_.Size(), 24U) << c.name;
    bool reserved = false;
    for (const FakeCall& call : device_->Calls()) {
      reserved |=
          call.op == FakeOp::kCreateBuffer && call.size == 24 && call.buf_type == "reserved";
    }
    EXPECT_TRUE(reserved) << c.name;
  }
}

TEST_F(LocalBackendTest, AttributesNameAndCompatibilityVersion) {
  tools::ModelPlan plan = AddModel("addw").Meta(tools::kMetaCompatibilityVersion, "cv1");
  // Differs from LocalModel's default of 4, so the attribute below has to come from the model.
  plan.model_config->core_num = 2;
  Status status = Status::ERR_UNDEFINED;
  std::unique_ptr<FakeLocalBackend> backend = InitBackend(plan, &status);
  ASSERT_EQ(status, Status::OK);
  EXPECT_EQ(backend->GetModelName(), "addw");
  EXPECT_EQ(backend->GetCompatibilityVersion(), "cv1");
  ASSERT_NE(backend->GetAttr<int64_t>("core_num"), nullptr);
  EXPECT_EQ(*backend->GetAttr<int64_t>("core_num"), 2);
  // The entries are, in order, weights, workspaces, inputs and outputs. A weight's 64 bytes are 16
  // floats of 4 bytes.
  const auto* mem_size = backend->GetAttr<std::vector<uint64_t>>("mem_size");
  ASSERT_NE(mem_size, nullptr);
  // Two weights of 64 bytes in one block, workspaces of 256 and 512 bytes.
  EXPECT_EQ(*mem_size, (std::vector<uint64_t>{128, 768, backend->GetInputsInfo(0).MemSize(),
                                              backend->GetOutputsInfo(0).MemSize()}));
}

TEST_F(LocalBackendTest, MemSizeCountsEveryBlockOfASharedWeightManager) {
  std::shared_ptr<binary::WeightManagerBase> shared = MakeWeightManager();
  Status status = Status::ERR_UNDEFINED;
  std::unique_ptr<FakeLocalBackend> first = InitBackend(AddModel("first"), &status, shared);
  ASSERT_EQ(status, Status::OK);
  // w1 is shared, w0 differs: the second load reserves one block of 64 bytes.
  std::unique_ptr<FakeLocalBackend> second =
      InitBackend(AddModel("second", 50.0F), &status, shared);
  ASSERT_EQ(status, Status::OK);
  // The first backend keeps the figure taken at its own load. The second counts every block the
  // manager holds by then: 128 + 64 = 192.
  EXPECT_EQ(first->GetAttr<std::vector<uint64_t>>("mem_size")->at(0), 128U);
  EXPECT_EQ(second->GetAttr<std::vector<uint64_t>>("mem_size")->at(0), 192U);
}

}  // namespace
}  // namespace vorn::testing
