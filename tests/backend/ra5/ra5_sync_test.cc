// Stream synchronisation of the first family and the decoding of device
// faults, driven by the fault instructions of writer models run by the
// backend: the status of every error type and the diagnostic lines (module
// records and their decoders, kernel summary, tile contexts) byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/ra5/vorn_ra5_backend.h"
#include "backend/ra5/vorn_ra5_loader.h"
#include "fake_device.h"
#include "ra5_backend_env.h"
#include "ra5_test_env.h"
#include "vorn_sim/program_builder.h"

namespace vorn::testing {
namespace {

using binary::DeviceBase;
using binary::ra5::Ra5VsaApi;
using sim::FaultPlan;
using sim::MakeModuleData;
using sim::MakeTileFault;
using sim::ProgramBuilder;
using test::DefaultSimPaths;
using test::SimLibrary;

// The tests build small programs that raise a planned fault, hang or do nothing, launch them
// through a backend on the simulated driver, and compare the status and log lines of
// SynchronizeStream with literal text. SetUp starts the log capture, fetches the device and opens
// one stream. Launch loads and runs the program and stores the kernel address and parameter count
// that KernelLine later prints, so it has to come first. RunAndSync empties the capture between
// launch and synchronisation, which keeps loader and launch lines out of the comparison. The
// parameterised suites vary the error type, the warning setting and the driver query that fails.
const char* const kProcessCheck =
    "'(vsa_error_t)api->_vsa_stream_sync_error_process(stream, &buffer)' failed with driver "
    "error code: 12 (expected: 0)";
// Expected for a short "load" record and a short "pu1" record alike. The comparison is strict, so
// a record exactly as long as the decoder's structure is refused too.
const char* const kDecoderCheck =
    "'sizeof(RegConflict) < len * sizeof(uint32_t)' FAILED! [Status: 0]";
const char* const kTimeoutLine = "Kernel timeout, user should reset AI Core!";

// Lower case without padding: 0 becomes "0x0" and 255 becomes "0xff".
std::string Hex(uint64_t value) {
  return (std::ostringstream() << "0x" << std::hex << value).str();
}

// The line of a tile whose context the device left empty.
std::string EmptyTile(int tile) {
  return "tile " + std::to_string(tile) +
         ": error_code=0, staticOpIndex=0, dynamicOpNum=0, dynamicStepNum=0, "
         "dynamicCmdNum=0, unsupportedOpNum=0\n";
}

// The tile text of the first `cores` cores, all left empty.
std::string EmptyTiles(uint32_t core_mask, int cores) {
  // The mask is printed in hexadecimal without a prefix, and the tiles are counted from core 0
  // whatever the mask says. The two arguments must therefore agree: (0xF, 4) gives "core mask : f"
  // and the tiles of all four cores, while a mask such as 0b0100 cannot be described here.
  std::string text =
      (std::ostringstream() << "core mask : " << std::hex << core_mask << "\n").str();
  for (int t = 0; t < cores * VSA_TILES_PER_CORE; ++t) {
    text += EmptyTile(t);
  }
  return text;
}

// A program that raises `plan`.
ProgramBuilder Raising(const FaultPlan& plan) {
  ProgramBuilder program(0, 0);
  program.Fault(plan);
  return program;
}

FaultPlan Fault(uint32_t error_type, std::vector<vsa_module_data_t> modules = {},
                std::optional<uint32_t> core_mask = 0u) {
  // The default mask is an explicit zero, not an absent one: the tile text then shrinks to the
  // line "core mask : 0" and no tile is listed. Tests that look at tiles pass a mask of their own.
  FaultPlan plan;
  plan.error_type = error_type;
  plan.modules = std::move(modules);
  plan.core_mask = core_mask;
  return plan;
}

class Ra5SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = CaptureAllLogLines();
    // Runs before the device is fetched, because a setting that is read once per process has no
    // effect after its first use.
    Configure();
    UseOnlyDriverDir(DefaultSimPaths().library_dir, true);
    device_ = binary::ra5::GetRa5VsaDevice();
    ASSERT_NE(device_, nullptr);
    ASSERT_GT(device_->GetDeviceNum(), 0);
    ASSERT_EQ(device_->CreateStream(&stream_, 0), OK);
    // Opened on the library the driver search was just pointed at, so that the control calls see
    // the same simulator state as the backend's driver calls.
    lib_ = SimLibrary::Open(DefaultSimPaths().LibraryPath());
    ASSERT_NE(lib_, nullptr);
  }

