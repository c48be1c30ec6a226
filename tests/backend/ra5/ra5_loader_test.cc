// The first family's driver loader on the simulator builds: file names and
// the "sim_" prefix by platform, a missing or unloadable library, missing
// symbols, and the process-wide loader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/ra5/vorn_ra5_loader.h"
#include "fake_device.h"
#include "ra5_test_env.h"

namespace vorn::testing {
namespace {

using binary::ra5::DynamicLoader;
using binary::ra5::Ra5VsaApi;
using test::DefaultSimPaths;
using test::SimLibrary;
using test::SimPaths;
using test::VsaFunctions;

// The loader's pointers beside the library's own, by plain name.
struct Resolved {
  // The plain name is used even where the loader looked up a "sim_" symbol, so it can be compared
  // with the names in partial_omitted.
  std::string name;
  const void* loaded;
  const void* expected;
};

// Builds one entry per function in the VSA_API_FUNCTIONS list, so a function added there is
// covered without a change here. Callers that pass an empty VsaFunctions use only the loaded
// pointers.
std::vector<Resolved> Compare(const DynamicLoader& loader, const VsaFunctions& functions) {
  std::vector<Resolved> pairs;
// Expanded once for each function. Pasting "_" before the name reaches the loader's member, and
// the return type and parameter list that the list macro supplies go unused.
#define VORN_TEST_COMPARE(name, ret, params)                                   \
  pairs.push_back({#name, reinterpret_cast<const void*>(loader._##name.get()), \
                   reinterpret_cast<const void*>(functions.name)});
  VSA_API_FUNCTIONS(VORN_TEST_COMPARE)
#undef VORN_TEST_COMPARE
  return pairs;
}

// Starts the capture before the test body makes its loader, since the loader logs its search and
// its missing symbols while it is constructed.
class Ra5LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { capture_ = CaptureAllLogLines(); }

