// Device faults: what a fault does to a stream, and the records the error
// queries return, byte for byte.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim_test.h"

namespace vorn::test {
namespace {

using sim::ElemType;
using sim::FaultPlan;
using sim::MakeModuleData;
using sim::MakeTileFault;
using sim::ProgramBuilder;

// Drives kernels into faults on a stream and checks what synchronisation returns, what the error
// queries report and whether later work still runs. A FaultPlan describes the fault, a
// ProgramBuilder turns it into a kernel, and a launch queues that kernel. The fault shows at the
// next synchronisation; the queries then answer from its report until another synchronisation
// clears it, so they belong between the two. The mask drops the top byte of a device pointer,
// which gives the address form found in the fault records.
constexpr uint64_t kKernelViewMask = 0x00FFFFFFFFFFFFFFull;

// Adds three helpers to the base fixture: one builds the standard faulting program, one sends an
// error request, and one picks typed values out of raw context bytes.
class SimFaultTest : public SimTest {
 protected:
  // A program that raises `plan`, then writes 1 into output 0.
  static ProgramBuilder FaultThenMark(const FaultPlan& plan) {
    ProgramBuilder program(0, 1);
    // The fill serves as a witness: output 0 holds 1 only if the kernel carried on past the fault.
    // The program takes no input and one output, so callers pass exactly one address in in_out.
    program.Fault(plan).Fill(program.Output(0, ElemType::kUint8, 1), 1);
    return program;
  }

  // Suits requests whose answer lies inside the structure, such as the core mask or the kernel
  // summary. Requests that fill a caller's buffer need data.buffer set beforehand, and here it
  // stays null.
  vsa_sync_error_request_t Request(uint32_t type) {
    vsa_sync_error_request_t request{};
    request.request_type = type;
    EXPECT_EQ(vsa().vsa_stream_sync_error_process(stream_, &request), VSA_SUCCESS);
    return request;
  }

  template <typename T>
  static T At(const std::vector<uint8_t>& bytes, size_t offset) {
    // Copying the bytes avoids misaligned reads, since offsets into a context can be arbitrary.
    // There is no bounds check: offset + sizeof(T) must stay within the vector.
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
  }
};

// The flag stream_goes_on selects the expected memory contents: 1 and 7 if the kernel and the
// queued copy complete, 0 and 0 if the fault stops the stream.
struct TypeCase {
  const char* name;
  uint32_t error_type;
  bool stream_goes_on;
};

// GoogleTest finds this overload through the namespace of TypeCase and uses it to print the
// parameter; without it the output would be a dump of raw bytes.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class SimFaultTypeTest : public SimFaultTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(SimFaultTypeTest, EveryErrorTypeIsLatched) {
  const TypeCase& c = GetParam();
  FaultPlan plan;
  plan.error_type = c.error_type;
  // With one record attached, the later num_module_data of 0 shows that the records are cleared
  // along with the type.
  plan.modules.push_back(MakeModuleData("pu", 1, 2, {0xF}));
  const uint64_t mark = Alloc(1);
  ASSERT_EQ(Launch(FaultThenMark(plan), InOut({mark})), VSA_SUCCESS);
  // Queued after the fault: runs only when the fault lets the stream go on.
  const uint8_t later = 7;
  const uint64_t other = Alloc(1);
  // Success means that the copy was accepted, not that it ran. For every type here except the
  // warning it is dropped.
  ASSERT_EQ(vsa().vsa_mem_write(stream_, other, VSA_ASYNC, 1, &later), VSA_SUCCESS);

  // Even a warning, which lets the stream finish its work, makes the synchronisation return a
  // device fault.
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_ERROR_DEVICE_FAULT);
  const vsa_sync_error_info_t info = ErrorInfo();
  EXPECT_EQ(info.error_type, c.error_type);
  EXPECT_EQ(info.num_module_data, 1u);
  uint8_t value = 0;
  // This read goes through the control interface and names no stream, so it works while the stream
  // still holds its report.
  ASSERT_EQ(control().vornsim_read_memory(mark, &value, 1), VSA_SUCCESS);
  EXPECT_EQ(value, c.stream_goes_on ? 1 : 0) << "the kernel after the fault";
  ASSERT_EQ(control().vornsim_read_memory(other, &value, 1), VSA_SUCCESS);
  EXPECT_EQ(value, c.stream_goes_on ? 7 : 0) << "the copy after the kernel";