  void TearDown() override {
    // A failed assertion in SetUp returns early but TearDown still runs, and the stream may not
    // exist then. A stream that does exist implies a device, so device_ needs no check of its own.
    if (stream_ != nullptr) {
      EXPECT_EQ(device_->DestroyStream(stream_), OK);
    }
  }

  // Settings read once per process go here.
  virtual void Configure() {}

  const test::SimControl& control() const { return lib_->control(); }

  // Loads a writer model whose one kernel is the program into a backend of
  // the registry and launches it once on the stream, on one core.
  void Launch(const ProgramBuilder& program) {
    const tools::ModelPlan plan =
        tools::ModelPlan::Basic("faults", 1)
            .Kernel(tools::KernelPlan::Entry(tools::kKernelEntrySection, program.Build()))
            .Target("ra5");
    // Model and backend stay in the fixture until the test ends, since the backend is initialised
    // with the model's manager and the launched kernel is still needed when the stream is
    // synchronised.
    models_.push_back(LoadRa5Model(plan));
    backends_.emplace_back(binary::BackendFactory::Instance()->Create_("Ra5VsaBackend"));
    binary::BackendBase& backend = *backends_.back();
    ASSERT_EQ(backend.Init(models_.back()->manager,
                           binary::BackendFactory::CreateWeightManager("ra5", 0)),
              OK);
    ASSERT_EQ(backend.AllocBuffers({}, false, false), OK);
    // Cleared directly before Execute, so that the loop below finds launches of this program and
    // not those of an earlier Launch in the same test.
    control().vornsim_clear_call_log();
    ASSERT_EQ(backend.Execute(stream_, 1), OK);
    for (const vornsim_call_record_t& call : test::LoggedCalls(control(), "vsa_kernel_launch")) {
      // Taken from the arguments the driver received, because the address is known only at run
      // time. Should there be several launches, the last one wins.
      kernel_address_ = call.args[1];
      param_words_ = call.args[4];
    }
    ASSERT_NE(kernel_address_, 0u) << "no launch";
  }

  // Launches the program, forgets the lines so far and synchronises.
  Status RunAndSync(const ProgramBuilder& program) {
    // A test that must arm a driver failure between the two steps calls Launch itself and then
    // repeats the rest.
    Launch(program);
    capture_->Clear();
    return device_->SynchronizeStream(stream_);
  }

  // The kernel summary line of the last launch.
  std::string KernelLine() const {
    // One log message of three text lines. The core count is a literal because Launch executes on
    // one core; the other two values are those of the latest Launch.
    return "kernel: " + Hex(kernel_address_) + "\nparam num: " + Hex(param_words_) +
           "\ncore num : 0x1";
  }

  // The simulator counts yields per stream, and each test has a new stream, so the tests compare
  // the total and not a difference.
  uint64_t Yields() {
    vornsim_stream_info_t info{};
    EXPECT_EQ(control().vornsim_get_stream_info(stream_, &info), VSA_SUCCESS);
    return info.yields;
  }

  std::shared_ptr<LogCapture> capture_;
  std::shared_ptr<binary::DeviceBase> device_;
  std::unique_ptr<SimLibrary> lib_;
  void* stream_ = nullptr;
  // Declared before backends_, so the backends are destroyed first and never outlive the models
  // they were initialised with.
  std::vector<std::shared_ptr<Ra5Model>> models_;
  std::vector<std::unique_ptr<binary::BackendBase>> backends_;
  uint64_t kernel_address_ = 0;
  uint64_t param_words_ = 0;
};

TEST_F(Ra5SyncTest, AHealthyStreamSynchronisesWithoutALine) {
  // Debug lines are captured as well, so the empty list also rules out a diagnostic that is logged
  // at a low level.
  ProgramBuilder program(0, 0);
  program.Nop();
  EXPECT_EQ(RunAndSync(program), OK);
  EXPECT_EQ(UntaggedMessages(*capture_), std::vector<std::string>{});
}

// ---- error types

