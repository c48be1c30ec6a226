// The control interface: failure rules, the call log and the counters.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim_test.h"

namespace vorn::test {
namespace {

using sim::ElemType;
using sim::ProgramBuilder;

// Adds an allocation helper and a log reader to the shared fixture, whose device and stream the
// tests below use.
class SimControlTest : public SimTest {
 protected:
  // Returns the code instead of asserting, so a test can expect a failure. The rules below count
  // arguments from 0: the pool is argument 1 and the fixed size of 64 is argument 2.
  vsa_error_t TryAlloc(int pool, void** pointer) {
    return vsa().vsa_mem_alloc(device_, pool, 64, pointer);
  }
  std::vector<vornsim_call_record_t> Calls() { return test::LoggedCalls(control()); }
};

TEST_F(SimControlTest, FailsTheNthCall) {
  // The 2 selects the second matching call. The first goes through, the second returns 77 and the
  // third works again, so the rule fires once.
  ASSERT_EQ(control().vornsim_fail_call("vsa_mem_alloc", 2, 77), VSA_SUCCESS);
  void* first = nullptr;
  void* second = nullptr;
  void* third = nullptr;
  EXPECT_EQ(TryAlloc(VSA_POOL_DRM, &first), VSA_SUCCESS);
  EXPECT_EQ(TryAlloc(VSA_POOL_DRM, &second), 77);
  EXPECT_EQ(second, nullptr) << "a failed call does nothing";
  EXPECT_EQ(TryAlloc(VSA_POOL_DRM, &third), VSA_SUCCESS);
  vornsim_counts_t counts{};
  ASSERT_EQ(control().vornsim_get_counts(&counts), VSA_SUCCESS);
  // Two of the three calls left an allocation behind; the refused one is not counted.
  EXPECT_EQ(counts.live_allocations, 2u);
}

TEST_F(SimControlTest, RulesAcceptBothNamesAndRefuseOthers) {
  // The name with the sim_ prefix selects the same function as the plain name used elsewhere.
  ASSERT_EQ(control().vornsim_fail_call("sim_vsa_stream_yield", 1, 0), VSA_SUCCESS);
  EXPECT_EQ(vsa().vsa_stream_yield(stream_), VSA_ERROR_INJECTED) << "0 means the default code";
  EXPECT_EQ(vsa().vsa_stream_yield(stream_), VSA_SUCCESS);
  // Refused in turn are an unknown name, a null name, call number 0, since calls count from 1, and
  // an argument index equal to the maximum, since indexes start at 0.
  EXPECT_EQ(control().vornsim_fail_call("vsa_nothing", 1, 5), VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(control().vornsim_fail_call(nullptr, 1, 5), VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(control().vornsim_fail_call("vsa_init", 0, 5), VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(control().vornsim_fail_calls_matching("vsa_init", VORNSIM_CALL_MAX_ARGS, 0, 5, 0),
            VSA_ERROR_INVALID_VALUE);
}

TEST_F(SimControlTest, FailsCallsMatchingAnArgument) {
  // Every reserved-pool allocation fails; drm allocations go through.
  ASSERT_EQ(control().vornsim_fail_calls_matching("vsa_mem_alloc", 1, VSA_POOL_RESERVED, 9,
                                                  VORNSIM_EVERY_MATCH),
            VSA_SUCCESS);
  void* pointer = nullptr;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TryAlloc(VSA_POOL_RESERVED, &pointer), 9);
  EXPECT_EQ(TryAlloc(VSA_POOL_DRM, &pointer), VSA_SUCCESS);
  // Removes the unlimited rule, so the same reserved-pool request succeeds on the next line.
  control().vornsim_clear_failures();
  EXPECT_EQ(TryAlloc(VSA_POOL_RESERVED, &pointer), VSA_SUCCESS);

  // A limited rule runs out.
  ASSERT_EQ(control().vornsim_fail_calls_matching("vsa_mem_alloc", 2, 64, 3, 2), VSA_SUCCESS);
  // This rule looks at the size alone, so one call from each pool uses up its limit of 2 and the
  // third request succeeds.
  EXPECT_EQ(TryAlloc(VSA_POOL_DRM, &pointer), 3);
  EXPECT_EQ(TryAlloc(VSA_POOL_RESERVED, &pointer), 3);
  EXPECT_EQ(TryAlloc(VSA_POOL_DRM, &pointer), VSA_SUCCESS);
}

TEST_F(SimControlTest, MatchesSignedArgumentsAsTheirBits) {
  // Arguments are compared as 64-bit values, so -1 has to be widened with its sign to 2^64 - 1.
  // Device -2 does not match and gets the function's ordinary error instead of the injected 4.
  ASSERT_EQ(control().vornsim_fail_calls_matching("vsa_device_create", 0, static_cast<uint64_t>(-1),
                                                  4, 0),
            VSA_SUCCESS);
  vsa_device_t device = nullptr;
  EXPECT_EQ(vsa().vsa_device_create(-1, &device), 4);
  EXPECT_EQ(vsa().vsa_device_create(-2, &device), VSA_ERROR_INVALID_DEVICE);
}

TEST_F(SimControlTest, CallLogRecordsArgumentsAndResults) {
  // Drops the calls made during set-up, so that the first record is the allocation made below.
  control().vornsim_clear_call_log();
  ProgramBuilder program(0, 1);
  program.Fill(program.Output(0, ElemType::kUint8, 1), 1);
  const uint64_t output = Alloc(1);
  const uint64_t kernel = UploadProgram(program.Build());
  const std::vector<uint64_t> words = BuildParams(InOut({output}));
  ASSERT_EQ(LaunchWords(kernel, program_bytes_, words, {2, 3, VSA_LAUNCH_CONFIG_REUSE}),
            VSA_SUCCESS);
  ASSERT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_SUCCESS);

  const std::vector<vornsim_call_record_t> calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_STREQ(calls.front().function, "vsa_mem_alloc");
  EXPECT_EQ(calls.front().arg_count, 4u);
  EXPECT_EQ(calls.front().args[1], static_cast<uint64_t>(VSA_POOL_DRM));
  EXPECT_EQ(calls.front().args[2], 1u);
  // The log size stands for "not found". The ASSERT_LT after the loop stops the test before that
  // value could be used as an index.
  size_t launch = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (std::string(calls[i].function) == "vsa_kernel_launch") launch = i;
    if (i > 0) {
      // Sequence numbers must rise from record to record, but they need not be consecutive.
      EXPECT_GT(calls[i].sequence, calls[i - 1].sequence);
    }
  }
  ASSERT_LT(launch, calls.size());
  const vornsim_call_record_t& record = calls[launch];
  EXPECT_EQ(record.result, VSA_SUCCESS);
  EXPECT_EQ(record.arg_count, 10u);
  // Records keep arguments by position: the kernel in slot 1, the number of parameter words in
  // slot 4, and the three launch values given in braces above in slots 7 to 9.
  EXPECT_EQ(record.args[1], kernel);
  EXPECT_EQ(record.args[4], words.size());
  EXPECT_EQ(record.args[7], 2u);
  EXPECT_EQ(record.args[8], 3u);
  EXPECT_EQ(record.args[9], static_cast<uint64_t>(VSA_LAUNCH_CONFIG_REUSE));
  // Four words longer than needed, so the returned count is a real answer and not just the
  // capacity. The vector is cut to that count before the comparison.
  std::vector<uint64_t> seen(words.size() + 4);
  uint64_t count = 0;
  // The first argument is the launch's index in the whole call log, not its number among the
  // launches.
  ASSERT_EQ(control().vornsim_get_launch_params(launch, seen.data(), seen.size(), &count),
            VSA_SUCCESS);
  EXPECT_EQ(count, words.size());
  seen.resize(count);
  EXPECT_EQ(seen, words);
  EXPECT_STREQ(calls.back().function, "vsa_stream_synchronize");

  EXPECT_EQ(control().vornsim_count_calls("vsa_kernel_launch"), 1u);
  // A null name counts the calls to every function. The total still equals the size read earlier,
  // so reading the log through the control interface adds no records.
  EXPECT_EQ(control().vornsim_count_calls(nullptr), calls.size());
  // Clearing resets the counters along with the records, and afterwards even index 0 is out of
  // range.
  control().vornsim_clear_call_log();
  EXPECT_EQ(control().vornsim_call_log_size(), 0u);
  EXPECT_EQ(control().vornsim_count_calls("vsa_kernel_launch"), 0u);
  vornsim_call_record_t none{};
  EXPECT_EQ(control().vornsim_get_call(0, &none), VSA_ERROR_INVALID_VALUE);
}

TEST_F(SimControlTest, InjectedFailuresAreLoggedAsSuch) {
  control().vornsim_clear_call_log();
  // Setting the rule leaves no record, so the log holds just the failed call. Its injected mark
  // tells it apart from a call that returned 42 by itself.
  ASSERT_EQ(control().vornsim_fail_call("vsa_stream_synchronize", 1, 42), VSA_SUCCESS);
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), 42);
  const std::vector<vornsim_call_record_t> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].result, 42);
  EXPECT_EQ(calls[0].injected, 1u);
}