  // The report stays until the next synchronisation, which starts clean.
  EXPECT_EQ(ErrorInfo().error_type, c.error_type);
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_SUCCESS);
  EXPECT_EQ(ErrorInfo().error_type, 0u);
  EXPECT_EQ(ErrorInfo().num_module_data, 0u);
  ASSERT_EQ(vsa().vsa_mem_write(stream_, other, VSA_SYNC, 1, &later), VSA_SUCCESS);
}

// Only the warning lets the stream continue. The value 4242 is a type without a constant of its
// own: it must come back unchanged and still stop the stream. The names become part of the test
// names, so they have to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Types, SimFaultTypeTest,
    ::testing::Values(TypeCase{"Warning", VSA_ERROR_TYPE_WARNING, true},
                      TypeCase{"InnerCheck", VSA_ERROR_TYPE_INNER_CHECK, false},
                      TypeCase{"Timeout", VSA_ERROR_TYPE_TIMEOUT, false},
                      TypeCase{"LostEvent", VSA_ERROR_TYPE_LOST_EVENT, false},
                      TypeCase{"NeverScheduled", VSA_ERROR_TYPE_NEVER_SCHEDULED, false},
                      TypeCase{"Unknown", 4242, false}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return info.param.name; });

TEST_F(SimFaultTest, ModuleRecordsComeBackByteForByte) {
  std::vector<uint32_t> words(64);
  // Each word carries its own index, for example 0xA0000005 for word 5, so a shifted or repeated
  // copy cannot compare equal.
  for (uint32_t i = 0; i < 64; ++i) words[i] = 0xA0000000u + i;
  FaultPlan plan;
  plan.error_type = VSA_ERROR_TYPE_INNER_CHECK;
  // The simulator must hand records back without interpreting them. Hence the list mixes ordinary
  // records with a length too small for its module, a length larger than the data, a name that
  // fills all 16 characters and an empty name without data.
  plan.modules = {
      MakeModuleData("sram", 0, 1, {0x01020304, 0, 0x000000F0}),
      MakeModuleData("pu", 1, 2, {0xF}),
      MakeModuleData("load", 2, 3, std::vector<uint32_t>(words.begin(), words.begin() + 13)),
      MakeModuleData("sram_pu", 3, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
      MakeModuleData("dma", 0, 0, {0xDEAD}),
      MakeModuleData("load", 0, 1, {1, 2}, /*len=*/8),    // too short to decode
      MakeModuleData("sram", 1, 1, words, /*len=*/1000),  // claims more than 256
      MakeModuleData("0123456789abcdef", 2, 2, {0x55}),   // no terminator
      MakeModuleData("", 3, 3, {}),
  };
  ASSERT_EQ(Run(FaultThenMark(plan), InOut({Alloc(1)})), VSA_ERROR_DEVICE_FAULT);
  const std::vector<vsa_module_data_t> records = ModuleData();
  // Fatal on a mismatch, because the loop and the fixed indices 6 and 7 below rely on the full
  // number of records.
  ASSERT_EQ(records.size(), plan.modules.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    // Comparing whole structures covers the length, the name and the data words beyond the stated
    // length too.
    EXPECT_EQ(std::memcmp(&records[i], &plan.modules[i], sizeof(vsa_module_data_t)), 0);
  }
  EXPECT_EQ(records[6].len, 1000u);
  // The length is given explicitly because this name has no terminator; reading it as a C string
  // would run on into the next field.
  EXPECT_EQ(std::string(records[7].module, 16), "0123456789abcdef");
  EXPECT_EQ(records[7].len, 4u);
}

// Each tile owns one context of VSA_TILE_CONTEXT_SIZE bytes. Its head holds the error code at byte
// 0, the record offset at byte 8 and dsize at byte 16; the record itself lies where the masked
// offset points.
TEST_F(SimFaultTest, TileContextsLieWhereTheirOffsetsPoint) {
  FaultPlan plan;
  plan.error_type = VSA_ERROR_TYPE_TIMEOUT;
  plan.core_mask = 0x5;
  plan.tiles = {
      MakeTileFault(0, 0x11, "printable message", 3),
      MakeTileFault(5, 0x22, "no ops left", 0, 512),
      MakeTileFault(6, 0x33, std::string("bad\x01\x02\x03\x04\x05 bytes", 14), 1),
      // Only the low 15 bits of the offset count.
      MakeTileFault(9, 0x44, "high bits", 2, 0x18040),
      // Record cut at the end of its context; dsize says it reaches past.
      MakeTileFault(15, 0x55, "near the end", 4, 32760, 100),
  };
  // Four different numbers make an exchange of two of these counters visible in the byte
  // comparison.
  plan.tiles[0].record.static_op_index = 7;
  plan.tiles[0].record.dynamic_op_num = 8;
  plan.tiles[0].record.dynamic_step_num = 9;
  plan.tiles[0].record.dynamic_cmd_num = 10;
  ASSERT_EQ(Run(FaultThenMark(plan), InOut({Alloc(1)})), VSA_ERROR_DEVICE_FAULT);

  EXPECT_EQ(Request(VSA_REQUEST_CORE_MASK).data.core_mask, 0x5u);
  std::vector<uint8_t> contexts(VSA_TILE_CONTEXTS_SIZE, 0xEE);  // untouched bytes stay
  vsa_sync_error_request_t request{};
  request.request_type = VSA_REQUEST_TILE_CONTEXTS;
  // The request has no size field for the buffer, so the caller must provide the full
  // VSA_TILE_CONTEXTS_SIZE bytes.
  request.data.buffer = contexts.data();
  ASSERT_EQ(vsa().vsa_stream_sync_error_process(stream_, &request), VSA_SUCCESS);

  for (const sim::TileFault& tile : plan.tiles) {
    SCOPED_TRACE(tile.tile);
    const size_t base = tile.tile * VSA_TILE_CONTEXT_SIZE;
    EXPECT_EQ(At<uint64_t>(contexts, base), tile.error_code);
    EXPECT_EQ(At<uint32_t>(contexts, base + 8), tile.offset) << "written unchanged";
    EXPECT_EQ(At<uint64_t>(contexts, base + 16), tile.dsize);
    // For tile 9 the offset 0x18040 keeps its low 15 bits, 0x40, so its record starts 64 bytes
    // into the context although the head shows the unmasked number.
    const size_t offset = tile.offset & VSA_TILE_OFFSET_MASK;
    // Limits the comparison to the tile's own context. For tile 15 only the bytes from 32760 to
    // the end of the context remain, fewer than a whole record.
    const size_t length =
        std::min<size_t>(sizeof(vsa_tile_record_t), VSA_TILE_CONTEXT_SIZE - offset);
    EXPECT_EQ(std::memcmp(contexts.data() + base + offset, &tile.record, length), 0);
  }
  // Only the cut record's first bytes fit before its context ends.
  EXPECT_EQ(At<uint64_t>(contexts, 15 * VSA_TILE_CONTEXT_SIZE + 32760), 0u);
  EXPECT_EQ(contexts[1 * VSA_TILE_CONTEXT_SIZE], 0xEE) << "contexts not described stay";
  // The first tile was given no offset and its record lands at byte 64; the message starts 56
  // bytes into the record.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(contexts.data()) + 64 + 56),
            "printable message");
}