struct TypeCase {
  const char* name;
  uint32_t error_type;
  Status status;
  // The lines in order; "M" stands for the module record, "K" for the kernel
  // summary line, "T" for the tile text.
  std::vector<std::string> lines;
  // One level for each entry of `lines`, in the same order.
  std::vector<int32_t> levels;  // spdlog levels: 1 debug (always), 3 warning, 4 error
  uint64_t yields;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class Ra5ErrorTypeTest : public Ra5SyncTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(Ra5ErrorTypeTest, EachErrorTypeHasItsStatusAndDiagnostics) {
  const TypeCase& c = GetParam();
  // Every case carries the same module record, so a case without "M" shows that the record is not
  // logged for that error type. Its one word 0xAB is printed as "ab " with a trailing blank.
  const FaultPlan plan = Fault(c.error_type, {MakeModuleData("dma", 0, 1, {0xAB})});
  EXPECT_EQ(RunAndSync(Raising(plan)), c.status);

  std::vector<std::string> expected;
  for (const std::string& line : c.lines) {
    if (line == "M") {
      expected.push_back("module=dma, core=0, tile=1\nab \n");
    } else if (line == "K") {
      expected.push_back(KernelLine());
    } else if (line == "T") {
      // The plan keeps the zero mask of Fault, so no tile follows the mask line.
      expected.push_back("core mask : 0\n");
    } else {
      expected.push_back(line);
    }
  }
  EXPECT_EQ(UntaggedMessages(*capture_), expected);
  std::vector<int32_t> levels;
  const std::vector<std::string> messages = capture_->Messages();
  const std::vector<CapturedLine> lines = capture_->Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    // Leaves out tagged lines, as UntaggedMessages does, so that the levels line up with the
    // expected texts. An empty message has no first character and is kept.
    if (messages[i].empty() || messages[i].front() != '[') levels.push_back(lines[i].level);
  }
  EXPECT_EQ(levels, c.levels);
  EXPECT_EQ(Yields(), c.yields);

  // The fault is reported once; the stream then runs again.
  ProgramBuilder next(0, 0);
  // Uses the same stream on purpose: a fault that stayed pending would make this second
  // synchronisation fail as well.
  next.Nop();
  EXPECT_EQ(RunAndSync(next), OK);
}

// A warning ends after the module record, and a kernel that was never scheduled logs no record at
// all. Types 1004 and 7777 add one line of their own and then follow the path of the timeout: for
// 1004 two debug lines, the module record as a warning, and kernel and tiles as errors give the
// levels {1, 1, 3, 4, 4}. Only the inner check error yields, and it is also the one type here that
// returns ERR_KERNEL.
INSTANTIATE_TEST_SUITE_P(
    Types, Ra5ErrorTypeTest,
    ::testing::Values(
        TypeCase{"Warning", 1001, OK, {"Kernel get warning!", "M"}, {3, 3}, 0},
        TypeCase{"InnerCheck",
                 1002,
                 ERR_KERNEL,
                 {"Kernel inner check error!", "M", "K", "T"},
                 {4, 3, 4, 4},
                 1},
        TypeCase{"Timeout", 1003, ERR_FATAL, {kTimeoutLine, "M", "K", "T"}, {1, 3, 4, 4}, 0},
        TypeCase{"LostEvent",
                 1004,
                 ERR_FATAL,
                 {"Kernel lost eventdone!, type :1004", kTimeoutLine, "M", "K", "T"},
                 {1, 1, 3, 4, 4},
                 0},
        TypeCase{"NeverScheduled", 1005, TIMEOUT, {"Kernel never schedule!"}, {4}, 0},
        TypeCase{"Unknown",
                 7777,
                 ERR_FATAL,
                 {"Unknow timeout!, type :7777", kTimeoutLine, "M", "K", "T"},
                 {1, 1, 3, 4, 4},
                 0}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return info.param.name; });

struct WarnAsErrorCase {
  const char* name;
  const char* value;
  Status status;
};

void PrintTo(const WarnAsErrorCase& c, std::ostream* os) { *os << c.name; }

class Ra5WarnAsErrorTest : public Ra5SyncTest,
                           public ::testing::WithParamInterface<WarnAsErrorCase> {
  // Set here and not in the test body, because by then SetUp has already fetched the device.
  void Configure() override { setenv("VORN_ASIC_WARN_AS_ERR", GetParam().value, 1); }
};

