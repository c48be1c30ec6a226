// The simulator as a driver library: its file names, its exports and the
// variants that stand for a broken installation.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "sim_fixture.h"

namespace vorn::test {
namespace {

// Opens the simulator through SimLibrary from the directories DefaultSimPaths() reports and checks
// what loads, what is exported and what fails. The symbol loops run over kEntryPoints, which turns
// each entry of VSA_API_FUNCTIONS into a string, so a function added to that list is covered here
// without an edit. The device calls need vsa_init first, and one test checks that they are refused
// without it.
const char* const kEntryPoints[] = {
#define VORN_TEST_NAME(name, ret, params) #name,
    VSA_API_FUNCTIONS(VORN_TEST_NAME)
#undef VORN_TEST_NAME
};

// True for directories as well as files, which the missing-directory test relies on.
bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

TEST(SimLibraryTest, ExportsEveryEntryPointUnderBothNames) {
  auto lib = SimLibrary::Open(DefaultSimPaths().LibraryPath());
  ASSERT_NE(lib, nullptr);
  // Fails when the function list and its separate count constant drift apart.
  ASSERT_EQ(std::size(kEntryPoints), static_cast<size_t>(VSA_API_FUNCTION_COUNT));
  for (const char* name : kEntryPoints) {
    void* plain = lib->Symbol(name);
    EXPECT_NE(plain, nullptr) << name;
    // Comparing addresses demands that the prefixed name be an alias of the same function; a
    // forwarding wrapper would fail.
    EXPECT_EQ(lib->Symbol(std::string("sim_") + name), plain) << name;
  }
}

TEST(SimLibraryTest, FileNamesOfBothPlatformsLoadOneInstance) {
  const SimPaths paths = DefaultSimPaths();
  EXPECT_EQ(paths.library_file, "libriscv.so");
  EXPECT_EQ(paths.hardware_file, "cygzrtlrt_asic.so");
  auto simulator = SimLibrary::Open(paths.LibraryPath());
  auto hardware = SimLibrary::Open(paths.library_dir + "/" + paths.hardware_file);
  ASSERT_NE(simulator, nullptr);
  ASSERT_NE(hardware, nullptr);
  EXPECT_EQ(simulator->handle(), hardware->handle());

  // State set through one name is seen through the other.
  ASSERT_EQ(simulator->control().vornsim_set_device_count(7), VSA_SUCCESS);
  // The count is set through one object, init runs through the other and the read goes back to the
  // first, so 7 comes out only if all three share state.
  ASSERT_EQ(hardware->vsa().vsa_init(), VSA_SUCCESS);
  int count = 0;
  ASSERT_EQ(simulator->vsa(true).vsa_get_device_count(&count), VSA_SUCCESS);
  EXPECT_EQ(count, 7);
}

TEST(SimLibraryTest, ControlInterfaceIsComplete) {
  auto lib = SimLibrary::Open(DefaultSimPaths().LibraryPath());
  ASSERT_NE(lib, nullptr);
// Each listed name is used as a member of control(), so a missing member stops the build and a
// null one fails with its name.
#define VORN_TEST_CHECK_CONTROL(name, ret, params) EXPECT_NE(lib->control().name, nullptr) << #name;
  VORNSIM_CONTROL_FUNCTIONS(VORN_TEST_CHECK_CONTROL)
#undef VORN_TEST_CHECK_CONTROL
}

TEST(SimLibraryTest, PartialBuildLacksOnlyTheOmittedFunctions) {
  const SimPaths paths = DefaultSimPaths();
  ASSERT_FALSE(paths.partial_omitted.empty());
  auto lib = SimLibrary::Open(paths.partial_dir + "/" + paths.library_file);
  ASSERT_NE(lib, nullptr);
  for (const char* name : kEntryPoints) {
    const bool omitted = std::find(paths.partial_omitted.begin(), paths.partial_omitted.end(),
                                   name) != paths.partial_omitted.end();
    // Comparing two booleans checks both directions: omitted names must be absent and all others
    // present.
    EXPECT_EQ(lib->Symbol(name) == nullptr, omitted) << name;
    EXPECT_EQ(lib->Symbol(std::string("sim_") + name) == nullptr, omitted) << name;
  }
  // What is left works.
  ASSERT_EQ(lib->vsa().vsa_init(), VSA_SUCCESS);
  int count = 0;
  EXPECT_EQ(lib->vsa().vsa_get_device_count(&count), VSA_SUCCESS);
  // This test sets no count, so 4 is what the library starts with.
  EXPECT_EQ(count, 4);
  EXPECT_TRUE(Exists(paths.partial_dir + "/" + paths.hardware_file));
}

TEST(SimLibraryTest, BrokenDirectoryHoldsUnloadableFilesOfBothNames) {
  const SimPaths paths = DefaultSimPaths();
  for (const std::string& name : {paths.library_file, paths.hardware_file}) {
    const std::string path = paths.broken_dir + "/" + name;
    // Existence is asserted first, so that the null from Open means a file that won't load and not
    // an absent one.
    ASSERT_TRUE(Exists(path)) << path;
    std::string error;
    EXPECT_EQ(SimLibrary::Open(path, &error), nullptr) << path;
    EXPECT_FALSE(error.empty());
  }
}

TEST(SimLibraryTest, MissingDirectoryHoldsNoLibrary) {
  const SimPaths paths = DefaultSimPaths();
  // The directory itself must exist; only the library files in it are absent.
  EXPECT_TRUE(Exists(paths.missing_dir));
  EXPECT_FALSE(Exists(paths.missing_dir + "/" + paths.library_file));
  EXPECT_FALSE(Exists(paths.missing_dir + "/" + paths.hardware_file));
}

TEST(SimLibraryTest, CallsBeforeInitAreRefused) {
  auto lib = SimLibrary::Open(DefaultSimPaths().LibraryPath());
  ASSERT_NE(lib, nullptr);
  // The -1 shows that a refused call leaves its output alone.
  int count = -1;
  EXPECT_EQ(lib->vsa().vsa_get_device_count(&count), VSA_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(count, -1);
  vsa_device_t device = nullptr;
  EXPECT_EQ(lib->vsa().vsa_device_create(0, &device), VSA_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(lib->vsa().vsa_init(), VSA_SUCCESS);
  EXPECT_EQ(lib->vsa().vsa_init(), VSA_SUCCESS);  // a second init is harmless
  EXPECT_EQ(lib->vsa().vsa_get_device_count(&count), VSA_SUCCESS);
}

TEST(SimLibraryTest, DriverDirSelectsPlatform) {
  UseDriverDir("/some/dir", true);
  EXPECT_STREQ(getenv("VORN_RUNTIME_PATH"), "/some/dir");
  EXPECT_STREQ(getenv("ZRTL_PLATFORM"), "ISIM");
  // Order matters: the first call set ZRTL_PLATFORM, so a null here proves that passing false
  // removes it.
  UseDriverDir("/other", false);
  EXPECT_EQ(getenv("ZRTL_PLATFORM"), nullptr);
}

}  // namespace
}  // namespace vorn::test
