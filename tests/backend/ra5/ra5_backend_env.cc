/*
 * Puts in-memory models and the simulator's records behind a test fixture. SetUp prepares the
 * settings and the driver search, obtains the device, then opens the library that answers
 * control(). InitBackend turns a plan into a loaded model, has the registry create a backend and
 * initialises it; the fixture holds the model while the test owns the backend. After an Execute,
 * Launches and DeviceBytes read back what reached the simulated device.
 */
#include "ra5_backend_env.h"

#include "fake_device.h"
#include "vorn_sim/program_builder.h"
#include "vorn_tools/model_writer.h"

namespace vorn::testing {

std::shared_ptr<Ra5Model> LoadRa5Model(const tools::ModelPlan& plan) {
  auto model = std::make_shared<Ra5Model>();
  std::string error;
  EXPECT_EQ(tools::BuildModel(plan, &model->bytes, &error), OK) << error;
  EXPECT_EQ(model->manager->Load(model->bytes.data(), model->bytes.size()), OK);
  return model;
}

std::vector<uint8_t> NopProgram(size_t padding) {
  sim::ProgramBuilder program(0, 0);
  // Zero padding adds no constant at all, instead of an empty one.
  if (padding != 0) {
    program.Constant(sim::ElemType::kUint8, std::vector<uint8_t>(padding, 0xA5));
  }
  program.Nop();
  return program.Build();
}

tools::ModelPlan ImageModel(const std::string& name, std::vector<tools::ElfImage> images,
                            int32_t core_num) {
  tools::ModelPlan plan = tools::ModelPlan::Basic(name, core_num).Target("ra5");
  for (tools::ElfImage& image : images) {
    plan.Kernel(tools::KernelPlan::Image(std::move(image)));
  }
  return plan;
}

void Ra5BackendTest::SetUp() {
  capture_ = CaptureAllLogLines();
  // Configure may still change settings_, so it runs before they are applied. The driver directory
  // must be set before the device is first requested, because constructing the device depends on
  // it.
  Configure();
  test::ApplySimSettings(settings_);
  UseOnlyDriverDir(test::DefaultSimPaths().library_dir, true);
  ASSERT_NE(binary::ra5::GetRa5VsaDevice(), nullptr);
  lib_ = test::SimLibrary::Open(test::DefaultSimPaths().LibraryPath());
  ASSERT_NE(lib_, nullptr);
}

void Ra5BackendTest::TearDown() {
  for (void* stream : streams_) {
    EXPECT_EQ(binary::ra5::GetRa5VsaDevice()->DestroyStream(stream), OK);
  }
}

std::shared_ptr<binary::WeightManagerBase> Ra5BackendTest::MakeWeightManager() {
  return binary::BackendFactory::CreateWeightManager("ra5", 0);
}

std::unique_ptr<binary::ra5::Ra5VsaBackend> Ra5BackendTest::InitBackend(
    const tools::ModelPlan& plan, Status* status,
    std::shared_ptr<binary::WeightManagerBase> weight_manager) {
  models_.push_back(LoadRa5Model(plan));
  std::unique_ptr<binary::ra5::Ra5VsaBackend> backend(static_cast<binary::ra5::Ra5VsaBackend*>(
      binary::BackendFactory::Instance()->Create_("Ra5VsaBackend")));
  EXPECT_NE(backend, nullptr);
  if (weight_manager == nullptr) {
    weight_manager = MakeWeightManager();
  }
  *status = backend->Init(models_.back()->manager, weight_manager);
  // Tests of refused models read the failure from status, so buffers are requested only after OK.
  if (*status == OK) {
    EXPECT_EQ(backend->AllocBuffers({}, false, false), OK);
  }
  return backend;
}

void* Ra5BackendTest::NewStream(uint32_t core_mask) {
  void* stream = nullptr;
  EXPECT_EQ(binary::ra5::GetRa5VsaDevice()->CreateStream(&stream, 0), OK);
  EXPECT_EQ(control().vornsim_set_stream_core_mask(stream, core_mask), VSA_SUCCESS);
  streams_.push_back(stream);
  return stream;
}

std::vector<LaunchRecord> Ra5BackendTest::Launches() const {
  std::vector<LaunchRecord> launches;
  // Indices follow the argument order of vsa_kernel_launch: 0 stream, 1 and 2 kernel and size, 4
  // the parameter count, 7 to 9 cores, tiles and config. The parameter pointer at 3 and the
  // arguments at 5 and 6 are left out.
  for (const vornsim_call_record_t& call : test::LoggedCalls(control(), "vsa_kernel_launch")) {
    launches.push_back(LaunchRecord{reinterpret_cast<void*>(call.args[0]), call.args[1],
                                    call.args[2], call.args[4], static_cast<int64_t>(call.args[7]),
                                    static_cast<int64_t>(call.args[8]),
                                    static_cast<uint32_t>(call.args[9])});
  }
  return launches;
}

std::vector<uint8_t> Ra5BackendTest::DeviceBytes(uint64_t address, uint64_t size) const {
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(control().vornsim_read_memory(address, bytes.data(), size), VSA_SUCCESS);
  return bytes;
}

bool Ra5BackendTest::IsLive(uint64_t address) const {
  vornsim_allocation_t allocation{};
  // A failed query counts as not live, so allocation is read only after success.
  return control().vornsim_describe_address(address, &allocation) == VSA_SUCCESS &&
         allocation.live != 0;
}

}  // namespace vorn::testing
