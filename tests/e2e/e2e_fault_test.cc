// Device faults raised by the kernels of writer models, seen through the
// public Module API: the status of Run and of Sync for every error type, and
// the device's diagnostic lines (module records, kernel summary, tile
// contexts) exactly as logged.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_env.h"
#include "vorn_sim/program_builder.h"

namespace vorn::testing {
namespace {

using sim::FaultPlan;
using sim::MakeModuleData;
using sim::MakeTileFault;
using sim::ProgramBuilder;

// A kernel that raises `plan`; one output the kernel never writes.
tools::ModelPlan FaultModel(const FaultPlan& plan) {
  ProgramBuilder program(0, 1);
  program.Fault(plan);
  return tools::ModelPlan::Basic("faulty")
      .Output(tools::TensorPlan::Nd("y", tools::dtype::kFloat32, {64}))
      .Kernel(tools::KernelPlan::Entry(tools::kKernelEntrySection, program.Build()))
      .Target("ra5");
}

// The messages without tag: what the device logs beside its traces.
std::vector<std::string> DeviceLines(const LogCapture& capture) {
  std::vector<std::string> lines;
  for (const std::string& message : capture.Messages()) {
    if (message.empty() || message.front() != '[') {
      lines.push_back(message);
    }
  }
  return lines;
}

// True when `expected` appears in `lines` as one run, in order.
bool ContainsRun(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  return std::search(lines.begin(), lines.end(), expected.begin(), expected.end()) != lines.end();
}

std::string Hex(uint64_t value) {
  return (std::ostringstream() << "0x" << std::hex << value).str();
}

std::string Tile(int tile, uint64_t error_code, uint64_t unsupported) {
  return "tile " + std::to_string(tile) + ": error_code=" + std::to_string(error_code) +
         ", staticOpIndex=0, dynamicOpNum=0, dynamicStepNum=0, dynamicCmdNum=0, "
         "unsupportedOpNum=" +
         std::to_string(unsupported) + "\n";
}

const char* const kTimeoutLine = "Kernel timeout, user should reset AI Core!";

struct FaultCase {
  const char* name;
  uint32_t error_type;
  Status sync_status;
  // The lines in order; "M" the module record, "K" the kernel summary, "T"
  // the tile text.
  std::vector<std::string> lines;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class E2eFaultTest : public E2eTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(E2eFaultTest, RunAndSyncReportTheFaultWithItsDiagnostics) {
  const FaultCase& c = GetParam();
  FaultPlan plan;
  plan.error_type = c.error_type;
  plan.core_mask = 0x1u;
  plan.modules = {MakeModuleData("pu", 0, 1, {0xA, 0, 0})};
  plan.tiles = {MakeTileFault(2, 0x77, "bad op", 1)};
  Module module = Module::LoadFromFile(WriteModel(FaultModel(plan), "faulty.ymx"));
  ASSERT_EQ(module.GetInitStatus(), OK);

  control().vornsim_clear_call_log();
  capture_->Clear();
  EXPECT_EQ(module.Run(true), c.sync_status == OK ? OK : ERR_UNDEFINED);
  const std::vector<Launch> launches = Launches();
  ASSERT_EQ(launches.size(), 1u);

  std::vector<std::string> expected;
  for (const std::string& line : c.lines) {
    if (line == "M") {
      expected.push_back(
          "module=pu, core=0, tile=1\na 0 0 \nerr_size_w = 0\nerr_size_h = 1\n"
          "err_tstride_w = 0\nerr_tstride_h = 1\n");
    } else if (line == "K") {
      expected.push_back("kernel: " + Hex(launches[0].kernel) +
                         "\nparam num: " + Hex(launches[0].words) + "\ncore num : 0x4");
    } else if (line == "T") {
      expected.push_back("core mask : 1\n" + Tile(0, 0, 0) + Tile(1, 0, 0) + Tile(2, 0x77, 1) +
                         "    error message: bad op\n" + Tile(3, 0, 0));
    } else {
      expected.push_back(line);
    }
  }
  const std::vector<std::string> lines = DeviceLines(*capture_);
  EXPECT_TRUE(ContainsRun(lines, expected)) << ::testing::PrintToString(lines);

  // The same fault once more, waited for through Sync alone.
  ASSERT_EQ(module.Run(false), OK);
  EXPECT_EQ(module.Sync(), c.sync_status);
}

INSTANTIATE_TEST_SUITE_P(
    Types, E2eFaultTest,
    ::testing::Values(
        FaultCase{"Warning", 1001, OK, {"Kernel get warning!", "M"}},
        FaultCase{"InnerCheck", 1002, ERR_KERNEL, {"Kernel inner check error!", "M", "K", "T"}},
        FaultCase{"Timeout", 1003, ERR_FATAL, {kTimeoutLine, "M", "K", "T"}},
        FaultCase{"LostEvent",
                  1004,
                  ERR_FATAL,
                  {"Kernel lost eventdone!, type :1004", kTimeoutLine, "M", "K", "T"}},
        FaultCase{"NeverScheduled", 1005, TIMEOUT, {"Kernel never schedule!"}},
        FaultCase{"Unknown",
                  4242,
                  ERR_FATAL,
                  {"Unknow timeout!, type :4242", kTimeoutLine, "M", "K", "T"}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

class E2eWarnAsErrorTest : public E2eTest {
  void Configure() override { setenv("VORN_ASIC_WARN_AS_ERR", "1", 1); }
};

TEST_F(E2eWarnAsErrorTest, AWarningFailsTheRun) {
  FaultPlan plan;
  plan.error_type = 1001;
  Module module = Module::LoadFromFile(WriteModel(FaultModel(plan), "warning.ymx"));
  ASSERT_EQ(module.GetInitStatus(), OK);
  EXPECT_EQ(module.Run(true), ERR_UNDEFINED);
  ASSERT_EQ(module.Run(false), OK);
  // The device says INVALID_ARGUMENT; the stream passes on only ERR_FATAL and
  // TIMEOUT and reports every other failure as ERR_KERNEL.
  EXPECT_EQ(module.Sync(), ERR_KERNEL);
  EXPECT_TRUE(capture_->Contains(" SyncYieldErr:4 "));
}

}  // namespace
}  // namespace vorn::testing
