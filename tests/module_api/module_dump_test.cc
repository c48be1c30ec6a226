// With DUMP_KERNEL_PATH set (by the test's environment), every output read
// into host memory is dumped as out<n>.bin, numbered across the process;
// device reads and inputs are not dumped.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "module_fixture.h"
#include "vorn/vorn_module.h"
#include "vorn_module_impl.h"

namespace vorn::testing {
namespace {

using ModuleDumpTest = ModuleTest;

TEST_F(ModuleDumpTest, HostReadsOfOutputsAreDumpedInOrder) {
  const std::filesystem::path dir = std::getenv("DUMP_KERNEL_PATH");
  std::filesystem::remove_all(dir);
  const ModelBytes bytes = Build(DenseAdd());
  Module module = Module::LoadFromMem(bytes.data(), bytes.size());
  ASSERT_TRUE(module);
  ASSERT_EQ(module.Run(true), OK);

  EXPECT_EQ(module.GetOutput("y").GetInitStatus(), OK);
  EXPECT_EQ(module.GetOutput("y", Device::CPU).GetInitStatus(), OK);
  Tensor host = Tensor::CreateHostTensor(module.GetOutputInfo("y"));
  EXPECT_EQ(module.GetOutput("y", host), OK);
  Tensor device = Tensor::CreateDeviceTensor(module.GetOutputInfo("y"), 0, 0, kModuleBackend);
  EXPECT_EQ(module.GetOutput("y", device), OK);
  EXPECT_EQ(module.GetOutput("y", Device::ZRTL).GetInitStatus(), OK);
  EXPECT_EQ(module.impl()->GetInput("x", Device::CPU).GetInitStatus(), OK);

  for (const char* name : {"out0.bin", "out1.bin", "out2.bin"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(dir / name));
    EXPECT_EQ(std::filesystem::file_size(dir / name), host.MemSize());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out3.bin"));
}

}  // namespace
}  // namespace vorn::testing
