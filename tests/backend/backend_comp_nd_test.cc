/*
 * Builds tensors that are composed of placed parts and checks the result or the refusal. A test
 * describes the composite as a TensorPlan, and MakeInput loads it as the input of a one-input
 * model and calls CreateTensor on that description, so the status seen is that of tensor creation
 * and not of Init. CreateTensor hands composites to CreateCompNdTensor, which calls CreateTensor
 * again for each part; nested composites and errors from a part both travel along this path.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "vorn/vorn_tensor.h"
#include "vorn_model_generated.h"

namespace vorn::testing {
namespace {

using tools::Dims;
using tools::ModelPlan;
using tools::TensorPlan;

// The offsets form one flat list, part after part, with one value per dimension of the composite.
TensorPlan Composite(const std::string& name, Dims shape, std::vector<TensorPlan> parts,
                     Dims offsets) {
  return TensorPlan::Composite(name, tools::dtype::kInt8, std::move(shape), std::move(parts),
                               std::move(offsets));
}

class CompositeTensorTest : public BackendTest {
 protected:
  // The composite made for the model's only input.
  Status MakeInput(const TensorPlan& input, Tensor& tensor) {
    // The description passed to CreateTensor lives inside the loaded model, so models_ holds on to
    // that model after this function returns.
    models_.push_back(LoadModel(FakeModel("net").Input(input)));
    backend_ = MakeBackend();
    return backend_->CreateTensor(*models_.back()->manager->GetModel()->inputs()->Get(0), tensor);
  }

  // A member rather than a local, so that the backend outlives the tensors a test makes from it.
  std::unique_ptr<FakeBackend> backend_;
};

// Three parts of 2 x 64 lie side by side along the second dimension and fill 2 x 192. The flat
// list {0,0, 0,64, 0,128} splits into one pair for each part.
TEST_F(CompositeTensorTest, ThreePartsOfRankTwoReadSixOffsets) {
  Tensor tensor;
  ASSERT_EQ(MakeInput(Composite("x", {2, 192},
                                {Int8Tensor("p0"), Int8Tensor("p1").Dev1("spm0"),
                                 Int8Tensor("p2").Host()},
                                {0, 0, 0, 64, 0, 128}),
                      tensor),
            OK);
  ASSERT_EQ(tensor.GetInitStatus(), OK);
  // The whole reports its own kind, whatever mix of device and host memory the parts use.
  EXPECT_EQ(tensor.Device(), Device::COMPND);
  EXPECT_EQ(tensor.Info().Shape(), (std::vector<int64_t>{2, 192}));
  CompTensor composite(tensor);
  ASSERT_EQ(composite.SubTensors().size(), 3u);
  EXPECT_EQ(composite.SubTensorOffsets(),
            (std::vector<std::vector<int64_t>>{{0, 0}, {0, 64}, {0, 128}}));
  EXPECT_EQ(composite.SubTensors()[0].Device(), Device::ZRTL);
  EXPECT_EQ(composite.SubTensors()[1].Device(), Device::ZRTL);
  EXPECT_EQ(composite.SubTensors()[2].Device(), Device::CPU);
  // The parts' buffers are lazy like every device tensor's.
  EXPECT_EQ(device_->TotalAllocations(), 0u);
}

// The inner composite is 2 x 128. It takes rows 0 and 1 of the 4 x 128 whole, and part "c" starts
// at row 2.
TEST_F(CompositeTensorTest, APartThatIsACompositeIsBuiltFirst) {
  TensorPlan inner =
      Composite("inner", {2, 128}, {Int8Tensor("a"), Int8Tensor("b")}, {0, 0, 0, 64});
  Tensor tensor;
  ASSERT_EQ(
      MakeInput(Composite("x", {4, 128}, {inner, Int8Tensor("c", {2, 128})}, {0, 0, 2, 0}), tensor),
      OK);
  CompTensor composite(tensor);
  ASSERT_EQ(composite.SubTensors().size(), 2u);
  Tensor first = composite.SubTensors()[0];
  EXPECT_EQ(first.Device(), Device::COMPND);
  EXPECT_EQ(CompTensor(first).SubTensors().size(), 2u);
  EXPECT_EQ(composite.SubTensors()[1].Device(), Device::ZRTL);
}

TEST_F(CompositeTensorTest, IsBuiltAsACompositeEvenWithBlockDims) {
  TensorPlan input = Composite("x", {2, 64}, {Int8Tensor("p")}, {0, 0});
  // Block dims on a plain tensor lead to a refusal; here the memory type decides first, so they
  // have no effect on the outcome.
  input.BlockDims({1, 64});
  Tensor tensor;
  ASSERT_EQ(MakeInput(input, tensor), OK);
  EXPECT_EQ(tensor.Device(), Device::COMPND);
}

TEST_F(CompositeTensorTest, IsAnInputOfTheBackend) {
  Status status = UNINITIALIZED;
  std::unique_ptr<FakeBackend> backend = InitBackend(
      FakeModel("net").Input(Composite("x", {2, 64}, {Int8Tensor("p")}, {0, 0})), &status);
  ASSERT_EQ(status, OK);
  EXPECT_EQ(backend->GetInputs()[0].Device(), Device::COMPND);
  // The backend's description gives the shape of the whole composite.
  EXPECT_EQ(backend->GetInputsInfo(0).Shape(), (std::vector<int64_t>{2, 64}));
}

struct RefusedCompositeCase {
  const char* label;
  // A function, so that a case can build a valid composite and then take one piece away when the
  // test runs.
  std::function<TensorPlan()> input;
  Status status;
  const char* line;
};

void PrintTo(const RefusedCompositeCase& c, std::ostream* os) { *os << c.label; }

class RefusedCompositeTest : public CompositeTensorTest,
                             public ::testing::WithParamInterface<RefusedCompositeCase> {};

TEST_P(RefusedCompositeTest, IsRefusedWithItsStatus) {
  const RefusedCompositeCase& c = GetParam();
  Tensor tensor;
  EXPECT_EQ(MakeInput(c.input(), tensor), c.status);
  EXPECT_TRUE(Logged(c.line)) << c.line;
  // A refusal must leave the caller's tensor as it was, not half built.
  EXPECT_EQ(tensor.GetInitStatus(), UNINITIALIZED);
  // Shows that the refusal came through CreateTensor's composite branch. Just the prefix is
  // matched, because the number after it depends on the status.
  EXPECT_TRUE(Logged("'CreateCompNdTensor(info, tensor) ' values: "));
}

INSTANTIATE_TEST_SUITE_P(
    Backend, RefusedCompositeTest,
    ::testing::Values(
        RefusedCompositeCase{"EmptyPartList",
                             [] {
                               return Composite("x", {2, 64}, {}, {});
                             },
                             UNINITIALIZED, "'tensor.GetInitStatus() == vorn::OK' FAILED!"},
        RefusedCompositeCase{"NoPartList",
                             [] {
                               TensorPlan t = Composite("x", {2, 64}, {}, {});
                               // Removes the list itself. The case before it keeps a list with no
                               // parts in it, which gets further and fails on the finished tensor
                               // instead.
                               t.sub_tensor.reset();
                               return t;
                             },
                             UNINITIALIZED, "'info.sub_tensor()' FAILED! [Status: 0]"},
        RefusedCompositeCase{"NoShape",
                             [] {
                               TensorPlan t = Composite("x", {2, 64}, {Int8Tensor("p")}, {0, 0});
                               // The part and its offsets stay valid, so the missing shape is the
                               // one thing left to refuse.
                               t.shape.reset();
                               return t;
                             },
                             INVALID_ARGUMENT, "a composite tensor needs its shape"},
        RefusedCompositeCase{"NoOffsets",
                             [] {
                               TensorPlan t = Composite("x", {2, 64}, {Int8Tensor("p")}, {0, 0});
                               t.sub_tensor_offsets.reset();
                               return t;
                             },
                             INVALID_ARGUMENT, "one offset per dimension of each of its 1 parts"},
        RefusedCompositeCase{
            "TooFewOffsets",
            [] {
              // Two parts of rank 2 need four offsets, and three are given.
              return Composite("x", {2, 128}, {Int8Tensor("a"), Int8Tensor("b")}, {0, 0, 0});
            },
            INVALID_ARGUMENT, "one offset per dimension of each of its 2 parts"},
        RefusedCompositeCase{"PartRefused",
                             [] {
                               // The part's own refusal passes out through both levels with its
                               // status unchanged.
                               return Composite(
                                   "x", {2, 64},
                                   {Int8Tensor("p").MemType(static_cast<binary::DeviceType>(3))},
                                   {0, 0});
                             },
                             INVALID_ARGUMENT, "'CreateTensor(*sub_info, sub_tensor) ' values: 4"},
        RefusedCompositeCase{"PartWithoutBufferType",
                             [] {
                               // This memory type needs a buffer type, which the part does not
                               // name.
                               return Composite("x", {2, 64},
                                                {Int8Tensor("p").MemType(binary::DeviceType_DEV1)},
                                                {0, 0});
                             },
                             UNINITIALIZED, "'info.mem_sub_type()' FAILED!"},
        RefusedCompositeCase{
            "PartsOverlap",
            [] {
              // Part "a" covers columns 0 to 63 and part "b" starts at 32, so columns 32 to 63
              // would belong to both.
              return Composite("x", {2, 128}, {Int8Tensor("a"), Int8Tensor("b")}, {0, 0, 0, 32});
            },
            UNINITIALIZED, "'tensor.GetInitStatus() == vorn::OK' FAILED!"}),
    [](const ::testing::TestParamInfo<RefusedCompositeCase>& info) { return info.param.label; });

TEST_F(CompositeTensorTest, RefusesADescriptionThatIsNoComposite) {
  models_.push_back(LoadModel(FakeModel("net").Input(Int8Tensor("x"))));
  Tensor tensor;
  // Calls the composite builder directly, since CreateTensor would send a plain tensor elsewhere
  // and never reach this check.
  EXPECT_EQ(MakeBackend()->CreateCompNdTensor(
                *models_.back()->manager->GetModel()->inputs()->Get(0), tensor),
            INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'info.mem_type() == vorn::binary::DeviceType_COMPND' FAILED!"));
}

}  // namespace
}  // namespace vorn::testing