TEST_P(Ra5WarnAsErrorTest, OnlyOneTurnsAWarningIntoAFailure) {
  // The value must be exactly "1": "true" and "1 " with a trailing blank leave the status at OK.
  // The log line is the same in all four cases, so the setting changes the returned status alone.
  EXPECT_EQ(RunAndSync(Raising(Fault(1001))), GetParam().status);
  EXPECT_EQ(UntaggedMessages(*capture_), std::vector<std::string>{"Kernel get warning!"})
      << "no module record is logged when the driver has none";
}

INSTANTIATE_TEST_SUITE_P(Values, Ra5WarnAsErrorTest,
                         ::testing::Values(WarnAsErrorCase{"One", "1", INVALID_ARGUMENT},
                                           WarnAsErrorCase{"Zero", "0", OK},
                                           WarnAsErrorCase{"True", "true", OK},
                                           WarnAsErrorCase{"OneAndBlank", "1 ", OK}),
                         [](const ::testing::TestParamInfo<WarnAsErrorCase>& info) {
                           return info.param.name;
                         });

class Ra5HangTest : public Ra5SyncTest {
  // Bounds the wait to 50 milliseconds; the program under test does not end by itself.
  void Configure() override { setenv("VORNSIM_SYNC_TIMEOUT_MS", "50", 1); }
};

TEST_F(Ra5HangTest, AStreamThatNeverEndsIsAFatalTimeout) {
  ProgramBuilder program(0, 0);
  program.Hang();
  EXPECT_EQ(RunAndSync(program), ERR_FATAL);
  // The driver gave up on the stream: no records, every core of the stream.
  EXPECT_EQ(UntaggedMessages(*capture_),
            (std::vector<std::string>{kTimeoutLine, KernelLine(), EmptyTiles(0xF, 4)}));
}

// ---- module records

// Every field of the load record set apart from its neighbours.
const std::vector<uint32_t> kLoadWords = {
    0x00000005, 0,          0,          0,          0xDEADBEEF, 0x1234BEEF, 0xF00A0007, 0xFABCD123,
    0xFF456789, 0xFB4BABCD, 0xAB654321, 0x99992222, 0x11,       0x22,       0x33,       0x44};
// Channels 0 and 2 and banks 0, 5 and 31 in conflict.
const std::vector<uint32_t> kSramWords = {
    0x001F0003, 0, 0xF0F0, 0x1, 0xAAAA5555, 0x2, 0x10, 0xFF00, 0, 0, 0, 0, 0, 0x01000000, 0xCAFE};

TEST_F(Ra5SyncTest, ModuleRecordsAreDecodedByTheirName) {
  // Counting words from zero, word 7 of the load record, 0xFABCD123, holds two fields: its low 12
  // bits 0x123 are the stride 291, and the 17 bits above, 0x1ABCD, are the shape 109517. In the
  // sram record the low and high halves of word 0 are the counts 3 and 0x1f of channels 0 and 2.
  // Bank counts take one byte each from word 6 on, so 0xFF00 in word 7 belongs to bank 5 and
  // 0x01000000 in word 13 to bank 31. Channels and banks with a zero count are not printed.
  const FaultPlan plan =
      Fault(1001, {MakeModuleData("load_unit", 1, 2, kLoadWords),
                   MakeModuleData("pu0", 0, 3, {0xA, 0, 0}),
                   MakeModuleData("sram_pu", 2, 0, kSramWords), MakeModuleData("dma", 3, 3, {1, 2}),
                   MakeModuleData("load", 0, 1, std::vector<uint32_t>(12, 7)),
                   MakeModuleData("abcdefghijklmnop", 1, 1, {0xC0FFEE}, 1000),
                   MakeModuleData("pu1", 0, 0, {0xFF, 0xEE}, 6)});
  EXPECT_EQ(RunAndSync(Raising(plan)), OK);

  // A claimed length of 1000 is cut to 64 words, of which just the first was given. A length of 6,
  // as for pu1, leaves one whole word, so 0xEE is not shown.
  std::string sixty_four_words = "c0ffee ";
  for (int i = 1; i < 64; ++i) sixty_four_words += "0 ";
  // The raw words are printed even when the decoder refuses a record; its check line then comes
  // before the record, because the record is logged as one message once it is complete. The
  // sixteen-letter name loses its last letter.
  const std::vector<std::string> expected = {
      "Kernel get warning!",
      "module=load_unit, core=1, tile=2\n"
      "5 0 0 0 deadbeef 1234beef f00a0007 fabcd123 ff456789 fb4babcd ab654321 99992222 11 22 33 "
      "44 \n"
      "conflit : 1\n"
      "src_addr: deadbeef\n"
      "dst_addr: beef\n"
      "src_shape: [109517, 1445, 10]\n"
      "dst_shape [7, 801, 1620]\n"
      "src_stride: [291, 4548489]\n"
      "dst_stride: [43981, 8738] \n",
      "module=pu0, core=0, tile=3\n"
      "a 0 0 \n"
      "err_size_w = 0\n"
      "err_size_h = 1\n"
      "err_tstride_w = 0\n"
      "err_tstride_h = 1\n",
      "module=sram_pu, core=2, tile=0\n"
      "1f0003 0 f0f0 1 aaaa5555 2 10 ff00 0 0 0 0 0 1000000 cafe \n"
      "rw[0]_conflict_cnt = 3\n"
      "channel_[0]_bank_mask = f0f0\n"
      "rw[2]_conflict_cnt = 1f\n"
      "channel_[2]_bank_mask = aaaa5555\n"
      "bank[0]_conflict_cnt = 10\n"
      "bank[5]_conflict_cnt = ff\n"
      "bank[1f]_conflict_cnt = 1\n",
      "module=dma, core=3, tile=3\n1 2 \n",
      kDecoderCheck,
      "module=load, core=0, tile=1\n7 7 7 7 7 7 7 7 7 7 7 7 \n",
      "module=abcdefghijklmno, core=1, tile=1\n" + sixty_four_words + "\n",
      kDecoderCheck,
      "module=pu1, core=0, tile=0\nff \n"};
  EXPECT_EQ(UntaggedMessages(*capture_), expected);
}