TEST_F(SimFaultTest, CoreMaskAndKernelSummary) {
  // The plan below names no core mask, so the report must fall back to the mask set here.
  ASSERT_EQ(control().vornsim_set_stream_core_mask(stream_, 0x6), VSA_SUCCESS);
  FaultPlan reported_mask;
  ProgramBuilder program = FaultThenMark(reported_mask);
  const uint64_t kernel = UploadProgram(program.Build());
  const std::vector<uint64_t> words = BuildParams(InOut({Alloc(1)}));
  // Launching with explicit words keeps the kernel address and the word count at hand for the
  // comparison with the summary. The braces give cores, tiles and config, hence the core_num of 3.
  ASSERT_EQ(LaunchWords(kernel, program_bytes_, words, {3, 2, VSA_LAUNCH_CONFIG_FIRST}),
            VSA_SUCCESS);
  ASSERT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_ERROR_DEVICE_FAULT);
  EXPECT_EQ(Request(VSA_REQUEST_CORE_MASK).data.core_mask, 0x6u) << "the stream's mask";
  const vsa_sync_error_request_t summary = Request(VSA_REQUEST_KERNEL_SUMMARY);
  EXPECT_EQ(summary.data.kernel_summary.kernel, kernel);
  EXPECT_EQ(summary.data.kernel_summary.param_num, words.size());
  EXPECT_EQ(summary.data.kernel_summary.core_num, 3u);

  FaultPlan no_cores;
  // Zero is a mask in its own right, not a sign that none was given: the report must show 0 and
  // not the stream's 0x6.
  no_cores.core_mask = 0;
  ASSERT_EQ(Run(FaultThenMark(no_cores), InOut({Alloc(1)})), VSA_ERROR_DEVICE_FAULT);
  EXPECT_EQ(Request(VSA_REQUEST_CORE_MASK).data.core_mask, 0u);
}

