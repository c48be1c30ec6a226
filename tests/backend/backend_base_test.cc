/*
 * Checks how a backend comes up from a loaded model: the descriptions, name-to-index maps and
 * counts it keeps, and the status and log line it gives when it refuses. A test describes a model
 * as a ModelPlan, adjusts it, and takes it through InitBackend, or through LoadModel and
 * MakeBackend when the calls must be made separately. InitBase is called directly where its own
 * status matters, because Init turns those refusals into UNAVAILABLE. The fake device behind
 * device_ records its calls, which lets the tests show that initialisation allocates nothing and
 * that memory is taken at first use.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "vorn_model_generated.h"

namespace vorn::testing {
namespace {

using tools::ModelPlan;
using tools::TensorPlan;

// An int8 element takes one byte, so the 128 elements are also 128 bytes.
constexpr uint64_t kTensorBytes = 2 * 64;  // Int8Tensor's default shape

class BackendInitTest : public BackendTest {};

TEST_F(BackendInitTest, KeepsTheModelsDescriptionsMapsAndCounts) {
  ModelPlan plan = FakeModel("net")
                       .Input(Int8Tensor("a"))
                       .Input(Int8Tensor("b"))
                       .Output(Int8Tensor("y"))
                       .Workspace(4096)
                       .Workspace(100);
  // Set to 8 so that it differs from 4, the value a model without a tile count gets; a count that
  // was ignored would show up here.
  plan.model_config->tile_num = 8;
  // Device 1 rather than 0, so that the device id checks below cannot pass on a zero default.
  std::shared_ptr<binary::WeightManagerBase> weight_manager = MakeWeightManager(1);
  Status status = UNINITIALIZED;
  std::unique_ptr<FakeBackend> backend = InitBackend(plan, &status, weight_manager);
  ASSERT_EQ(status, OK);

  EXPECT_EQ(backend->init_calls, 1);
  EXPECT_EQ(backend->weight_manager_, weight_manager);
  EXPECT_EQ(backend->device_id(), 1);
  EXPECT_EQ(backend->GetDeviceId(), 1);
  // Indices follow the order of the Input calls, and outputs are numbered from 0 on their own.
  EXPECT_EQ(backend->GetInputIndxMaps(),
            (std::unordered_map<std::string, int64_t>{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(backend->GetOutputIndxMaps(), (std::unordered_map<std::string, int64_t>{{"y", 0}}));
  // The sizes are asserted, not just expected, because the lines below index into these lists and
  // would run past the end of a short one.
  ASSERT_EQ(backend->GetInputsInfo().size(), 2u);
  ASSERT_EQ(backend->GetInputs().size(), 2u);
  ASSERT_EQ(backend->GetOutputsInfo().size(), 1u);
  ASSERT_EQ(backend->GetOutputs().size(), 1u);
  EXPECT_EQ(backend->GetInputsInfo(1).Shape(), (std::vector<int64_t>{2, 64}));
  EXPECT_EQ(backend->GetOutputs()[0].Size(), kTensorBytes);
  // Sizes are kept in the order given and without rounding (100 stays 100). The workspaces
  // themselves are made later by AllocBuffers, so that list is still empty.
  EXPECT_EQ(backend->workspaces_size_, (std::vector<uint64_t>{4096, 100}));
  EXPECT_TRUE(backend->workspaces_.empty());
  // The plan sets no core count here, so the 4 is FakeModel's default.
  EXPECT_EQ(backend->core_num_, 4);
  EXPECT_EQ(backend->tile_num_, 8);
  EXPECT_TRUE(Logged("[VORN] [Input] b: "));
  EXPECT_TRUE(Logged("[VORN] [Output] y: "));
  // Every device buffer waits for its first use.
  EXPECT_EQ(device_->TotalAllocations(), 0u);
}

TEST_F(BackendInitTest, ReturnsTheDerivedInitsStatus) {
  std::shared_ptr<LoadedModel> model = LoadModel(FakeModel("net").Input(Int8Tensor("a")));
  std::unique_ptr<FakeBackend> backend = MakeBackend();
  // The base part of Init succeeds for this model, so the derived step is reached and its status
  // comes back unchanged, unlike a refusal by InitBase.
  backend->init_result = ERR_KERNEL;
  std::shared_ptr<binary::WeightManagerBase> weight_manager = MakeWeightManager();
  EXPECT_EQ(backend->Init(model->manager, weight_manager), ERR_KERNEL);
  EXPECT_EQ(backend->init_calls, 1);
  // A failing derived step does not undo the base's work: the weight manager is still held. After
  // a refusal by InitBase it is not.
  EXPECT_EQ(backend->weight_manager_, weight_manager);
}

TEST_F(BackendInitTest, AbsentCoreAndTileCountsGiveZeroAndFour) {
  ModelPlan plan = FakeModel("net");
  // Resetting leaves the field out of the plan altogether, which is a different case from storing
  // a zero.
  plan.model_config->core_num.reset();
  plan.model_config->tile_num.reset();
  Status status = UNINITIALIZED;
  std::unique_ptr<FakeBackend> backend = InitBackend(plan, &status);
  ASSERT_EQ(status, OK);
  EXPECT_EQ(backend->core_num_, 0);
  EXPECT_EQ(backend->tile_num_, 4);
}

// Quantisation is matched by tensor name and not by position: the first entry belongs to the
// second input, and input "a", which no entry names, keeps a null pointer.
TEST_F(BackendInitTest, QuantisationGoesToTheNamedInputsAndOutputs) {
  tools::QuantInfoPlan quant_b = tools::QuantInfoPlan::PerTensor("b", 0.5f, 3.0f);
  // The block shape appears in the log line checked at the end as [1,64].
  quant_b.block_shape = tools::Dims{1, 64};
  ModelPlan plan = FakeModel("net")
                       .Input(Int8Tensor("a"))
                       .Input(Int8Tensor("b"))
                       .Output(Int8Tensor("y"))
                       .Quant(quant_b)
                       .Quant(tools::QuantInfoPlan::PerTensor("y", 2.0f, 0.0f));
  Status status = UNINITIALIZED;
  std::unique_ptr<FakeBackend> backend = InitBackend(plan, &status);
  ASSERT_EQ(status, OK);
  EXPECT_EQ(backend->GetInputsInfo(0).GetQuantInfo(), nullptr);
  ASSERT_NE(backend->GetInputsInfo(1).GetQuantInfo(), nullptr);
  // 0.5, 3 and 2 are exact in binary floating point, so comparing with == is reliable.
  EXPECT_EQ(backend->GetInputsInfo(1).GetQuantInfo()->scales, std::vector<float>{0.5f});
  EXPECT_EQ(backend->GetInputsInfo(1).GetQuantInfo()->zero_points, std::vector<float>{3.0f});
  ASSERT_NE(backend->GetOutputsInfo(0).GetQuantInfo(), nullptr);
  EXPECT_EQ(backend->GetOutputsInfo(0).GetQuantInfo()->scales, std::vector<float>{2.0f});
  EXPECT_TRUE(Logged("[VORN] [Quant] b: [1,64]"));
}

// ---- device tensors by mem_type: kind, and the pool of the first allocation

struct MemTypeCase {
  const char* label;
  // Edits a plain int8 tensor plan so that it lands in the memory kind under test.
  std::function<void(TensorPlan&)> place;
  Device device;
  const char* buf_type;  // null: host memory, no device call
};

// GoogleTest calls this to print a parameter. Without it a failure message would show the bytes of
// the struct.
void PrintTo(const MemTypeCase& c, std::ostream* os) { *os << c.label; }

class DeviceTensorTest : public BackendTest, public ::testing::WithParamInterface<MemTypeCase> {};

// Works in two phases: first the buffer must report its kind and size with no allocation made,
// then its first use must produce one creation call with the right pool, device and size.
TEST_P(DeviceTensorTest, IsLazyAndAllocatesFromItsPool) {
  const MemTypeCase& c = GetParam();
  // Two of the cases allocate from "spm0", so the fake device is told of that pool before a buffer
  // is used.
  device_->AcceptBufType("spm0");
  TensorPlan tensor = Int8Tensor("x");
  c.place(tensor);
  Status status = UNINITIALIZED;
  std::unique_ptr<FakeBackend> backend =
      InitBackend(FakeModel("net").Input(tensor), &status, MakeWeightManager(1));
  ASSERT_EQ(status, OK);
  Buffer& buffer = backend->GetInputs()[0];
  EXPECT_EQ(buffer.Device(), c.device);
  EXPECT_EQ(buffer.Size(), kTensorBytes);
  EXPECT_EQ(device_->CountCalls(FakeOp::kCreateBuffer), 0u);

  // Data() is the first use, and for the device cases this call makes the allocation. Any check
  // for laziness has to come before it.
  EXPECT_NE(buffer.Data(), nullptr);
  // A host buffer leaves no device call behind, so the test must stop before it reads calls[0].
  if (c.buf_type == nullptr) {
    EXPECT_EQ(device_->CountCalls(FakeOp::kCreateBuffer), 0u);
    return;
  }
  const std::vector<FakeCall> calls = device_->Calls();
  // Counts every recorded call, not just creations, so an extra device operation during
  // initialisation or first use would fail here too.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].buf_type, c.buf_type);
  EXPECT_EQ(calls[0].device_id, 1);
  EXPECT_EQ(calls[0].size, static_cast<int64_t>(kTensorBytes));
}

// The last argument names each test after its label. GoogleTest needs such names to be unique
// within the suite and made of letters, digits and underscores. Dev1 and InnerDev draw on the same
// pool and differ in the device kind the buffer reports.
INSTANTIATE_TEST_SUITE_P(
    Backend, DeviceTensorTest,
    ::testing::Values(MemTypeCase{"Host", [](TensorPlan& t) { t.Host(); }, Device::CPU, nullptr},
                      MemTypeCase{"Dev0", [](TensorPlan& t) { t.Dev0(); }, Device::ZRTL, ""},
                      MemTypeCase{"Dev1", [](TensorPlan& t) { t.Dev1("spm0"); }, Device::ZRTL,
                                  "spm0"},
                      MemTypeCase{"InnerDev", [](TensorPlan& t) { t.InnerDev("spm0"); },
                                  Device::DEV_INNER, "spm0"}),
    [](const ::testing::TestParamInfo<MemTypeCase>& info) { return info.param.label; });

// ---- refusals of InitBase, and Init's UNAVAILABLE for all of them

struct RefusalCase {
  const char* label;
  // Runs on a model with one input "a" and one output "y", before it is loaded.
  std::function<void(ModelPlan&)> edit;
  int device_id;
  // The number of devices the fake reports. Valid ids run from 0 to this number minus one.
  int64_t device_num;
  // What InitBase returns. Init gives UNAVAILABLE for the same model, whatever this is.
  Status status;
  const char* line;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class InitRefusalTest : public BackendTest, public ::testing::WithParamInterface<RefusalCase> {};

// Puts the same bad model through InitBase and then through Init, to pin both the precise status
// and the one that callers of Init see.
TEST_P(InitRefusalTest, RefusesWithItsStatusAndLine) {
  const RefusalCase& c = GetParam();
  device_->SetDeviceNum(c.device_num);
  // One tensor on each side, so that an edit may index element 0 of either list.
  ModelPlan plan = FakeModel("net").Input(Int8Tensor("a")).Output(Int8Tensor("y"));
  c.edit(plan);
  std::shared_ptr<LoadedModel> model = LoadModel(plan);
  std::unique_ptr<FakeBackend> backend = MakeBackend();
  EXPECT_EQ(backend->InitBase(model->manager, c.device_id), c.status);
  EXPECT_TRUE(Logged(c.line)) << c.line;

  // A second backend, so that nothing left by the first attempt can affect the result.
  std::unique_ptr<FakeBackend> other = MakeBackend();
  // Init passes the weight manager's device id to InitBase, so an invalid id has to come in
  // through the manager here.
  auto weight_manager = std::make_shared<FakeWeightManager>(device_, c.device_id);
  EXPECT_EQ(other->Init(model->manager, weight_manager), UNAVAILABLE);
  // A refusal leaves no trace: the manager is not stored and the derived step is not run.
  EXPECT_EQ(other->weight_manager_, nullptr);
  EXPECT_EQ(other->init_calls, 0);
  // This line is the same for all cases; what tells the causes apart is the line checked after the
  // direct InitBase call.
  EXPECT_TRUE(Logged(
      "'InitBase(model, weight_manager->GetDeviceId()) == vorn::Status::OK' FAILED! [Status: 0]"));
}

// For the cases where the model is valid and the device id or count is at fault.
void NoEdit(ModelPlan&) {}

// The device count is checked before the id: id 0 with no devices gives UNINITIALIZED, not
// OUT_OF_RANGE. With two devices the valid ids are 0 and 1, so 2 and -1 probe both ends. The last
// three cases remove a list entirely; an empty list is accepted, as other tests here initialise a
// model that has no tensors or workspaces.
INSTANTIATE_TEST_SUITE_P(
    Backend, InitRefusalTest,
    ::testing::Values(
        RefusalCase{"NoDevice", NoEdit, 0, 0, UNINITIALIZED,
                    "'DevApi()->GetDeviceNum() > 0' FAILED! [Status: 0] No device found for  "
                    "FakeTestBackend  in  asic  mode."},
        RefusalCase{"DeviceIdAtCount", NoEdit, 2, 2, OUT_OF_RANGE,
                    "FAILED! [Status: 0] Invalid device id:  2 , device num:  2"},
        RefusalCase{"DeviceIdNegative", NoEdit, -1, 2, OUT_OF_RANGE,
                    "FAILED! [Status: 0] Invalid device id:  -1 , device num:  2"},
        RefusalCase{"Dev1WithoutBufferType",
                    [](ModelPlan& s) { (*s.inputs)[0].MemType(binary::DeviceType_DEV1); }, 0, 2,
                    UNINITIALIZED, "'tensor.GetInitStatus() == vorn::OK' FAILED!"},
        RefusalCase{"InnerDevWithoutBufferType",
                    [](ModelPlan& s) { (*s.outputs)[0].MemType(binary::DeviceType_INNER_DEV); }, 0,
                    2, UNINITIALIZED, "'info.mem_sub_type()' FAILED! [Status: 0]"},
        RefusalCase{
            "MemType3",
            [](ModelPlan& s) { (*s.inputs)[0].MemType(static_cast<binary::DeviceType>(3)); }, 0, 2,
            INVALID_ARGUMENT, "unknown mem type 3"},
        RefusalCase{
            "MemType4",
            [](ModelPlan& s) { (*s.outputs)[0].MemType(static_cast<binary::DeviceType>(4)); }, 0, 2,
            INVALID_ARGUMENT, "unknown mem type 4"},
        RefusalCase{"Placeholder",
                    [](ModelPlan& s) { (*s.inputs)[0].MemType(binary::DeviceType_PLACEHOLDER); }, 0,
                    2, INVALID_ARGUMENT, "unknown mem type -2"},
        RefusalCase{"BlockLayoutRequested",
                    [](ModelPlan& s) {
                      (*s.inputs)[0].BlockDims({1, 64});
                    },
                    0, 2, UNINITIALIZED, "'CreateBlockTensor(info, tensor) ' values: 1 !=0"},
        RefusalCase{"NoDataType", [](ModelPlan& s) { (*s.inputs)[0].dtype.reset(); }, 0, 2,
                    INVALID_ARGUMENT,
                    "'DevApi()->ConvertTensorInfo(info, tensor_info) ' values: 4"},
        RefusalCase{"QuantWithoutScales",
                    [](ModelPlan& s) {
                      tools::QuantInfoPlan quant = tools::QuantInfoPlan::PerTensor("a", 1.f, 0.f);
                      // The scale list is present but empty. The entry names "a", an input the
                      // model has, so it does get applied and then refused.
                      quant.scale = std::vector<float>{};
                      s.Quant(quant);
                    },
                    0, 2, ERR_UNDEFINED, "'ret == vorn::Status::OK' FAILED!"},
        RefusalCase{"NoInputList", [](ModelPlan& s) { s.inputs.reset(); }, 0, 2, INVALID_ARGUMENT,
                    "the model has no inputs"},
        RefusalCase{"NoOutputList", [](ModelPlan& s) { s.outputs.reset(); }, 0, 2, INVALID_ARGUMENT,
                    "the model has no outputs"},
        RefusalCase{"NoWorkspaceList", [](ModelPlan& s) { s.workspaces.reset(); }, 0, 2,
                    INVALID_ARGUMENT, "the model has no workspaces"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

TEST_F(BackendInitTest, RefusesAModelWithoutItsHeaderCheck) {
  std::unique_ptr<FakeBackend> backend = MakeBackend();
  EXPECT_EQ(backend->InitBase(nullptr, 0), UNINITIALIZED);
  EXPECT_TRUE(Logged("'model' FAILED!"));
  // A default-constructed manager has taken in no model. It passes the null check and is stopped
  // by the next one.
  EXPECT_EQ(backend->InitBase(std::make_shared<binary::ModelManager>(), 0), UNINITIALIZED);
  EXPECT_TRUE(Logged("'model->IsInitted()' FAILED!"));
}

TEST_F(BackendInitTest, NeedsTheRegistryEntryAndItsDevice) {
  std::shared_ptr<LoadedModel> model = LoadModel(FakeModel("net"));
  // Constructed directly instead of through the factory, so no registry entry is attached to it.
  FakeBackend unregistered;
  EXPECT_EQ(unregistered.InitBase(model->manager, 0), UNINITIALIZED);
  EXPECT_TRUE(Logged("'creator_' FAILED!"));

  // get_device has to return a reference to a device pointer. The lambda shares ownership of this
  // null pointer, so the reference stays valid for as long as the factory keeps the entry, which
  // this test does not remove.
  auto no_device = std::make_shared<std::shared_ptr<binary::DeviceBase>>();
  auto& creator = binary::BackendFactory::Instance()->Register<FakeBackend>("NoDevice");
  creator->get_device = [no_device]() -> std::shared_ptr<binary::DeviceBase>& {
    return *no_device;
  };
  creator->weight_manager_fn = [](std::shared_ptr<binary::DeviceBase>&,
                                  int) -> binary::WeightManagerBase* { return nullptr; };
  std::unique_ptr<binary::BackendBase> base(
      binary::BackendFactory::Instance()->Create_("NoDevice"));
  ASSERT_NE(base, nullptr);
  // The downcast is valid because the "NoDevice" entry was registered for FakeBackend.
  EXPECT_EQ(static_cast<FakeBackend&>(*base).InitBase(model->manager, 0), UNINITIALIZED);
  EXPECT_TRUE(Logged("'DevApi()' FAILED!"));
}

TEST_F(BackendInitTest, RefusesANullWeightManager) {
  std::shared_ptr<LoadedModel> model = LoadModel(FakeModel("net"));
  std::unique_ptr<FakeBackend> backend = MakeBackend();
  // Init asks the weight manager for the device id, so a null one has to be turned away before
  // InitBase is called.
  EXPECT_EQ(backend->Init(model->manager, nullptr), UNAVAILABLE);
  EXPECT_EQ(backend->init_calls, 0);
}

// ---- the platform named when no device is found, read once per process

struct PlatformCase {
  const char* label;
  const char* value;  // null: unset
  const char* text;
};

void PrintTo(const PlatformCase& c, std::ostream* os) { *os << c.label; }

class PlatformTextTest : public BackendTest, public ::testing::WithParamInterface<PlatformCase> {};

// Because the value is read once per process, the variable must be set before the platform is
// first read, and a case sees its own value reliably only in a process of its own.
TEST_P(PlatformTextTest, NamesThePlatformOfTheMissingDevice) {
  const PlatformCase& c = GetParam();
  // An inherited variable must be removed for the unset case; in the other branch the final 1 lets
  // setenv replace it.
  if (c.value == nullptr) {
    unsetenv("ZRTL_PLATFORM");
  } else {
    setenv("ZRTL_PLATFORM", c.value, 1);
  }
  // With no devices InitBase fails early and logs the message that names the platform.
  device_->SetDeviceNum(0);
  std::shared_ptr<LoadedModel> model = LoadModel(FakeModel("net"));
  EXPECT_EQ(MakeBackend()->InitBase(model->manager, 0), UNINITIALIZED);
  EXPECT_TRUE(
      Logged(std::string("No device found for  FakeTestBackend  in  ") + c.text + "  mode."));
}

// The comparison is case-sensitive: "ISIM" selects isim, while "isim" and "Isim" fall back to asic
// just as an unset variable does.
INSTANTIATE_TEST_SUITE_P(Backend, PlatformTextTest,
                         ::testing::Values(PlatformCase{"Unset", nullptr, "asic"},
                                           PlatformCase{"Isim", "ISIM", "isim"},
                                           PlatformCase{"LowerCase", "isim", "asic"},
                                           PlatformCase{"MixedCase", "Isim", "asic"}),
                         [](const ::testing::TestParamInfo<PlatformCase>& info) {
                           return info.param.label;
                         });

// ---- attributes and the base's virtual slots

TEST_F(BackendInitTest, AttributesAreReadWithTheTypeTheyWereStoredWith) {
  // The backend is never initialised; attributes can be stored and read without that.
  std::unique_ptr<FakeBackend> backend = MakeBackend();
  // A name that was never set gives null, not a default value.
  EXPECT_EQ(backend->GetAttr<int64_t>("core_num"), nullptr);

  backend->SetAttr(binary::kAttrIsPackedInout, true);
  ASSERT_NE(backend->GetAttr<bool>("is_packed_inout"), nullptr);
  EXPECT_TRUE(*backend->GetAttr<bool>("is_packed_inout"));
  // Asking with another type gives null and no conversion: the stored true cannot be read as an
  // integer.
  EXPECT_EQ(backend->GetAttr<int64_t>("is_packed_inout"), nullptr);
  EXPECT_EQ(backend->GetAttr<uint64_t>("is_packed_inout"), nullptr);

  backend->SetAttr(binary::kAttrCoreNum, 7);
  // Setting a name again replaces its value. That is why the four SetAttr calls of this test leave
  // three entries.
  backend->SetAttr(binary::kAttrCoreNum, 9);
  ASSERT_NE(backend->GetAttr<int64_t>("core_num"), nullptr);
  EXPECT_EQ(*backend->GetAttr<int64_t>("core_num"), 9);
  EXPECT_EQ(backend->GetAttr<bool>("core_num"), nullptr);

  // The braced list is stored as a vector of uint64_t, so even the signed vector type does not
  // match on reading.
  backend->SetAttr(binary::kAttrMemSize, {1, 2, 3, 4});
  ASSERT_NE(backend->GetAttr<std::vector<uint64_t>>("mem_size"), nullptr);
  EXPECT_EQ(*backend->GetAttr<std::vector<uint64_t>>("mem_size"),
            (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(backend->GetAttr<std::vector<int64_t>>("mem_size"), nullptr);
  EXPECT_EQ(backend->attrs_.size(), 3u);
}

TEST_F(BackendInitTest, BaseModelNameIsOneSharedEmptyString) {
  std::unique_ptr<FakeBackend> backend = MakeBackend();
  EXPECT_EQ(backend->GetModelName(), "");
  // Compares addresses, not text: two backends must return a reference to the same object, which a
  // string held per backend could not satisfy.
  EXPECT_EQ(&backend->GetModelName(), &MakeBackend()->GetModelName());
}

}  // namespace
}  // namespace vorn::testing