// ---- kernel summary and tile contexts

vsa_tile_record_t Counters(uint64_t base) {
  // The four counters differ from each other, so a swapped pair would show in the text. With base
  // 30, tile 3 prints 31, 32, 33 and 34.
  vsa_tile_record_t record{};
  record.static_op_index = base + 1;
  record.dynamic_op_num = base + 2;
  record.dynamic_step_num = base + 3;
  record.dynamic_cmd_num = base + 4;
  return record;
}

TEST_F(Ra5SyncTest, TileContextsOfTheMaskedCoresAreShownWhenWhole) {
  // Bits 0 and 2 select cores 0 and 2, which are tiles 0 to 3 and 8 to 11. Tiles 4 and 15 are
  // filled as well, to show that the mask decides and not the contents.
  FaultPlan plan = Fault(1002, {}, 0b0101);
  auto tile = [&](uint32_t index, const std::string& message, uint64_t unsupported,
                  uint32_t offset = sim::kDefaultTileRecordOffset,
                  uint64_t dsize = sizeof(vsa_tile_record_t)) {
    sim::TileFault fault = MakeTileFault(index, 0x10 + index, "", 0, offset, dsize);
    // Replaces the whole record, so the unsupported count and the message have to be set after it.
    // The zeroed record also supplies the terminator behind a shorter message.
    fault.record = Counters(index * 10);
    fault.record.unsupported_op_num = unsupported;
    // Copies raw bytes without a bound, so a message must be shorter than the record's message
    // field.
    std::memcpy(fault.record.message, message.data(), message.size());
    plan.tiles.push_back(fault);
  };
  tile(0, "", 0);
  tile(1, "bad op", 2);
  // The literal is split because a hexadecimal escape takes in every hex digit that follows:
  // "\x05b" would be one escape and the letter b would be lost.
  tile(2,
       std::string("a\x01\x02\x03\x04\x05"
                   "b"),
       1);                                         // five bytes replaced: no message
  tile(3, std::string("x\x01\x02y\x7f\x80z"), 1);  // four replaced: shown with blanks
  tile(4, "core 1 is not in the mask", 1);
  tile(8, "", 0, 0x8000 | sim::kDefaultTileRecordOffset);  // only the low 15 bits count
  // 32700 + 100 is 32800, beyond what a 15-bit offset can reach, so the first check refuses it.
  tile(9, "", 0, 32700, 100);                              // record claims past the end
  // A claimed size of zero passes the first check, and the second one, which uses the real record
  // size, refuses it.
  tile(10, "", 0, 32760, 0);                               // record itself past the end
  // The size is 2^64 - 16, so the 64-bit sum with 64 wraps to 48 and would look small. The first
  // check line is expected all the same.
  tile(11, "", 0, 64, ~uint64_t{0} - 15);                  // offset plus size wraps around
  tile(15, "core 3 is not in the mask", 1);
  EXPECT_EQ(RunAndSync(Raising(plan)), ERR_KERNEL);

  // The three check lines belong to tiles 9, 10 and 11 in that order. They precede the tile text
  // because that text is one message, logged after the contexts have been read. A refused tile
  // keeps its error code and loses its counters.
  const std::vector<std::string> expected = {
      "Kernel inner check error!",
      KernelLine(),
      "'offset + dsize < sizeof(data)' FAILED! [Status: 0]",
      "'offset + sizeof(vsa_tile_record_t) <= sizeof(data)' FAILED! [Status: 0]",
      "'offset + dsize < sizeof(data)' FAILED! [Status: 0]",
      "core mask : 5\n"
      "tile 0: error_code=16, staticOpIndex=1, dynamicOpNum=2, dynamicStepNum=3, "
      "dynamicCmdNum=4, unsupportedOpNum=0\n"
      "tile 1: error_code=17, staticOpIndex=11, dynamicOpNum=12, dynamicStepNum=13, "
      "dynamicCmdNum=14, unsupportedOpNum=2\n"
      "    error message: bad op\n"
      "tile 2: error_code=18, staticOpIndex=21, dynamicOpNum=22, dynamicStepNum=23, "
      "dynamicCmdNum=24, unsupportedOpNum=1\n"
      "tile 3: error_code=19, staticOpIndex=31, dynamicOpNum=32, dynamicStepNum=33, "
      "dynamicCmdNum=34, unsupportedOpNum=1\n"
      "    error message: x  y  z\n"
      "tile 8: error_code=24, staticOpIndex=81, dynamicOpNum=82, dynamicStepNum=83, "
      "dynamicCmdNum=84, unsupportedOpNum=0\n"
      "tile 9: error_code=25\n"
      "tile 10: error_code=26\n"
      "tile 11: error_code=27\n"};
  EXPECT_EQ(UntaggedMessages(*capture_), expected);
}

