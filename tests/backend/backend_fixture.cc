/*
 * Takes a backend test from a plan to an initialised backend: the plan is written to bytes, the
 * bytes are loaded into a model manager, and a backend made by the registry gets that manager and
 * a weight manager. SetUp must run first, because the registry is asked for the name it registers.
 */
#include "backend_fixture.h"

#include "vorn_tools/model_writer.h"

namespace vorn::testing {

std::shared_ptr<LoadedModel> LoadModel(const tools::ModelPlan& plan) {
  auto model = std::make_shared<LoadedModel>();
  std::string error;
  // EXPECT rather than ASSERT, since gtest's fatal checks need a void function; loading is
  // therefore tried even after a failed write.
  EXPECT_EQ(tools::BuildModel(plan, &model->bytes, &error), Status::OK) << error;
  EXPECT_EQ(model->manager->Load(model->bytes.data(), model->bytes.size()), Status::OK);
  return model;
}

tools::ModelPlan FakeModel(const std::string& name, int32_t core_num) {
  return tools::ModelPlan::Basic(name, core_num).Target(kFakeBackendName);
}

tools::TensorPlan Int8Tensor(const std::string& name, tools::Dims shape) {
  return tools::TensorPlan::Nd(name, tools::dtype::kInt8, std::move(shape));
}

void BackendTest::SetUp() {
  capture_ = CaptureAllLogLines();
  device_ = RegisterFakeBackend(kFakeBackendName, kFakeBackendAlias, 2, kFakeCores);
}

std::unique_ptr<FakeBackend> BackendTest::MakeBackend() {
  binary::BackendBase* backend = binary::BackendFactory::Instance()->Create_(kFakeBackendName);
  EXPECT_NE(backend, nullptr);
  // The caller owns the object from here on. The cast relies on the fake entry making FakeBackend
  // objects.
  return std::unique_ptr<FakeBackend>(static_cast<FakeBackend*>(backend));
}

std::shared_ptr<binary::WeightManagerBase> BackendTest::MakeWeightManager(int device_id) {
  return binary::BackendFactory::CreateWeightManager(kFakeBackendName, device_id);
}

std::unique_ptr<FakeBackend> BackendTest::InitBackend(
    const tools::ModelPlan& plan, Status* status,
    std::shared_ptr<binary::WeightManagerBase> weight_manager) {
  // models_ keeps the model bytes alive until the fixture goes, so the test may use the returned
  // backend freely until then.
  models_.push_back(LoadModel(plan));
  std::unique_ptr<FakeBackend> backend = MakeBackend();
  if (weight_manager == nullptr) {
    weight_manager = MakeWeightManager();
  }
  *status = backend->Init(models_.back()->manager, weight_manager);
  return backend;
}

}  // namespace vorn::testing