// Without a fault the queries still succeed. They give empty or zero answers, except for the core
// mask, which shows the stream's default of 0xF.
TEST_F(SimFaultTest, QueriesWithoutAFault) {
  EXPECT_EQ(ErrorInfo().error_type, 0u);
  EXPECT_TRUE(ModuleData().empty());
  EXPECT_EQ(Request(VSA_REQUEST_CORE_MASK).data.core_mask, 0xFu);
  EXPECT_EQ(Request(VSA_REQUEST_KERNEL_SUMMARY).data.kernel_summary.kernel, 0u);
  EXPECT_EQ(TileContexts(), std::vector<uint8_t>(VSA_TILE_CONTEXTS_SIZE, 0));
}

TEST_F(SimFaultTest, MalformedRequestsAreRefused) {
  vsa_sync_error_request_t request{};
  request.request_type = 1;
  EXPECT_EQ(vsa().vsa_stream_sync_error_process(stream_, &request), VSA_ERROR_NOT_SUPPORTED);
  request.request_type = VSA_REQUEST_TILE_CONTEXTS;
  request.data.buffer = nullptr;
  EXPECT_EQ(vsa().vsa_stream_sync_error_process(stream_, &request), VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(vsa().vsa_stream_sync_error_process(stream_, nullptr), VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(vsa().vsa_stream_sync_error_info(stream_, nullptr), VSA_ERROR_INVALID_VALUE);
  FaultPlan plan;
  // The null buffer is tried again with a record waiting, so the refusal is also checked when
  // there is data to deliver.
  plan.modules.push_back(MakeModuleData("pu", 0, 0, {1}));
  ASSERT_EQ(Run(FaultThenMark(plan), InOut({Alloc(1)})), VSA_ERROR_DEVICE_FAULT);
  request.request_type = VSA_REQUEST_MODULE_DATA;
  request.data.buffer = nullptr;
  EXPECT_EQ(vsa().vsa_stream_sync_error_process(stream_, &request), VSA_ERROR_INVALID_VALUE);
}

// Type 0 is what ErrorInfo reports when nothing went wrong. A fault of type 0 would look like no
// fault at all, so it is reported as an inner check.
TEST_F(SimFaultTest, FaultWithoutTypeIsAProgramError) {
  FaultPlan plan;
  plan.error_type = 0;
  ASSERT_EQ(Run(FaultThenMark(plan), InOut({Alloc(1)})), VSA_ERROR_DEVICE_FAULT);
  EXPECT_EQ(ErrorInfo().error_type, static_cast<uint32_t>(VSA_ERROR_TYPE_INNER_CHECK));
}

// A synchronous read waits for the work queued before it and thus returns the fault of the kernel.
// It does not use up the report: the next synchronisation still fails, and only then does the same
// read succeed.
TEST_F(SimFaultTest, StoppedStreamFailsSynchronousCopies) {
  FaultPlan plan;
  ASSERT_EQ(Launch(FaultThenMark(plan), InOut({Alloc(1)})), VSA_SUCCESS);
  const uint64_t address = Alloc(4);
  uint32_t value = 0;
  EXPECT_EQ(vsa().vsa_mem_read(stream_, address, VSA_SYNC, 4, &value), VSA_ERROR_DEVICE_FAULT);
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_ERROR_DEVICE_FAULT);
  EXPECT_EQ(vsa().vsa_mem_read(stream_, address, VSA_SYNC, 4, &value), VSA_SUCCESS);
}

class SimHangTest : public SimFaultTest {
 protected:
  // Sets a limit of 150 ms, which bounds how long each hanging kernel below can hold up the test.
  void Configure() override {
    SimSettings settings;
    settings.sync_timeout_ms = 150;
    ApplySimSettings(settings);
  }
};

TEST_F(SimHangTest, HangEndsWhenTheSyncTimesOut) {
  ProgramBuilder program(0, 0);
  program.Hang();
  ASSERT_EQ(Launch(program, {}), VSA_SUCCESS);
  // A hang returns the time-out code instead of the device fault code, and a Hang without
  // arguments is reported with the time-out type and no records.
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_ERROR_TIMEOUT);
  EXPECT_EQ(ErrorInfo().error_type, static_cast<uint32_t>(VSA_ERROR_TYPE_TIMEOUT));
  EXPECT_EQ(ErrorInfo().num_module_data, 0u);
  // The stream works again.
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_SUCCESS);
}