  const SimPaths paths_ = DefaultSimPaths();
  std::shared_ptr<LogCapture> capture_;
  ScratchDir scratch_;
  ScopedWorkDir work_dir_{scratch_.path()};
};

TEST_F(Ra5LoaderTest, SimulatorPlatformLoadsTheSimulatorFileUnderSimNames) {
  UseOnlyDriverDir(paths_.library_dir, true);
  const DynamicLoader loader;
  const std::string path = paths_.library_dir + "/./" + paths_.library_file;
  EXPECT_TRUE(loader.loaded());
  EXPECT_TRUE(loader.is_sim());
  EXPECT_EQ(loader.lib_path(), path);
  EXPECT_EQ(CountMessage(*capture_, "[Load] found lib " + path), 1u);

  // Opens the very file the loader chose. A library opened twice in one process is mapped once,
  // which is what makes the function addresses comparable.
  const std::unique_ptr<SimLibrary> lib = SimLibrary::Open(path);
  ASSERT_NE(lib, nullptr);
  for (const Resolved& r : Compare(loader, lib->vsa(/*sim_names=*/true))) {
    EXPECT_NE(r.loaded, nullptr) << r.name;
    // Comparing addresses shows that each name was bound to its own function. A non-null check
    // alone would miss two that were swapped.
    EXPECT_EQ(r.loaded, r.expected) << r.name;
  }
  EXPECT_EQ(UntaggedMessages(*capture_), std::vector<std::string>{});
  int count = 0;
  EXPECT_EQ(loader._vsa_init(), VSA_SUCCESS);
  EXPECT_EQ(loader._vsa_get_device_count(&count), VSA_SUCCESS);
  EXPECT_GT(count, 0);
}

// Anything but "ISIM" exactly is the hardware platform.
class Ra5HardwarePlatformTest : public Ra5LoaderTest,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(Ra5HardwarePlatformTest, LoadsTheHardwareFileUnderPlainNames) {
  UseOnlyDriverDir(paths_.library_dir, false);
  // A null parameter leaves the platform as UseOnlyDriverDir() set it up, which adds the case
  // without a value of its own to the near misses of "ISIM".
  if (GetParam() != nullptr) {
    setenv("ZRTL_PLATFORM", GetParam(), 1);
  }
  const DynamicLoader loader;
  const std::string path = paths_.library_dir + "/./" + paths_.hardware_file;
  EXPECT_FALSE(loader.is_sim());
  EXPECT_EQ(loader.lib_path(), path);
  const std::unique_ptr<SimLibrary> lib = SimLibrary::Open(path);
  ASSERT_NE(lib, nullptr);
  for (const Resolved& r : Compare(loader, lib->vsa(/*sim_names=*/false))) {
    EXPECT_NE(r.loaded, nullptr) << r.name;
    EXPECT_EQ(r.loaded, r.expected) << r.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Platforms, Ra5HardwarePlatformTest,
                         ::testing::Values(nullptr, "isim", "Isim", "ISIM ", ""));

// Constructing a loader without a library neither throws nor aborts. It logs the two lines and
// stays usable, with every function pointer null.
TEST_F(Ra5LoaderTest, MissingLibraryLeavesEveryFunctionMissing) {
  UseOnlyDriverDir(paths_.missing_dir, true);
  setenv("PATH", paths_.missing_dir.c_str(), 1);
  const DynamicLoader loader;
  EXPECT_FALSE(loader.loaded());
  EXPECT_EQ(loader.lib_path(), "");
  EXPECT_EQ(UntaggedMessages(*capture_),
            (std::vector<std::string>{"Could not found lib " + paths_.library_file,
                                      "Load library from  failed! Unknown error"}));
  for (const Resolved& r : Compare(loader, VsaFunctions{})) {
    EXPECT_EQ(r.loaded, nullptr) << r.name;
  }

  capture_->Clear();
  char host[8] = {};
  // Calling through an empty entry does not jump to a null pointer: it returns -1 and logs the
  // plain function name. The path in that line is empty here, hence the two spaces.
  EXPECT_EQ(loader._vsa_mem_read(nullptr, 0, VSA_SYNC, sizeof(host), host), -1);
  EXPECT_EQ(loader._vsa_init(), -1);
  EXPECT_EQ(UntaggedMessages(*capture_), (std::vector<std::string>{"Load vsa_mem_read from  failed",
                                                                   "Load vsa_init from  failed"}));
}

TEST_F(Ra5LoaderTest, UnloadableLibraryIsReportedWithThePlatformsReason) {
  UseOnlyDriverDir(paths_.broken_dir, true);
  const DynamicLoader loader;
  const std::string path = paths_.broken_dir + "/./" + paths_.library_file;
  EXPECT_FALSE(loader.loaded());
  // The path is kept even though loading failed, because the search only needs the file to exist.
  // An empty path therefore means not found, while a path with loaded() false means found but not
  // loadable.
  EXPECT_EQ(loader.lib_path(), path);
  const std::vector<std::string> errors = UntaggedMessages(*capture_);
  ASSERT_EQ(errors.size(), 1u);
  const std::string prefix = "Load library from " + path + " failed! ";
  EXPECT_EQ(errors[0].rfind(prefix, 0), 0u) << errors[0];
  // The reason is worded by the platform, so the test only asks that there is some text after the
  // prefix and that it is not the fallback.
  EXPECT_GT(errors[0].size(), prefix.size()) << "no reason given";
  EXPECT_EQ(errors[0].find("Unknown error"), std::string::npos) << errors[0];

  capture_->Clear();
  EXPECT_EQ(loader._vsa_stream_yield(nullptr), -1);
  EXPECT_EQ(UntaggedMessages(*capture_),
            std::vector<std::string>{"Load vsa_stream_yield from " + path + " failed"});
}

class Ra5PartialLibraryTest : public Ra5LoaderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Ra5PartialLibraryTest, AMissingSymbolFailsOnlyItsOwnCalls) {
  const bool sim = GetParam();
  ASSERT_FALSE(paths_.partial_omitted.empty());
  UseOnlyDriverDir(paths_.partial_dir, sim);
  const DynamicLoader loader;
  const std::string path =
      paths_.partial_dir + "/./" + (sim ? paths_.library_file : paths_.hardware_file);
  ASSERT_TRUE(loader.loaded());