TEST_F(SimControlTest, CountsLaunchesAndHandles) {
  vornsim_counts_t counts{};
  ASSERT_EQ(control().vornsim_get_counts(&counts), VSA_SUCCESS);
  // The fixture's set-up has already created one device and one stream.
  EXPECT_EQ(counts.live_devices, 1u);
  EXPECT_EQ(counts.live_streams, 1u);
  ProgramBuilder program(0, 0);
  program.Nop();
  ASSERT_EQ(Run(program, {}), VSA_SUCCESS);
  ASSERT_EQ(Run(program, {}), VSA_SUCCESS);
  ASSERT_EQ(control().vornsim_get_counts(&counts), VSA_SUCCESS);
  // Launches and kernels that ran have separate counters. They agree here because each of the two
  // launches ran its kernel.
  EXPECT_EQ(counts.launches, 2u);
  EXPECT_EQ(counts.kernels_run, 2u);
  EXPECT_EQ(counts.faults, 0u);
}

class SimEnvFailureTest : public SimControlTest {
 protected:
  // Replaces the inherited set-up, so the environment can be changed before the library is opened.
  // Tests in this class must open lib_ themselves and cannot count on device_ or stream_.
  void SetUp() override {}
};

TEST_F(SimEnvFailureTest, FailuresFromTheEnvironmentHoldFromTheFirstCall) {
  SimSettings settings;
  // Two rules separated by a comma. The first fails call 1 of vsa_init and, without a code, uses
  // the default one. The second returns -7 whenever argument 0 of vsa_device_create is 2, and it
  // keeps doing so.
  settings.failures = "vsa_init:1,vsa_device_create:a0=2:-7";
  ApplySimSettings(settings);
  lib_ = SimLibrary::Open(DefaultSimPaths().LibraryPath());
  ASSERT_NE(lib_, nullptr);
  EXPECT_EQ(vsa().vsa_init(), VSA_ERROR_INJECTED);
  EXPECT_EQ(vsa().vsa_init(), VSA_SUCCESS);
  vsa_device_t device = nullptr;
  EXPECT_EQ(vsa().vsa_device_create(2, &device), -7);
  EXPECT_EQ(vsa().vsa_device_create(2, &device), -7);
  EXPECT_EQ(vsa().vsa_device_create(1, &device), VSA_SUCCESS);
}