TEST_F(SimHangTest, HangReportsItsOwnTypeAndRecords) {
  FaultPlan plan;
  plan.modules.push_back(MakeModuleData("sram", 0, 0, std::vector<uint32_t>(15, 1)));
  plan.tiles.push_back(MakeTileFault(0, 0x99, "stuck", 1));
  ProgramBuilder program(0, 0);
  // The type and plan passed to Hang change the report but not the return code: the
  // synchronisation still returns a time-out while ErrorInfo shows the lost event.
  program.Hang(VSA_ERROR_TYPE_LOST_EVENT, plan);
  ASSERT_EQ(Launch(program, {}), VSA_SUCCESS);
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_ERROR_TIMEOUT);
  EXPECT_EQ(ErrorInfo().error_type, static_cast<uint32_t>(VSA_ERROR_TYPE_LOST_EVENT));
  const std::vector<vsa_module_data_t> records = ModuleData();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].module, "sram");
  EXPECT_EQ(At<uint64_t>(TileContexts(), 0), 0x99u);
}

TEST_F(SimHangTest, SynchronousCopyBehindAHangTimesOut) {
  ProgramBuilder program(0, 0);
  program.Hang();
  ASSERT_EQ(Launch(program, {}), VSA_SUCCESS);
  const uint64_t address = Alloc(4);
  uint32_t value = 0;
  EXPECT_EQ(vsa().vsa_mem_read(stream_, address, VSA_SYNC, 4, &value), VSA_ERROR_TIMEOUT);
  // The copy already met the time-out and ended the hang, so this call finds a stopped stream and
  // returns a device fault.
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_ERROR_DEVICE_FAULT)
      << "the timeout stays latched until reported";
  EXPECT_EQ(ErrorInfo().error_type, static_cast<uint32_t>(VSA_ERROR_TYPE_TIMEOUT));
}

TEST_F(SimHangTest, SlowKernelTimesOutWithoutRecords) {
  ProgramBuilder program(0, 1);
  // The delay outlasts the 150 ms limit. The fill behind it shows whether the kernel was really
  // stopped or merely given up on.
  program.Delay(5000000).Fill(program.Output(0, ElemType::kUint8, 1), 1);
  const uint64_t mark = Alloc(1);
  ASSERT_EQ(Launch(program, InOut({mark})), VSA_SUCCESS);
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_ERROR_TIMEOUT);
  EXPECT_EQ(ErrorInfo().error_type, static_cast<uint32_t>(VSA_ERROR_TYPE_TIMEOUT));
  uint8_t value = 0;
  ASSERT_EQ(control().vornsim_read_memory(mark, &value, 1), VSA_SUCCESS);
  EXPECT_EQ(value, 0) << "the kernel stopped at the timeout";
}