  std::vector<std::string> expected;
  // The lists are compared in order, so partial_omitted has to name the functions in the order in
  // which the loader looks them up. The name in this line carries the "sim_" prefix, unlike the
  // one logged when a missing function is called.
  for (const std::string& name : paths_.partial_omitted) {
    expected.push_back("Failed to load function " + std::string(sim ? "sim_" : "") + name);
  }
  EXPECT_EQ(UntaggedMessages(*capture_), expected);
  for (const Resolved& r : Compare(loader, VsaFunctions{})) {
    // Checks both directions: an omitted function must be null, and every other one must have been
    // loaded despite the gaps.
    const bool omitted = std::find(paths_.partial_omitted.begin(), paths_.partial_omitted.end(),
                                   r.name) != paths_.partial_omitted.end();
    EXPECT_EQ(r.loaded == nullptr, omitted) << r.name;
  }

  capture_->Clear();
  EXPECT_EQ(loader._vsa_init(), VSA_SUCCESS);
  // Which functions are missing is decided by the paths description, so this part runs only when
  // the copy function is among them.
  if (loader._vsa_mem_copy.get() == nullptr) {
    EXPECT_EQ(loader._vsa_mem_copy(nullptr, 0, 0, 8, VSA_SYNC), -1);
    EXPECT_EQ(UntaggedMessages(*capture_),
              std::vector<std::string>{"Load vsa_mem_copy from " + path + " failed"});
  }
}

INSTANTIATE_TEST_SUITE_P(Platforms, Ra5PartialLibraryTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Simulator" : "Hardware";
                         });

// A library with only vsa_init, answering 101 as "vsa_init" and 202 as
// "sim_vsa_init".
class Ra5PrefixRuleTest : public Ra5LoaderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Ra5PrefixRuleTest, TheSimulatorPlatformLooksUpSimNames) {
  const bool sim = GetParam();
  UseOnlyDriverDir(VORN_RA5_PREFIX_DRIVER_DIR, sim);
  const DynamicLoader loader;
  ASSERT_TRUE(loader.loaded());
  EXPECT_EQ(loader._vsa_init(), sim ? 202 : 101);

  const std::vector<std::string> errors = UntaggedMessages(*capture_);
  // Every function except vsa_init is missing from this library, so there is one error for each of
  // the others.
  EXPECT_EQ(errors.size(), VSA_API_FUNCTION_COUNT - 1u);
  const std::string missing = std::string("Failed to load function ") + (sim ? "sim_" : "");
  for (const std::string& error : errors) {
    // The prefix ends in "vsa_", so on the hardware platform a lookup of a "sim_vsa_" name would
    // not match and the test would fail.
    EXPECT_EQ(error.rfind(missing + "vsa_", 0), 0u) << error;
  }
  EXPECT_EQ(CountMessage(*capture_, missing + "vsa_stream_sync_error_info"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Platforms, Ra5PrefixRuleTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Simulator" : "Hardware";
                         });

TEST_F(Ra5LoaderTest, GlobalIsOneLoaderForTheProcess) {
  UseOnlyDriverDir(paths_.library_dir, true);
  const std::shared_ptr<DynamicLoader>& first = Ra5VsaApi::Global();
  const std::shared_ptr<DynamicLoader>& second = Ra5VsaApi::Global();
  ASSERT_NE(first, nullptr);
  // Compares the addresses of the shared pointers themselves, so both calls must return a
  // reference to the same stored object and not just to equal copies.
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(first->loaded());
  // The single line shows that the second call did not search again. It also needs this test to
  // make the first call in the process, since a loader created earlier would have logged its line
  // before the capture began. The other tests here construct loaders of their own for that reason.
  EXPECT_EQ(CountMessage(*capture_, "[Load] found lib " + first->lib_path()), 1u);
}

}  // namespace
}  // namespace vorn::testing