TEST_F(SimEnvFailureTest, UnusableFailureSettingsAreIgnored) {
  // The values have, in turn, no call number, call number 0, a call number that is not a number, a
  // code that is not a number, an argument index that is refused, and an empty rule after the
  // comma. In the last one the good first rule is dropped too, since vsa_init must succeed.
  for (const char* value : {"vsa_init", "vsa_init:0", "vsa_init:x", "vsa_init:1:code",
                            "vsa_init:a10=1", "vsa_init:1,"}) {
    SCOPED_TRACE(value);
    setenv("VORNSIM_FAIL", value, 1);
    // The block runs in a child process, so the library opened there does not affect this one. The
    // child exits with 0 if vsa_init succeeded, and its error output must contain the warning.
    EXPECT_EXIT(
        {
          lib_ = SimLibrary::Open(DefaultSimPaths().LibraryPath());
          std::exit(vsa().vsa_init() == VSA_SUCCESS ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ignoring VORNSIM_FAIL");
  }
}

TEST_F(SimEnvFailureTest, CallLogKeepsItsLimit) {
  // Set before the library is opened, as with the failure rules.
  setenv("VORNSIM_CALL_LOG_LIMIT", "3", 1);
  lib_ = SimLibrary::Open(DefaultSimPaths().LibraryPath());
  ASSERT_NE(lib_, nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(vsa().vsa_init(), VSA_SUCCESS);
  EXPECT_EQ(control().vornsim_call_log_size(), 3u);
  // The limit applies to the stored records alone. The counter goes on past it, so five calls
  // leave three records and a count of 5.
  EXPECT_EQ(control().vornsim_count_calls("vsa_init"), 5u);
}

}  // namespace
}  // namespace vorn::test