TEST_F(SimFaultTest, OutOfRangeAccessFaultsWithALoadRecord) {
  const uint64_t input = Alloc(16);
  ProgramBuilder program(1, 1);
  // Reads 8 bytes from byte 12 of a 16-byte allocation, so the access ends at byte 20, four past
  // the end.
  program.Copy(program.Output(0, ElemType::kUint8, 8), program.Input(0, ElemType::kUint8, 8, 12));
  ASSERT_EQ(Run(program, InOut({input, Alloc(8)})), VSA_ERROR_DEVICE_FAULT);
  EXPECT_EQ(ErrorInfo().error_type, static_cast<uint32_t>(VSA_ERROR_TYPE_INNER_CHECK));
  const std::vector<vsa_module_data_t> records = ModuleData();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].module, "load");
  EXPECT_GT(records[0].len, 48u) << "long enough for the load decoder";
  // The record holds the address without its top byte, split in two: bits 0 to 31 in word 4 and
  // bits 32 to 47 in word 5. Word 9 holds the 8 bytes of the access.
  const uint64_t address = (input & kKernelViewMask) + 12;
  EXPECT_EQ(records[0].data[4], static_cast<uint32_t>(address));
  EXPECT_EQ(records[0].data[5], static_cast<uint32_t>((address >> 32) & 0xFFFF));
  EXPECT_EQ(records[0].data[9], 8u);
  const std::vector<uint8_t> contexts = TileContexts();
  EXPECT_EQ(At<uint64_t>(contexts, 0), static_cast<uint64_t>(VORNSIM_TILE_ERROR_ACCESS));
  const uint32_t offset = At<uint32_t>(contexts, 8) & VSA_TILE_OFFSET_MASK;
  EXPECT_STREQ(reinterpret_cast<const char*>(contexts.data()) + offset + 56,
               "input 0: access past the end of the allocation");
  EXPECT_EQ(At<uint64_t>(contexts, offset + 40), 1u) << "counted, so the message is shown";
}

TEST_F(SimFaultTest, KernelTouchingFreedOrUnknownMemoryFaults) {
  const uint64_t freed = Alloc(16);
  Free(freed);
  struct Case {
    const char* name;
    sim::Operand source;
    const char* message;
  };
  // An address with a top byte of 0 is looked up among the allocations, and null and the host
  // address fail there. The top byte 0x12 is refused earlier as no device pointer, hence the
  // different message.
  const Case cases[] = {
      {"freed input", ProgramBuilder::Input(0, ElemType::kUint8, 1), "input 0: use after free"},
      {"null address", ProgramBuilder::Address(0, ElemType::kUint8, 1),
       "address: no allocation at this address"},
      {"host pointer",
       ProgramBuilder::Address(reinterpret_cast<uintptr_t>(&freed), ElemType::kUint8, 1),
       "address: no allocation at this address"},
      {"foreign top byte", ProgramBuilder::Address(0x1200000000001000ull, ElemType::kUint8, 1),
       "address: not a device pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramBuilder program(1, 1);
    program.Copy(program.Output(0, ElemType::kUint8, 1), c.source);
    // Each run passes two addresses because the program declares one input and one output. Only
    // the first case reads through the freed one; the others carry their address in the
    // instruction.
    ASSERT_EQ(Run(program, InOut({freed, Alloc(1)})), VSA_ERROR_DEVICE_FAULT);
    const std::vector<uint8_t> contexts = TileContexts();
    const uint32_t offset = At<uint32_t>(contexts, 8) & VSA_TILE_OFFSET_MASK;
    EXPECT_STREQ(reinterpret_cast<const char*>(contexts.data()) + offset + 56, c.message);
  }
}

TEST_F(SimFaultTest, QueuedCopyToMemoryFreedMeanwhileFaults) {
  const uint64_t address = Alloc(8);
  ProgramBuilder slow(0, 0);
  // The delay has to outlast the next two calls, so that the copy is accepted while its target
  // exists and runs after the target is gone.
  slow.Delay(300000);
  ASSERT_EQ(Launch(slow, {}), VSA_SUCCESS);
  const uint64_t value = 5;
  ASSERT_EQ(vsa().vsa_mem_write(stream_, address, VSA_ASYNC, 8, &value), VSA_SUCCESS);
  Free(address);
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_ERROR_DEVICE_FAULT);
  const std::vector<vsa_module_data_t> records = ModuleData();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].module, "load");
}

// Compares two snapshots, so the check holds whatever the counter held before. One faulting kernel
// adds exactly one.
TEST_F(SimFaultTest, FaultsAreCounted) {
  vornsim_counts_t before{};
  ASSERT_EQ(control().vornsim_get_counts(&before), VSA_SUCCESS);
  FaultPlan plan;
  ASSERT_EQ(Run(FaultThenMark(plan), InOut({Alloc(1)})), VSA_ERROR_DEVICE_FAULT);
  vornsim_counts_t after{};
  ASSERT_EQ(control().vornsim_get_counts(&after), VSA_SUCCESS);
  EXPECT_EQ(after.faults, before.faults + 1);
}

}  // namespace
}  // namespace vorn::test
