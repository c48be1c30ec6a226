// Device discovery and device handles.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "sim_fixture.h"

namespace vorn::test {
namespace {

// Checks how many devices the simulator reports and how it hands out and revokes device handles,
// through the public function table and the control interface. A test that depends on the
// environment sets it first and then calls Open, which loads the library and initialises it. The
// other helpers go through lib_, so they work only after Open. The count comes from the default of
// 4, the environment or a control call, and it bounds the indices a handle can be created for.
class SimDeviceTest : public ::testing::Test {
 protected:
  void Open() {
    lib_ = SimLibrary::Open(DefaultSimPaths().LibraryPath());
    ASSERT_NE(lib_, nullptr);
    ASSERT_EQ(vsa().vsa_init(), VSA_SUCCESS);
  }
  const VsaFunctions& vsa() const { return lib_->vsa(); }
  int DeviceCount() {
    int count = 0;
    EXPECT_EQ(vsa().vsa_get_device_count(&count), VSA_SUCCESS);
    return count;
  }
  vornsim_counts_t Counts() {
    vornsim_counts_t counts{};
    EXPECT_EQ(lib_->control().vornsim_get_counts(&counts), VSA_SUCCESS);
    return counts;
  }

  std::unique_ptr<SimLibrary> lib_;
};

TEST_F(SimDeviceTest, FourDevicesByDefault) {
  unsetenv("VORNSIM_DEVICE_COUNT");
  Open();
  EXPECT_EQ(DeviceCount(), 4);
}

TEST_F(SimDeviceTest, DeviceCountFromEnvironment) {
  SimSettings settings;
  settings.device_count = 9;
  ApplySimSettings(settings);
  Open();
  EXPECT_EQ(DeviceCount(), 9);
  vsa_device_t device = nullptr;
  EXPECT_EQ(vsa().vsa_device_create(8, &device), VSA_SUCCESS);
  // Indices start at 0, so with 9 devices index 8 is the last one and 9 is the first to be
  // refused.
  EXPECT_EQ(vsa().vsa_device_create(9, &device), VSA_ERROR_INVALID_DEVICE);
}

TEST_F(SimDeviceTest, UnusableDeviceCountInEnvironmentKeepsDefault) {
  // The values are no number, a negative one, one too large and a number with trailing text. For
  // 4x the count of 4 alone proves nothing, since reading just the digit also gives 4; the message
  // matched on the child's stderr shows that the value was rejected.
  for (const char* value : {"many", "-1", "65", "4x"}) {
    SCOPED_TRACE(value);
    setenv("VORNSIM_DEVICE_COUNT", value, 1);
    // Each value is read by a fresh simulator only, so check the parser's
    // verdict through a child process of its own.
    EXPECT_EXIT(
        {
          Open();
          std::exit(DeviceCount() == 4 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ignoring VORNSIM_DEVICE_COUNT");
  }
}

TEST_F(SimDeviceTest, ZeroDevicesIsAValidCount) {
  SimSettings settings;
  settings.device_count = 0;
  ApplySimSettings(settings);
  Open();
  EXPECT_EQ(DeviceCount(), 0);
  vsa_device_t device = nullptr;
  EXPECT_EQ(vsa().vsa_device_create(0, &device), VSA_ERROR_INVALID_DEVICE);
}

TEST_F(SimDeviceTest, ControlChangesTheCount) {
  Open();
  EXPECT_EQ(lib_->control().vornsim_set_device_count(2), VSA_SUCCESS);
  EXPECT_EQ(DeviceCount(), 2);
  // A refused count must leave the earlier one in place, which the second DeviceCount of 2
  // confirms.
  EXPECT_EQ(lib_->control().vornsim_set_device_count(VORNSIM_MAX_DEVICES + 1),
            VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(lib_->control().vornsim_set_device_count(-1), VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(DeviceCount(), 2);
}

TEST_F(SimDeviceTest, HandlesAreOpaqueAndDistinct) {
  Open();
  std::set<vsa_device_t> handles;
  for (int index = 0; index < DeviceCount(); ++index) {
    vsa_device_t device = nullptr;
    ASSERT_EQ(vsa().vsa_device_create(index, &device), VSA_SUCCESS);
    EXPECT_NE(device, nullptr);
    // Not a host pointer: the top byte is set.
    EXPECT_NE(reinterpret_cast<uintptr_t>(device) >> 56, 0u);
    handles.insert(device);
  }
  // The set merges equal handles, so four entries mean four distinct ones. This relies on the
  // default count of 4.
  EXPECT_EQ(handles.size(), 4u);
  EXPECT_EQ(Counts().live_devices, 4u);
}

TEST_F(SimDeviceTest, DestroyReleasesAHandleOnce) {
  Open();
  vsa_device_t device = nullptr;
  ASSERT_EQ(vsa().vsa_device_create(1, &device), VSA_SUCCESS);
  EXPECT_EQ(vsa().vsa_device_destroy(device), VSA_SUCCESS);
  EXPECT_EQ(vsa().vsa_device_destroy(device), VSA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(Counts().live_devices, 0u);
  void* pointer = nullptr;
  EXPECT_EQ(vsa().vsa_mem_alloc(device, VSA_POOL_DRM, 64, &pointer), VSA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(vsa().vsa_device_destroy(nullptr), VSA_ERROR_INVALID_HANDLE);
}

TEST_F(SimDeviceTest, InvalidArgumentsAreRefused) {
  Open();
  EXPECT_EQ(vsa().vsa_get_device_count(nullptr), VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(vsa().vsa_device_create(0, nullptr), VSA_ERROR_INVALID_VALUE);
  vsa_device_t device = nullptr;
  EXPECT_EQ(vsa().vsa_device_create(-1, &device), VSA_ERROR_INVALID_DEVICE);
  // The variable was null before the call, so null here shows that a failed create stores no
  // handle.
  EXPECT_EQ(device, nullptr);
  // A host pointer is no handle.
  int not_a_handle = 0;
  vsa_stream_t stream = nullptr;
  EXPECT_EQ(vsa().vsa_stream_create(&not_a_handle, &stream), VSA_ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace vorn::test
