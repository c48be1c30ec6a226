// VORN_IO_LAZY_MODE (set by the test's environment) chooses the lazy mapping
// of model files only when it is exactly "1", whatever the option says, and
// keeps the value it had at the first load.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "module_fixture.h"
#include "scratch_dir.h"
#include "vorn/vorn_module.h"

namespace vorn::testing {
namespace {

// One suite name per value of the variable, given by the build.
using VORN_LAZY_ENV_SUITE = ModuleTest;

TEST_F(VORN_LAZY_ENV_SUITE, MappingFollowsTheFirstValue) {
  const bool lazy = std::string(std::getenv("VORN_IO_LAZY_MODE")) == "1";
  const ScratchDir scratch;
  const std::string path = scratch.Write("add.ymx", BuildSample("add").Bytes());
  Module first(path, Module::Option().EnableHostLazyLoading(false));
  EXPECT_TRUE(first);
  EXPECT_EQ(log_->Contains(" Using HostLazyLoading mode for file loading"), lazy);

  setenv("VORN_IO_LAZY_MODE", lazy ? "0" : "1", 1);
  log_->Clear();
  Module second(path, Module::Option().EnableHostLazyLoading(false));
  EXPECT_TRUE(second);
  EXPECT_EQ(log_->Contains(" Using HostLazyLoading mode for file loading"), lazy);
}

}  // namespace
}  // namespace vorn::testing