TEST_F(Ra5SyncTest, ARecordAtTheEndOfTheLastContextIsNotRead) {
  // Small enough by its own size, yet the record would run past all 16 contexts.
  FaultPlan plan = Fault(1002, {}, 0b1000);
  // Eight bytes are left behind the offset and the claimed size is zero, so the first check passes
  // and the second has to catch it. Tile 15 is the last one, with no further context behind it.
  plan.tiles.push_back(MakeTileFault(15, 0x77, "", 0, VSA_TILE_CONTEXT_SIZE - 8, 0));
  EXPECT_EQ(RunAndSync(Raising(plan)), ERR_KERNEL);
  const std::string tiles = "core mask : 8\n" + EmptyTile(12) + EmptyTile(13) + EmptyTile(14) +
                            "tile 15: error_code=119\n";
  EXPECT_EQ(
      UntaggedMessages(*capture_),
      (std::vector<std::string>{
          "Kernel inner check error!", KernelLine(),
          "'offset + sizeof(vsa_tile_record_t) <= sizeof(data)' FAILED! [Status: 0]", tiles}));
}

TEST_F(Ra5SyncTest, AWholeMessageOfOneHundredAndTwentySevenBytesIsShown) {
  FaultPlan plan = Fault(1002, {}, 0b0001);
  // Fills the message field to its last byte. The reader keeps one byte for the terminator, so one
  // letter fewer is shown.
  const std::string message(VSA_TILE_MESSAGE_SIZE, 'm');  // no terminator of its own
  plan.tiles.push_back(MakeTileFault(0, 1, message, 1));
  EXPECT_EQ(RunAndSync(Raising(plan)), ERR_KERNEL);
  const std::vector<std::string> lines = UntaggedMessages(*capture_);
  ASSERT_EQ(lines.size(), 3u);
  const std::string shown = "    error message: " + std::string(VSA_TILE_MESSAGE_SIZE - 1, 'm');
  // The label in front and the line break behind fix the length from both sides: one letter more
  // or less would not match.
  EXPECT_NE(lines[2].find(shown + "\ntile 1: "), std::string::npos) << lines[2];
}

