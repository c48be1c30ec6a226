/*
 * Checks what a module implementation holds before a model is loaded, and that the model byte
 * holder does not take ownership. The stub class answers the abstract operations with a fixed
 * status or an empty value, so the values read in the first test come from the base class alone.
 * The second test needs no module and points one holder at a heap vector, then at a stack array.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn_module_impl.h"

namespace vorn::testing {
namespace {

// Only the base's own behaviour matters here: every operation it leaves
// abstract fails.
class BareModule : public Module::ModuleImpl {
 public:
  Status Init(const Module::Option&) override { return Status::UNSUPPORTED; }
  Status LoadModel(const std::shared_ptr<binary::RawData<uint8_t>>&,
                   const Module::Option&) override {
    return Status::UNSUPPORTED;
  }
  Status Run(bool, const Module::RunOption&) override { return Status::UNSUPPORTED; }
  Status Sync() override { return Status::UNSUPPORTED; }
  Tensor GetInput(const std::string&, Device) override { return Tensor(); }
  Status GetInput(const std::string&, Tensor&) override { return Status::UNSUPPORTED; }
  Tensor GetDevInput(const std::string&) override { return Tensor(); }
  TensorInfo GetInputInfo(const std::string&) override { return TensorInfo(); }
  std::string GetInputName(int) override { return std::string(); }
  uint64_t GetInputNum() override { return 0; }
  Tensor GetOutput(const std::string&, Device) override { return Tensor(); }
  Tensor GetOutput(const std::string&) override { return Tensor(); }
  Status GetOutput(const std::string&, Tensor&) override { return Status::UNSUPPORTED; }
  Tensor GetDevOutput(const std::string&) override { return Tensor(); }
  TensorInfo GetOutputInfo(const std::string&) override { return TensorInfo(); }
  uint64_t GetOutputNum() override { return 0; }
  std::string GetOutputName(int) override { return std::string(); }
  // Handed out by reference, so the empty list has to be a member; a local one would dangle once
  // the call returned.
  std::vector<Buffer>& GetWorkspaces() override { return workspaces_; }
  Status SetInput(const std::string&, const Tensor&) override { return Status::UNSUPPORTED; }
  Status SetDevInput(const std::string&, const Tensor&) override { return Status::UNSUPPORTED; }
  Status SetDevOutput(const std::string&, Tensor&) override { return Status::UNSUPPORTED; }
  Status SetStream(Stream&) override { return Status::UNSUPPORTED; }

 private:
  std::vector<Buffer> workspaces_;
};

TEST(ModuleImplTest, TheBaseStartsUnloadedAndKnowsNoCoresOrSizes) {
  BareModule first;
  BareModule second;
  EXPECT_FALSE(first.inited_);
  EXPECT_EQ(first.status_, Status::UNINITIALIZED);
  EXPECT_TRUE(first.backend_name_.empty());
  EXPECT_TRUE(first.custom_msg_.empty());
  EXPECT_TRUE(first.model_version_.empty());
  EXPECT_EQ(first.GetCoreNum(), -1);
  EXPECT_TRUE(first.GetMemSize().empty());
  // Compares addresses, not contents: both modules return the same object, so it cannot be a
  // member of either.
  EXPECT_EQ(&first.GetMemSize(), &second.GetMemSize());
}

// The holder borrows: the bytes outlive it untouched, and a Reset lets go of
// the earlier ones without freeing them (the sanitizers would tell).
TEST(ModuleImplTest, RawDataBorrowsTheModelBytes) {
  std::vector<uint8_t> first(16, 1);
  // Only element 0 is 2; the other seven are zero. The array is on the stack, so a holder that
  // tried to free it would fail at once.
  uint8_t second[8] = {2};
  auto raw = std::make_shared<binary::RawData<uint8_t>>();
  EXPECT_EQ(raw->data(), nullptr);
  EXPECT_EQ(raw->size(), 0U);
  raw->Reset(first.data(), first.size());
  EXPECT_EQ(raw->data(), first.data());
  EXPECT_EQ(raw->size(), 16U);
  raw->Reset(second, sizeof(second));
  EXPECT_EQ(raw->data(), second);
  EXPECT_EQ(raw->size(), 8U);
  // Drops the last owner and so destroys the holder, unlike Reset, which just points it at other
  // bytes.
  raw.reset();
  EXPECT_EQ(first[15], 1);
  EXPECT_EQ(second[0], 2);
}

}  // namespace
}  // namespace vorn::testing
