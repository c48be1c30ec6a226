/*
 * Builds plans for the fake local backend and turns them into initialised backends, then moves
 * floats and bytes to and from the fake device so that tests can compare contents. SetUp must run
 * before the other members, since it registers the entry they create from and sets the device and
 * log capture they read.
 */
#include "local_fixture.h"

namespace vorn::testing {

tools::ModelPlan LocalModel(const std::string& name, int32_t core_num) {
  return tools::ModelPlan::Basic(name, core_num)
      .Target(kFakeLocalBackendName)
      .Kernel(tools::KernelPlan::Raw({1, 2, 3, 4}));
}

tools::TensorPlan Float32Tensor(const std::string& name, int64_t count) {
  // The leading 1 adds no elements: count 16 gives shape {1, 16} and 64 bytes.
  return tools::TensorPlan::Nd(name, tools::dtype::kFloat32, {1, count});
}

tools::WeightPlan FloatWeight(const std::string& name, const std::vector<float>& values) {
  return tools::WeightPlan::OfValues(name, values);
}

tools::WeightPlan ByteWeight(const std::string& name, size_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) {
    // The cast wraps at 256: count 3 and seed 254 give 254, 255, 0.
    bytes[i] = static_cast<uint8_t>(seed + i);
  }
  return tools::WeightPlan::Of(name, bytes);
}

void LocalBackendTest::SetUp() {
  // Capture starts first, so lines logged while the entry is being registered are caught too.
  capture_ = CaptureAllLogLines();
  device_ = RegisterFakeLocalBackend();
}

std::unique_ptr<FakeLocalBackend> LocalBackendTest::MakeBackend() {
  binary::BackendBase* backend = binary::BackendFactory::Instance()->Create_(kFakeLocalBackendName);
  EXPECT_NE(backend, nullptr);
  // The raw pointer from the registry gets its owner here; the cast relies on this name making
  // FakeLocalBackend objects.
  return std::unique_ptr<FakeLocalBackend>(static_cast<FakeLocalBackend*>(backend));
}

std::shared_ptr<binary::WeightManagerBase> LocalBackendTest::MakeWeightManager() {
  return binary::BackendFactory::CreateWeightManager(kFakeLocalBackendName, 0);
}

std::unique_ptr<FakeLocalBackend> LocalBackendTest::InitBackend(
    const tools::ModelPlan& plan, Status* status,
    std::shared_ptr<binary::WeightManagerBase> weight_manager) {
  models_.push_back(LoadModel(plan));
  std::unique_ptr<FakeLocalBackend> backend = MakeBackend();
  if (weight_manager == nullptr) {
    weight_manager = MakeWeightManager();
  }
  *status = backend->Init(models_.back()->manager, weight_manager);
  return backend;
}

std::vector<uint8_t> LocalBackendTest::ReadDevice(uint64_t address, uint64_t size) const {
  std::vector<uint8_t> bytes(size);
  if (!device_->Read(reinterpret_cast<const void*>(address), bytes.data(), size)) {
    // The empty result marks a failed read, so a comparison with expected bytes fails instead of
    // matching a zero-filled vector.
    bytes.clear();
  }
  return bytes;
}

std::vector<float> LocalBackendTest::ReadFloats(const Buffer& buffer, size_t count) const {
  std::vector<float> values(count);
  // The device counts in bytes: 16 floats ask for 64.
  EXPECT_TRUE(device_->Read(buffer.Data(), values.data(), count * sizeof(float)));
  return values;
}

void LocalBackendTest::WriteFloats(Buffer& buffer, const std::vector<float>& values) const {
  EXPECT_TRUE(device_->Write(buffer.Data(), values.data(), values.size() * sizeof(float)));
}

size_t LocalBackendTest::CountLogged(const std::string& fragment) const {
  size_t count = 0;
  for (const std::string& message : capture_->Messages()) {
    // Counts messages, not occurrences: a message that holds the fragment twice adds 1.
    count += message.find(fragment) != std::string::npos ? 1 : 0;
  }
  return count;
}

}  // namespace vorn::testing