// ---- failures of the diagnostic queries

struct QueryFailureCase {
  const char* name;
  uint64_t nth;  // failing vsa_stream_sync_error_process call: 1 module data, 2 kernel
                 // summary, 3 core mask, 4 tile contexts
  std::vector<std::string> lines;  // "M", "K", "T" as in TypeCase, "P" the check line
};

void PrintTo(const QueryFailureCase& c, std::ostream* os) { *os << c.name; }

class Ra5QueryFailureTest : public Ra5SyncTest,
                            public ::testing::WithParamInterface<QueryFailureCase> {};

TEST_P(Ra5QueryFailureTest, AFailedQueryIsLoggedAndLeavesTheStatus) {
  const QueryFailureCase& c = GetParam();
  Launch(Raising(Fault(1002, {MakeModuleData("dma", 0, 0, {1})}, 0b0001)));
  // Armed after the launch and before the synchronisation, which is why RunAndSync is not used.
  // The injected failure returns the code 12 that kProcessCheck quotes.
  ASSERT_EQ(control().vornsim_fail_call("vsa_stream_sync_error_process", c.nth, 0), VSA_SUCCESS);
  capture_->Clear();
  EXPECT_EQ(device_->SynchronizeStream(stream_), ERR_KERNEL);

  std::vector<std::string> expected = {"Kernel inner check error!"};
  for (const std::string& line : c.lines) {
    if (line == "M") {
      expected.push_back("module=dma, core=0, tile=0\n1 \n");
    } else if (line == "K") {
      expected.push_back(KernelLine());
    } else if (line == "T") {
      expected.push_back(EmptyTiles(0b0001, 1));
    } else if (line == "P") {
      expected.push_back(kProcessCheck);
    } else {
      expected.push_back(line);
    }
  }
  EXPECT_EQ(UntaggedMessages(*capture_), expected);
  // The yield still happens when a diagnostic query fails, as it does for the inner check error
  // without a failure.
  EXPECT_EQ(Yields(), 1u);
}

// The first two failures cost their own part and the later queries go on; the kernel summary has a
// message of its own instead of the check line. The last two both end the tile part: without the
// mask or the contexts no tile text is logged, not even its mask line.
INSTANTIATE_TEST_SUITE_P(
    Queries, Ra5QueryFailureTest,
    ::testing::Values(QueryFailureCase{"ModuleData", 1, {"P", "K", "T"}},
                      QueryFailureCase{
                          "KernelSummary",
                          2,
                          {"M", "vsa_stream_sync_error_process get kernel info failed!", "T"}},
                      QueryFailureCase{"CoreMask", 3, {"M", "K", "P"}},
                      QueryFailureCase{"TileContexts", 4, {"M", "K", "P"}}),
    [](const ::testing::TestParamInfo<QueryFailureCase>& info) { return info.param.name; });

TEST_F(Ra5SyncTest, AFailedErrorQueryIsAKernelError) {
  // Type 1003 would give ERR_FATAL. The result ERR_KERNEL shows that the planned type plays no
  // part once the query for it has failed.
  Launch(Raising(Fault(1003)));
  ASSERT_EQ(control().vornsim_fail_call("vsa_stream_sync_error_info", 1, 0), VSA_SUCCESS);
  capture_->Clear();
  EXPECT_EQ(device_->SynchronizeStream(stream_), ERR_KERNEL);
  EXPECT_EQ(UntaggedMessages(*capture_),
            std::vector<std::string>{DriverCheck(
                "api->_vsa_stream_sync_error_info(stream, &err_info)", VSA_ERROR_INJECTED)});

  capture_->Clear();
  // An address the driver never handed out as a stream. Nothing is injected this time; the driver
  // itself rejects the handle, and the line differs in the error code alone.
  void* unknown = reinterpret_cast<void*>(uintptr_t{0x1234});
  EXPECT_EQ(device_->SynchronizeStream(unknown), ERR_KERNEL);
  EXPECT_EQ(UntaggedMessages(*capture_),
            std::vector<std::string>{DriverCheck(
                "api->_vsa_stream_sync_error_info(stream, &err_info)", VSA_ERROR_INVALID_HANDLE)});
}

}  // namespace
}  // namespace vorn::testing
