// Kernel launches: the checks at the call, how the parameter block is read,
// and what the program instructions compute.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "sim_test.h"

namespace vorn::test {
namespace {

using sim::ElemType;
using sim::LaunchValue;
using sim::ProgramBuilder;

// Launches small programs on the simulator and checks three stages: what is refused at the call,
// how the parameter block is resolved when the kernel runs, and what the instructions compute. A
// test builds a program, places its inputs on the device, lists the addresses in a ParamsPlan,
// launches, synchronises and downloads the output. Errors in the arguments or the block header
// come back from the launch itself, whereas a bad program, operand or array shows as a device
// fault at the synchronisation. The mask below strips the top byte from a device pointer.
constexpr uint64_t kKernelViewMask = 0x00FFFFFFFFFFFFFFull;
const double kInf = std::numeric_limits<double>::infinity();
// Serves two purposes in the tables below: as a scale it selects a plain cast, and as an input it
// checks that a cast to INT8 gives 0.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bits of a FLOAT16 that holds `value` exactly (or infinity).
uint16_t HalfBits(double value) {
  // Reads the sign bit instead of comparing with zero, so that -0.0 keeps its sign and encodes as
  // 0x8000.
  const uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  value = std::fabs(value);
  if (value == 0) return sign;
  if (std::isinf(value)) return sign | 0x7C00;
  int exponent = 0;
  // The mantissa returned by frexp lies in [0.5, 1), so the exponent is one higher than that of
  // the usual 1.x form.
  const double mantissa = std::frexp(value, &exponent);  // value = mantissa * 2^exponent
  // The smallest normal FLOAT16 is 2^-14, for which frexp gives 0.5 and -13. An exponent of -14 or
  // less therefore means a subnormal.
  if (exponent <= -14) {
    // Subnormals count in steps of 2^-24, so 2^-24 becomes 1 and 2^-15 becomes 512.
    return sign | static_cast<uint16_t>(std::ldexp(value, 24));  // subnormal
  }
  // The FLOAT16 bias is 15, less one for frexp's range. For 1.5, frexp gives 0.75 and 1: the
  // exponent field is 15, the fraction is (1.5 - 1) * 1024 = 512, and the result is 0x3E00. Finite
  // values above 65504 do not fit the exponent field and must not be passed.
  return sign | static_cast<uint16_t>((exponent + 14) << 10) |
         static_cast<uint16_t>((mantissa * 2 - 1) * 1024);
}

size_t SizeOf(ElemType type) { return sim::ElemSize(type); }

// Elements of `type` holding `values`, which the type represents exactly.
std::vector<uint8_t> Encode(ElemType type, const std::vector<double>& values) {
  // A double holds every 32-bit integer and every FLOAT32 exactly, so one table format serves all
  // types. Values outside the element type must not be passed, because converting such a double to
  // an integer is undefined.
  std::vector<uint8_t> bytes(values.size() * SizeOf(type));
  for (size_t i = 0; i < values.size(); ++i) {
    uint8_t* out = bytes.data() + i * SizeOf(type);
    const double v = values[i];
    switch (type) {
      case ElemType::kInt8: *reinterpret_cast<int8_t*>(out) = static_cast<int8_t>(v); break;
      case ElemType::kUint8: *out = static_cast<uint8_t>(v); break;
      case ElemType::kInt16: {
        const int16_t x = static_cast<int16_t>(v);
        // Goes through a local variable and memcpy, since the byte buffer holds no object of the
        // wider type that could be assigned to.
        std::memcpy(out, &x, 2);
        break;
      }
      case ElemType::kUint16: {
        const uint16_t x = static_cast<uint16_t>(v);
        std::memcpy(out, &x, 2);
        break;
      }
      case ElemType::kInt32: {
        const int32_t x = static_cast<int32_t>(v);
        std::memcpy(out, &x, 4);
        break;
      }
      case ElemType::kUint32: {
        const uint32_t x = static_cast<uint32_t>(v);
        std::memcpy(out, &x, 4);
        break;
      }
      case ElemType::kFloat16: {
        const uint16_t x = HalfBits(v);
        std::memcpy(out, &x, 2);
        break;
      }
      case ElemType::kFloat32: {
        const float x = static_cast<float>(v);
        std::memcpy(out, &x, 4);
        break;
      }
    }
  }
  return bytes;
}

// Offers the round trip shared by the computing tests, from bytes in to bytes out, plus access to
// the counters and to the record behind a fault.
class SimKernelTest : public SimTest {
 protected:
  // Runs a one-output program over inputs given as bytes; the output's bytes.
  std::vector<uint8_t> RunOnBytes(const ProgramBuilder& program,
                                  const std::vector<std::vector<uint8_t>>& inputs,
                                  size_t output_bytes) {
    ParamsPlan plan;
    // The order matters: in_out lists the inputs first and the outputs after them, which is how
    // Input(i) and Output(0) find their addresses.
    for (const auto& input : inputs) plan.in_out.push_back(Upload(input));
    const uint64_t output = Alloc(output_bytes);
    plan.in_out.push_back(output);
    // Not fatal, as the function returns a value. After a failed run the download still happens,
    // and the caller's comparison reports its own mismatch as well.
    EXPECT_EQ(Run(program, plan), VSA_SUCCESS);
    return Download<uint8_t>(output, output_bytes);
  }

  vornsim_counts_t Counts() {
    vornsim_counts_t counts{};
    EXPECT_EQ(control().vornsim_get_counts(&counts), VSA_SUCCESS);
    return counts;
  }

  // The tile record of the fault the simulator raised itself.
  vsa_tile_record_t OwnFaultRecord(uint64_t* error_code) {
    // Reads the first context, that of tile 0, where the simulator puts its own faults. The head
    // gives the error code and an offset whose masked value leads to the record. Call it after the
    // synchronisation that returned the fault and before the next one.
    const std::vector<uint8_t> contexts = TileContexts();
    vsa_tile_context_head_t head;
    std::memcpy(&head, contexts.data(), sizeof(head));
    *error_code = head.error_code;
    vsa_tile_record_t record;
    std::memcpy(&record, contexts.data() + (head.offset & VSA_TILE_OFFSET_MASK), sizeof(record));
    return record;
  }
};

// Each row spoils one argument of an otherwise valid launch. The refusal must come from the call
// itself, with nothing queued, which the launch counter of 0 confirms afterwards.
TEST_F(SimKernelTest, LaunchArgumentsAreCheckedAtTheCall) {
  ProgramBuilder program(0, 0);
  program.Nop();
  const std::vector<uint8_t> image = program.Build();
  const uint64_t kernel = UploadProgram(image);
  const std::vector<uint64_t> words = BuildParams({});
  struct Case {
    const char* name;
    uint64_t kernel;
    uint64_t size;
    int64_t cores;
    int64_t tiles;
    uint32_t config;
    uint64_t extra_size;
    vsa_error_t result;
  };
  // After the name the columns are kernel address, size, cores, tiles, config, size of the extra
  // arguments and expected result. Zero and five lie just outside the range for cores and for
  // tiles. A size one byte too large is an address error, whereas a size of zero is a kernel
  // error.
  const Case cases[] = {
      {"no cores", kernel, image.size(), 0, 4, 3, 0, VSA_ERROR_INVALID_VALUE},
      {"five cores", kernel, image.size(), 5, 4, 3, 0, VSA_ERROR_INVALID_VALUE},
      {"no tiles", kernel, image.size(), 4, 0, 3, 0, VSA_ERROR_INVALID_VALUE},
      {"five tiles", kernel, image.size(), 4, 5, 1, 0, VSA_ERROR_INVALID_VALUE},
      {"config 0", kernel, image.size(), 4, 4, 0, 0, VSA_ERROR_INVALID_VALUE},
      {"config 2", kernel, image.size(), 4, 4, 2, 0, VSA_ERROR_INVALID_VALUE},
      {"extra arguments", kernel, image.size(), 4, 4, 3, 8, VSA_ERROR_NOT_SUPPORTED},
      {"empty kernel", kernel, 0, 4, 4, 3, 0, VSA_ERROR_INVALID_KERNEL},
      {"kernel past its buffer", kernel, image.size() + 1, 4, 4, 3, 0, VSA_ERROR_INVALID_ADDRESS},
      {"kernel nowhere", 0x1234, 64, 4, 4, 3, 0, VSA_ERROR_INVALID_ADDRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The launch receives a pointer to mutable words. A separate copy for each call keeps the
    // cases independent of one another.
    std::vector<uint64_t> copy = words;
    EXPECT_EQ(vsa().vsa_kernel_launch(stream_, c.kernel, c.size, copy.data(), copy.size(), nullptr,
                                      c.extra_size, c.cores, c.tiles, c.config),
              c.result);
  }
  std::vector<uint64_t> copy = words;
  // A null pointer with a nonzero word count is a parameter error, not an address error.
  EXPECT_EQ(vsa().vsa_kernel_launch(stream_, kernel, image.size(), nullptr, copy.size(), nullptr, 0,
                                    4, 4, 3),
            VSA_ERROR_INVALID_PARAMS);
  EXPECT_EQ(vsa().vsa_kernel_launch(nullptr, kernel, image.size(), copy.data(), copy.size(),
                                    nullptr, 0, 4, 4, 3),
            VSA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(Counts().launches, 0u);
  // Both address forms of the kernel serve, and both configs.
  EXPECT_EQ(LaunchWords(kernel, image.size(), words, {2, 1, VSA_LAUNCH_CONFIG_REUSE}), VSA_SUCCESS);
  // Setting the top byte to 0xA5 yields the full pointer form, while the line above passes the
  // address as UploadProgram returned it.
  EXPECT_EQ(LaunchWords(kernel | (0xA5ull << 56), image.size(), words), VSA_SUCCESS);
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_SUCCESS);
  // The count is 2 after the synchronisation: the two valid launches ran, and none of the refused
  // ones did.
  EXPECT_EQ(Counts().kernels_run, 2u);
}

TEST_F(SimKernelTest, ParameterHeaderIsCheckedAtTheCall) {
  ProgramBuilder program(0, 0);
  program.Nop();
  const std::vector<uint8_t> image = program.Build();
  const uint64_t kernel = UploadProgram(image);
  const std::vector<uint64_t> good = BuildParams({{}, {Alloc(8)}, {Alloc(8)}});
  // Shows that the unspoiled block is accepted, so each refusal below can be put down to the one
  // change its case makes.
  ASSERT_EQ(LaunchWords(kernel, image.size(), good), VSA_SUCCESS);

  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*spoil)(std::vector<uint64_t>*);
  };
  // The first word packs four 16-bit fields from the low end: the mark 0xCDAB, the area size 64,
  // the length and the checksum. The area takes 8 words and the FlatBuffer follows at word 8.
  // Cases that change only the header leave the body intact; the last one keeps the area and drops
  // the body.
  const Case cases[] = {
      {"wrong mark", [](std::vector<uint64_t>* w) { WriteParamHeader(w, 0xABCD); }},
      {"wrong area size", [](std::vector<uint64_t>* w) { WriteParamHeader(w, 0xCDAB, 56); }},
      {"wrong length", [](std::vector<uint64_t>* w) { (*w)[0] += uint64_t{1} << 32; }},
      {"checksum left at its initial value",
       [](std::vector<uint64_t>* w) { (*w)[0] |= uint64_t{0xFFFF} << 48; }},
      {"checksum of other bytes", [](std::vector<uint64_t>* w) { (*w)[w->size() - 1] ^= 1 << 20; }},
      {"wrong identifier",
       [](std::vector<uint64_t>* w) {
         // The identifier of a FlatBuffer follows the 4-byte root offset, hence the + 4.
         std::memcpy(reinterpret_cast<char*>(w->data() + 8) + 4, "QZVB", 4);
         // The header is written again after the change, so its length and checksum match and the
         // identifier is all that is left to refuse.
         WriteParamHeader(w);
       }},
      {"not a FlatBuffer",
       [](std::vector<uint64_t>* w) {
         (*w)[8] = 0xFFFFFFF0u;
         // Again the header fits the altered bytes. The refusal has to come from the buffer, whose
         // root offset of 0xFFFFFFF0 points far outside the block.
         WriteParamHeader(w);
       }},
      {"header area only", [](std::vector<uint64_t>* w) { w->resize(8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> words = good;
    c.spoil(&words);
    EXPECT_EQ(LaunchWords(kernel, image.size(), words), VSA_ERROR_INVALID_PARAMS);
  }
  // The one launch counted is the valid one from the start of the test.
  EXPECT_EQ(Counts().launches, 1u);
}

TEST_F(SimKernelTest, ChecksumNeverHasBit12) {
  ProgramBuilder program(0, 0);
  program.Nop();
  const std::vector<uint8_t> image = program.Build();
  const uint64_t kernel = UploadProgram(image);
  // Trailing words of 0xFF until the byte sum has bit 12 set; the header
  // carries the sum without it.
  std::vector<uint64_t> words = BuildParams({});
  uint64_t sum = 0;
  // Each added word raises the sum by 8 * 255 = 2040. Bit 12 is set over stretches of 4096
  // consecutive sums, so steps of 2040 cannot jump over one, and the loop ends after at most three
  // additions.
  for (;;) {
    sum = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
    // The sum starts at byte 64, because the header area, which holds the checksum itself, does
    // not count.
    for (size_t i = 64; i < words.size() * 8; ++i) sum += bytes[i];
    if ((sum & 0x1000) != 0) break;
    words.push_back(~uint64_t{0});
  }
  // The added words changed both the length and the sum, so the header must be written again
  // before the block can be launched.
  WriteParamHeader(&words);
  // As an example, a sum of 0x17F8 is stored as 0x07F8.
  EXPECT_EQ(words[0] >> 48, (sum & 0xFFFF) & 0xEFFF);
  EXPECT_EQ(LaunchWords(kernel, image.size(), words), VSA_SUCCESS);
  std::vector<uint64_t> unmasked = words;
  // Puts the plain sum, with bit 12 set, into an otherwise valid header. The launch must refuse
  // it, so the masked form is the only one accepted.
  unmasked[0] = (unmasked[0] & 0x0000FFFFFFFFFFFFull) | ((sum & 0xFFFF) << 48);
  EXPECT_EQ(LaunchWords(kernel, image.size(), unmasked), VSA_ERROR_INVALID_PARAMS);
}

// All operands are written as doubles and encoded into the element type later, so each must be
// exactly representable there. The list b has either the length of a or a single element, which
// then applies to every element of a.
struct ElementCase {
  const char* name;
  ElemType type;
  enum Op { kAdd, kSub, kMul, kMax } op;
  std::vector<double> a, b, expected;
};

void PrintTo(const ElementCase& c, std::ostream* os) { *os << c.name; }

class SimElementTest : public SimKernelTest, public ::testing::WithParamInterface<ElementCase> {};

// Both sides are compared as encoded bytes. The match is therefore exact for the floating-point
// types as well, down to the sign of a zero.
TEST_P(SimElementTest, ComputesOverEveryType) {
  const ElementCase& c = GetParam();
  const uint64_t n = c.a.size();
  ProgramBuilder program(2, 1);
  const auto out = program.Output(0, c.type, n);
  const auto a = program.Input(0, c.type, n);
  // The count comes from b itself, so a case with one element exercises the broadcast.
  const auto b = program.Input(1, c.type, c.b.size());
  switch (c.op) {
    case ElementCase::kAdd: program.Add(out, a, b); break;
    case ElementCase::kSub: program.Sub(out, a, b); break;
    case ElementCase::kMul: program.Mul(out, a, b); break;
    case ElementCase::kMax: program.Max(out, a, b); break;
  }
  EXPECT_EQ(RunOnBytes(program, {Encode(c.type, c.a), Encode(c.type, c.b)}, n * SizeOf(c.type)),
            Encode(c.type, c.expected));
}

// Integer results wrap: in INT8, 100 + 100 = 200 becomes 200 - 256 = -56, and -3 * 50 = -150
// becomes 106; in UINT16, 256 * 256 = 65536 becomes 0. The maximum cases depend on the sign: 200
// beats 100 in UINT8, but the same bits read as INT8 are -56 and would lose. FLOAT16 does not
// wrap: 65504 is its largest finite value, so doubling it gives infinity.
INSTANTIATE_TEST_SUITE_P(
    Ops, SimElementTest,
    ::testing::Values(
        ElementCase{"Int8AddWraps",
                    ElemType::kInt8,
                    ElementCase::kAdd,
                    {100, -128, 5},
                    {100, -1, -7},
                    {-56, 127, -2}},
        ElementCase{
            "Int8MulWraps", ElemType::kInt8, ElementCase::kMul, {16, -3}, {16, 50}, {0, 106}},
        ElementCase{
            "Int8MaxIsSigned", ElemType::kInt8, ElementCase::kMax, {-5, 3}, {-6, 7}, {-5, 7}},
        ElementCase{
            "Uint8AddWraps", ElemType::kUint8, ElementCase::kAdd, {200, 1}, {100, 2}, {44, 3}},
        ElementCase{
            "Uint8SubWraps", ElemType::kUint8, ElementCase::kSub, {0, 10}, {1, 3}, {255, 7}},
        ElementCase{"Uint8MaxIsUnsigned",
                    ElemType::kUint8,
                    ElementCase::kMax,
                    {200, 3},
                    {100, 4},
                    {200, 4}},
        ElementCase{
            "Int16Add", ElemType::kInt16, ElementCase::kAdd, {30000, -2}, {10000, 1}, {-25536, -1}},
        ElementCase{
            "Uint16MulWraps", ElemType::kUint16, ElementCase::kMul, {256, 300}, {256, 2}, {0, 600}},
        ElementCase{"Int32AddWraps",
                    ElemType::kInt32,
                    ElementCase::kAdd,
                    {2147483647, -4},
                    {1, 6},
                    {-2147483648.0, 2}},
        ElementCase{"Int32SubBroadcast",
                    ElemType::kInt32,
                    ElementCase::kSub,
                    {10, 20, 30},
                    {5},
                    {5, 15, 25}},
        ElementCase{"Uint32SubWraps",
                    ElemType::kUint32,
                    ElementCase::kSub,
                    {0, 7},
                    {1, 2},
                    {4294967295.0, 5}},
        ElementCase{"Uint32MaxIsUnsigned",
                    ElemType::kUint32,
                    ElementCase::kMax,
                    {4000000000.0, 1},
                    {1, 2},
                    {4000000000.0, 2}},
        ElementCase{"Uint32MulWraps",
                    ElemType::kUint32,
                    ElementCase::kMul,
                    {65536, 3},
                    {65536, 5},
                    {0, 15}},
        ElementCase{"Float32Add",
                    ElemType::kFloat32,
                    ElementCase::kAdd,
                    {1.5, -2},
                    {2.25, 0.5},
                    {3.75, -1.5}},
        ElementCase{"Float32MulBroadcast",
                    ElemType::kFloat32,
                    ElementCase::kMul,
                    {1.5, -2, 0},
                    {4},
                    {6, -8, 0}},
        ElementCase{"Float32Max", ElemType::kFloat32, ElementCase::kMax, {-1, 2}, {-3, 5}, {-1, 5}},
        ElementCase{"Float16AddOverflows",
                    ElemType::kFloat16,
                    ElementCase::kAdd,
                    {1.5, 65504},
                    {0.25, 65504},
                    {1.75, kInf}},
        ElementCase{
            "Float16Mul", ElemType::kFloat16, ElementCase::kMul, {0.5, -2}, {3, 3}, {1.5, -6}},
        ElementCase{
            "Float16Sub", ElemType::kFloat16, ElementCase::kSub, {1, 0.5}, {0.25, 0.5}, {0.75, 0}},
        ElementCase{
            "Float16Max", ElemType::kFloat16, ElementCase::kMax, {-1, 2}, {-0.5, 1}, {-0.5, 2}}),
    [](const ::testing::TestParamInfo<ElementCase>& info) { return info.param.name; });

// With a scale the expected value is input * scale + bias, converted to the target type; without
// one, bias has no effect.
struct ConvertCase {
  const char* name;
  ElemType from;
  ElemType to;
  double scale;  // NaN: a plain cast
  double bias;
  std::vector<double> input, expected;
};

void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name; }

class SimConvertTest : public SimKernelTest, public ::testing::WithParamInterface<ConvertCase> {};

// Unlike the arithmetic above, conversions to integers clamp to the range of the target instead of
// wrapping.
TEST_P(SimConvertTest, RoundsToNearestEvenAndSaturates) {
  const ConvertCase& c = GetParam();
  const uint64_t n = c.input.size();
  ProgramBuilder program(1, 1);
  // NaN compares unequal to everything, itself included, so the marker has to be tested with
  // isnan.
  if (std::isnan(c.scale)) {
    program.Cast(program.Output(0, c.to, n), program.Input(0, c.from, n));
  } else {
    program.ScaleBias(program.Output(0, c.to, n), program.Input(0, c.from, n), c.scale, c.bias);
  }
  EXPECT_EQ(RunOnBytes(program, {Encode(c.from, c.input)}, n * SizeOf(c.to)),
            Encode(c.to, c.expected));
}

// Ties go to the even neighbour: 1.5 and 2.5 both become 2. In FLOAT16, 1 + 1/2048 lies midway
// between 1 and 1 + 1/1024 and falls to 1, while 1 + 3/2048 rises to 1 + 1/512. Half of the
// smallest subnormal, 2^-25, becomes 0, and 2049 becomes 2048. Out-of-range values clamp for
// integers and turn into infinity for FLOAT16: 100 * 2 + 1 = 201 gives 127 in INT8, 70000 gives
// infinity.
INSTANTIATE_TEST_SUITE_P(
    Casts, SimConvertTest,
    ::testing::Values(
        ConvertCase{"Float32ToInt8",
                    ElemType::kFloat32,
                    ElemType::kInt8,
                    kNaN,
                    0,
                    {1.5, 2.5, -1.5, 300, -300, kNaN, -0.4},
                    {2, 2, -2, 127, -128, 0, 0}},
        ConvertCase{"Float32ToUint16",
                    ElemType::kFloat32,
                    ElemType::kUint16,
                    kNaN,
                    0,
                    {-1, 70000, 3.5},
                    {0, 65535, 4}},
        ConvertCase{
            "Float32ToFloat16",
            ElemType::kFloat32,
            ElemType::kFloat16,
            kNaN,
            0,
            {1 + 1.0 / 2048, 1 + 3.0 / 2048, std::ldexp(1, -24), std::ldexp(1, -25), 70000, -65504},
            {1, 1 + 1.0 / 512, std::ldexp(1, -24), 0, kInf, -65504}},
        ConvertCase{"Float16ToFloat32",
                    ElemType::kFloat16,
                    ElemType::kFloat32,
                    kNaN,
                    0,
                    {1 + 1.0 / 1024, -kInf, std::ldexp(1, -24)},
                    {1 + 1.0 / 1024, -kInf, std::ldexp(1, -24)}},
        ConvertCase{"Int32ToFloat16",
                    ElemType::kInt32,
                    ElemType::kFloat16,
                    kNaN,
                    0,
                    {1, 2048, 2049, 70000},
                    {1, 2048, 2048, kInf}},
        ConvertCase{"Uint32ToInt32",
                    ElemType::kUint32,
                    ElemType::kInt32,
                    kNaN,
                    0,
                    {4000000000.0, 5},
                    {2147483647, 5}},
        ConvertCase{
            "Int8ToUint32", ElemType::kInt8, ElemType::kUint32, kNaN, 0, {-1, 127}, {0, 127}},
        ConvertCase{
            "Uint8ToInt16", ElemType::kUint8, ElemType::kInt16, kNaN, 0, {255, 0}, {255, 0}},
        ConvertCase{"Int16ToUint8",
                    ElemType::kInt16,
                    ElemType::kUint8,
                    kNaN,
                    0,
                    {-300, 300, 17},
                    {0, 255, 17}},
        ConvertCase{"ScaleBiasInt8Saturates",
                    ElemType::kInt8,
                    ElemType::kInt8,
                    2,
                    1,
                    {10, 100, -100},
                    {21, 127, -128}},
        ConvertCase{"ScaleBiasRoundsHalfToEven",
                    ElemType::kUint8,
                    ElemType::kUint8,
                    0.5,
                    0,
                    {1, 3, 5},
                    {0, 2, 2}},
        ConvertCase{"ScaleBiasFloat32",
                    ElemType::kFloat32,
                    ElemType::kFloat32,
                    -0.5,
                    0.25,
                    {2, -4},
                    {-0.75, 2.25}},
        ConvertCase{"ScaleBiasInt32ToFloat16",
                    ElemType::kInt32,
                    ElemType::kFloat16,
                    0.25,
                    1,
                    {4, -8},
                    {2, -1}},
        ConvertCase{"ScaleBiasUint16ToFloat32",
                    ElemType::kUint16,
                    ElemType::kFloat32,
                    1,
                    -65535,
                    {65535, 0},
                    {0, -65535}}),
    [](const ::testing::TestParamInfo<ConvertCase>& info) { return info.param.name; });

TEST_F(SimKernelTest, FillRoundsAndSaturates) {
  ProgramBuilder program(0, 3);
  // A fill value follows the rules of a conversion: -3.5 is a tie and goes to the even -4, 300
  // clamps to 255, and 0.5 has the FLOAT16 bits 0x3800.
  program.Fill(program.Output(0, ElemType::kInt16, 3), -3.5)
      .Fill(program.Output(1, ElemType::kUint8, 2), 300)
      .Fill(program.Output(2, ElemType::kFloat16, 2), 0.5);
  ParamsPlan plan;
  // The sizes are bytes: three INT16, two UINT8 and two FLOAT16 elements.
  plan.in_out = {Alloc(6), Alloc(2), Alloc(4)};
  ASSERT_EQ(Run(program, plan), VSA_SUCCESS);
  EXPECT_EQ(Download<int16_t>(plan.in_out[0], 3), (std::vector<int16_t>{-4, -4, -4}));
  EXPECT_EQ(Download<uint8_t>(plan.in_out[1], 2), (std::vector<uint8_t>{255, 255}));
  EXPECT_EQ(Download<uint16_t>(plan.in_out[2], 2), (std::vector<uint16_t>{0x3800, 0x3800}));
}

TEST_F(SimKernelTest, MatMulOfFloat32) {
  ProgramBuilder program(2, 1);
  // The last three arguments are the rows of the first matrix, the shared dimension and the
  // columns of the second. They must agree with the element counts: 2 * 3 = 6, 3 * 2 = 6 and 2 * 2
  // = 4.
  program.MatMul(program.Output(0, ElemType::kFloat32, 4), program.Input(0, ElemType::kFloat32, 6),
                 program.Input(1, ElemType::kFloat32, 6), 2, 3, 2);
  const std::vector<float> a = {1, 2, 3, 4, 5, 6};     // 2 x 3
  const std::vector<float> b = {7, 8, 9, 10, 11, 12};  // 3 x 2
  ParamsPlan plan;
  plan.in_out = {Upload(a), Upload(b), Alloc(16)};
  ASSERT_EQ(Run(program, plan), VSA_SUCCESS);
  // Elements are stored row by row; the first result is 1*7 + 2*9 + 3*11 = 58 and the last is 4*8
  // + 5*10 + 6*12 = 154.
  EXPECT_EQ(Download<float>(plan.in_out[2], 4), (std::vector<float>{58, 64, 139, 154}));
}

TEST_F(SimKernelTest, CopyWithOffsetsAndInPlaceArithmetic) {
  ProgramBuilder program(1, 1);
  // Output = input[2..5] + input[2..5], computed in place in the output.
  program.Copy(program.Output(0, ElemType::kInt32, 4), program.Input(0, ElemType::kInt32, 4, 8))
      .Add(program.Output(0, ElemType::kInt32, 4), program.Output(0, ElemType::kInt32, 4),
           program.Output(0, ElemType::kInt32, 4));
  ParamsPlan plan;
  plan.in_out = {Upload(std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}), Alloc(16)};
  ASSERT_EQ(Run(program, plan), VSA_SUCCESS);
  // The operand offset counts bytes, so 8 skips two INT32 elements. The copy brings 2, 3, 4, 5
  // into the output, and adding the output to itself doubles them.
  EXPECT_EQ(Download<int32_t>(plan.in_out[1], 4), (std::vector<int32_t>{4, 6, 8, 10}));
}

TEST_F(SimKernelTest, ConstantsFeedTheProgram) {
  ProgramBuilder program(1, 1);
  const auto bias = program.Constant(ElemType::kFloat32, std::vector<float>{0.5f, 1.5f});
  program.Add(program.Output(0, ElemType::kFloat32, 2), program.Input(0, ElemType::kFloat32, 2),
              bias);
  ParamsPlan plan;
  // The constant takes no slot in in_out: the two addresses are the one input and the one output
  // the program declares.
  plan.in_out = {Upload(std::vector<float>{1, 2}), Alloc(8)};
  ASSERT_EQ(Run(program, plan), VSA_SUCCESS);
  EXPECT_EQ(Download<float>(plan.in_out[1], 2), (std::vector<float>{1.5f, 3.5f}));
}

TEST_F(SimKernelTest, LaunchValuesReachOutputs) {
  const LaunchValue values[] = {
      LaunchValue::kRounds,      LaunchValue::kScheduleInfo,   LaunchValue::kParamWords,
      LaunchValue::kCoreNum,     LaunchValue::kTileNum,        LaunchValue::kConfig,
      LaunchValue::kCoreMask,    LaunchValue::kKernelAddress,  LaunchValue::kInOutCount,
      LaunchValue::kWeightCount, LaunchValue::kWorkspaceCount, LaunchValue::kLaunchIndex};
  const size_t n = std::size(values);
  ProgramBuilder program(0, 1);
  for (size_t i = 0; i < n; ++i) {
    // A launch value takes 8 bytes, and the element types used here are at most 4 bytes wide, so
    // each slot is addressed as two UINT32 elements. Slot i starts at byte i * 8.
    program.StoreValue(program.Output(0, ElemType::kUint32, 2, i * 8), values[i]);
  }
  ASSERT_EQ(control().vornsim_set_stream_core_mask(stream_, 0x6), VSA_SUCCESS);
  const uint64_t kernel = UploadProgram(program.Build());
  ParamsPlan plan;
  plan.in_out = {Alloc(n * 8)};
  // Three weights, two workspaces and one in_out address give three different counts, so a mix-up
  // between the arrays would show in the result.
  plan.weights = {Alloc(8), Alloc(8), Alloc(8)};
  plan.workspaces = {Alloc(8), Alloc(8)};
  plan.rounds = 3;
  plan.schd_info = Alloc(64) & kKernelViewMask;
  const std::vector<uint64_t> words = BuildParams(plan);
  ASSERT_EQ(LaunchWords(kernel, program_bytes_, words, {2, 3, VSA_LAUNCH_CONFIG_REUSE}),
            VSA_SUCCESS);
  ASSERT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_SUCCESS);
  // The expected list follows the order of values: 2 cores, 3 tiles, config 1, core mask 0x6, the
  // three array counts 1, 3 and 2, and the launch index. That index is 0 because uploading the
  // program and building the block run no kernel.
  EXPECT_EQ(
      Download<uint64_t>(plan.in_out[0], n),
      (std::vector<uint64_t>{3, plan.schd_info, words.size(), 2, 3, 1, 0x6, kernel, 1, 3, 2, 0}));
  // The launch index counts the kernels the stream ran before.
  ASSERT_EQ(LaunchWords(kernel, program_bytes_, words), VSA_SUCCESS);
  ASSERT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_SUCCESS);
  // Only the last slot is checked, since the second launch uses other cores and tiles. One kernel
  // ran before it, hence 1.
  EXPECT_EQ(Download<uint64_t>(plan.in_out[0], n)[n - 1], 1u);
}

TEST_F(SimKernelTest, ScheduleInformationAndParameterWordsAreReadable) {
  const std::vector<uint8_t> schedule = {'Q', 'Z', 'V', 'B', 1, 2, 3, 4};
  ProgramBuilder program(0, 2);
  program.Copy(program.Output(0, ElemType::kUint8, 8), program.ScheduleInfo(ElemType::kUint8, 8))
      .Copy(program.Output(1, ElemType::kUint32, 2), program.Params(ElemType::kUint32, 2));
  ParamsPlan plan;
  plan.in_out = {Alloc(8), Alloc(8)};
  plan.schd_info = Upload(schedule) & kKernelViewMask;
  ASSERT_EQ(Run(program, plan), VSA_SUCCESS);
  EXPECT_EQ(Download<uint8_t>(plan.in_out[0], 8), schedule);
  const std::vector<uint32_t> header = Download<uint32_t>(plan.in_out[1], 2);
  // The low half, 0xCDAB, is the mark and the high half, 0x0040, is the area size of 64 bytes.
  EXPECT_EQ(header[0], 0x0040CDABu) << "mark and area size";
}

// Each of the three address arrays has its own form, so a case can combine them freely.
struct FormCase {
  const char* name;
  ArrayForm in_out;
  ArrayForm weights;
  ArrayForm workspaces;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class SimArrayFormTest : public SimKernelTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(SimArrayFormTest, EveryPayloadKindResolves) {
  const FormCase& c = GetParam();
  ProgramBuilder program(1, 1);
  // output = input + weight 1 + workspace 0
  const auto out = program.Output(0, ElemType::kInt32, 2);
  // The three sources sit in different decimal places: 1 + 10 + 100 = 111 and 2 + 20 + 200 = 222.
  // A missing or repeated term can be read straight from the result.
  program.Add(out, program.Input(0, ElemType::kInt32, 2), program.Weight(1, ElemType::kInt32, 2))
      .Add(out, out, program.Workspace(0, ElemType::kInt32, 2));
  ParamsPlan plan;
  plan.in_out_form = c.in_out;
  plan.weights_form = c.weights;
  plan.workspaces_form = c.workspaces;
  // Addresses as the runtime writes them: the kernel's view, top byte cleared.
  plan.in_out = {Upload(std::vector<int32_t>{1, 2}) & kKernelViewMask, Alloc(8) & kKernelViewMask};
  // Weight 0 gets no data and is not used. It is there so that weight 1 has to be found by its
  // index and not as the first entry.
  plan.weights = {Alloc(8), Upload(std::vector<int32_t>{10, 20}) & kKernelViewMask};
  plan.workspaces = {Upload(std::vector<int32_t>{100, 200})};  // the full form serves too
  ASSERT_EQ(Run(program, plan), VSA_SUCCESS);
  // The output address lost its top byte above. It is put back here because the download runs on
  // the host side with the full pointer.
  EXPECT_EQ(Download<int32_t>(plan.in_out[1] | (0xA5ull << 56), 2),
            (std::vector<int32_t>{111, 222}));
}

// The mixed case gives each array a different form, which checks that the form is resolved
// separately for each array.
INSTANTIATE_TEST_SUITE_P(
    Forms, SimArrayFormTest,
    ::testing::Values(
        FormCase{"AsTheRuntimeWrites", ArrayForm::kPointerBlob, ArrayForm::kPointerBlob,
                 ArrayForm::kInline},
        FormCase{"Inline", ArrayForm::kInline, ArrayForm::kInline, ArrayForm::kInline},
        FormCase{"Multi", ArrayForm::kMulti, ArrayForm::kMulti, ArrayForm::kMulti},
        FormCase{"Huge", ArrayForm::kHuge, ArrayForm::kHuge, ArrayForm::kHuge},
        FormCase{"Mixed", ArrayForm::kHuge, ArrayForm::kInline, ArrayForm::kPointerBlob}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return info.param.name; });

TEST_F(SimKernelTest, ArraysSeeWhatWasWrittenBeforeTheLaunchRuns) {
  // The in_out array is read when the kernel runs, after the copies queued
  // before it, as the runtime updates it on every run.
  ProgramBuilder program(1, 1);
  program.Copy(program.Output(0, ElemType::kUint32, 1), program.Input(0, ElemType::kUint32, 1));
  const uint64_t first = Upload(std::vector<uint32_t>{1});
  const uint64_t second = Upload(std::vector<uint32_t>{2});
  const uint64_t output = Alloc(4);
  const uint64_t kernel = UploadProgram(program.Build());
  ParamsPlan plan;
  plan.in_out = {first, output};
  // Building the block already stores the first input's address in the device array. The result
  // can become 2 only if the queued write below replaces that entry in time.
  std::vector<uint64_t> words = BuildParams(plan);
  // Find the device array of in_out and point it at the second input.
  const auto* root = binary::GetParams(reinterpret_cast<const uint8_t*>(words.data() + 8));
  // The accessor gives a PointerBlob only if the array has that form, so this depends on the form
  // the plan uses by default. The root points into words, which must keep its storage while it is
  // read.
  const uint64_t array = root->in_out()->payload_as_PointerBlob()->addr();
  const uint64_t entries[2] = {second & kKernelViewMask, output & kKernelViewMask};
  // The 16 bytes cover both 8-byte entries, so the output address is written again unchanged. The
  // write must be queued before the launch, as the stream works in order.
  ASSERT_EQ(vsa().vsa_mem_write(stream_, array, VSA_ASYNC, 16, entries), VSA_SUCCESS);
  ASSERT_EQ(LaunchWords(kernel, program_bytes_, words), VSA_SUCCESS);
  ASSERT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_SUCCESS);
  // A 1 here would mean that the array had been read before the queued write took effect.
  EXPECT_EQ(Download<uint32_t>(output, 1)[0], 2u);
}

// The launch checks the address range and the parameter block but not the program, so each of
// these images is accepted and faults only when it runs.
TEST_F(SimKernelTest, MalformedProgramsFault) {
  ProgramBuilder valid(0, 0);
  valid.Nop();
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    const char* message;
  };
  std::vector<Case> cases;
  std::vector<uint8_t> image = valid.Build();
  // Each image comes from a new Build with one change, so the expected message can have just one
  // cause. Byte 0 belongs to the magic.
  image[0] = 'X';
  cases.push_back({"bad magic", image, "not a simulator program"});
  image = valid.Build();
  // Byte 4 holds the low byte of the program version.
  image[4] = 2;
  cases.push_back({"version 2", image, "program version 2 not supported"});
  image = valid.Build();
  // Losing one byte leaves the header whole but lets the instruction table reach past the end of
  // the image.
  image.resize(image.size() - 1);
  cases.push_back({"cut instruction table", image, "instruction table outside the program"});
  image = valid.Build();
  // The first instruction follows the header directly, and its first byte is the opcode.
  image[sim::kProgramHeaderSize] = 99;
  cases.push_back({"unknown opcode", image, "unsupported opcode 99"});
  // These 16 bytes are zero and would fail the magic check too; the expected message shows that
  // the length is tested first.
  cases.push_back(
      {"shorter than a header", std::vector<uint8_t>(16, 0), "program shorter than its header"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t kernel = UploadProgram(c.image);
    ASSERT_EQ(LaunchWords(kernel, c.image.size(), BuildParams({})), VSA_SUCCESS);
    EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_ERROR_DEVICE_FAULT);
    EXPECT_EQ(ErrorInfo().error_type, static_cast<uint32_t>(VSA_ERROR_TYPE_INNER_CHECK));
    uint64_t code = 0;
    const vsa_tile_record_t record = OwnFaultRecord(&code);
    EXPECT_EQ(code, static_cast<uint64_t>(VORNSIM_TILE_ERROR_PROGRAM));
    // The counter is 1 for each malformed image, not just for the one with the unknown opcode.
    EXPECT_EQ(record.unsupported_op_num, 1u);
    EXPECT_STREQ(record.message, c.message);
  }
}

TEST_F(SimKernelTest, MisusedOperandsFault) {
  struct Case {
    const char* name;
    ProgramBuilder program;
    const char* message;
  };
  std::vector<Case> cases;
  // Gives each case a new program with one input and one output, lets the callback append a single
  // instruction and stores a copy. As that instruction is the first, the failing index expected
  // below is 0.
  auto add_case = [&](const char* name, const char* message, auto build) {
    ProgramBuilder program(1, 1);
    build(program);
    cases.push_back({name, program, message});
  };
  add_case("write to constants", "constant data is read-only", [](ProgramBuilder& p) {
    p.Fill(p.Constant(ElemType::kUint8, std::vector<uint8_t>{1}), 0);
  });
  add_case("copy of unequal spans", "copy between spans of different sizes", [](ProgramBuilder& p) {
    p.Copy(p.Output(0, ElemType::kUint8, 4), p.Input(0, ElemType::kUint8, 3));
  });
  add_case("mixed types", "element-wise operands of different types", [](ProgramBuilder& p) {
    p.Add(p.Output(0, ElemType::kInt8, 1), p.Input(0, ElemType::kUint8, 1),
          p.Input(0, ElemType::kInt8, 1));
  });
  add_case("matmul of INT32", "matmul supports FLOAT32 only", [](ProgramBuilder& p) {
    p.MatMul(p.Output(0, ElemType::kInt32, 1), p.Input(0, ElemType::kInt32, 1),
             p.Input(0, ElemType::kInt32, 1), 1, 1, 1);
  });
  add_case("matmul of wrong shape", "matmul dimensions do not match its operands",
           [](ProgramBuilder& p) {
             // A 1 x 2 matrix times a 2 x 2 matrix needs four elements on the right, but the
             // operand has two. The other operands fit their shapes.
             p.MatMul(p.Output(0, ElemType::kFloat32, 2), p.Input(0, ElemType::kFloat32, 2),
                      p.Input(0, ElemType::kFloat32, 2), 1, 2, 2);
           });
  add_case("launch value into 4 bytes", "a launch value needs 8 bytes", [](ProgramBuilder& p) {
    p.StoreValue(p.Output(0, ElemType::kUint32, 1), LaunchValue::kRounds);
  });
  add_case("second input", "input 1 is not in the parameter block", [](ProgramBuilder& p) {
    p.Copy(p.Output(0, ElemType::kUint8, 1), p.Input(1, ElemType::kUint8, 1));
  });
  add_case("missing weight", "weight 0 is not in the parameter block", [](ProgramBuilder& p) {
    p.Copy(p.Output(0, ElemType::kUint8, 1), p.Weight(0, ElemType::kUint8, 1));
  });
  add_case("no schedule information", "no schedule information address", [](ProgramBuilder& p) {
    p.Copy(p.Output(0, ElemType::kUint8, 1), p.ScheduleInfo(ElemType::kUint8, 1));
  });
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParamsPlan plan;
    // Two addresses satisfy the count the program declares, so the run gets past that check and
    // the fault comes from the operand under test.
    plan.in_out = {Alloc(16), Alloc(16)};
    EXPECT_EQ(Run(c.program, plan), VSA_ERROR_DEVICE_FAULT);
    uint64_t code = 0;
    const vsa_tile_record_t record = OwnFaultRecord(&code);
    EXPECT_STREQ(record.message, c.message);
    EXPECT_EQ(record.static_op_index, 0u);
  }
}

TEST_F(SimKernelTest, InOutCountMustMatchTheProgram) {
  ProgramBuilder program(2, 1);
  program.Nop();
  ParamsPlan plan;
  plan.in_out = {Alloc(8), Alloc(8)};
  // The program declares 2 inputs and 1 output, so it expects 3 addresses and gets 2. The count is
  // compared even though its one instruction touches no memory.
  EXPECT_EQ(Run(program, plan), VSA_ERROR_DEVICE_FAULT);
  uint64_t code = 0;
  const vsa_tile_record_t record = OwnFaultRecord(&code);
  EXPECT_EQ(code, static_cast<uint64_t>(VORNSIM_TILE_ERROR_PARAMS));
  EXPECT_STREQ(record.message, "in_out holds 2 addresses, the kernel expects 3");
}

TEST_F(SimKernelTest, KernelFreedBeforeItRunsFaults) {
  ProgramBuilder program(0, 0);
  program.Nop();
  const std::vector<uint8_t> image = program.Build();
  // The kernel is uploaded into an allocation of its own, whose address the test can free by
  // itself later.
  const uint64_t kernel = Upload(image, VSA_POOL_RESERVED);
  // Built first: building writes to the device through the stream.
  const std::vector<uint64_t> words = BuildParams({});
  ProgramBuilder slow(0, 0);
  slow.Delay(300000);
  ASSERT_EQ(Launch(slow, {}), VSA_SUCCESS);
  // This launch succeeds because the kernel's memory is still there at the call. The address is
  // examined again when the stream reaches the kernel, and by then it is gone.
  ASSERT_EQ(LaunchWords(kernel, image.size(), words), VSA_SUCCESS);
  Free(kernel);  // while the slow kernel still holds the stream
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_ERROR_DEVICE_FAULT);
  uint64_t code = 0;
  const vsa_tile_record_t record = OwnFaultRecord(&code);
  // A freed kernel counts as an access error, unlike a malformed image, which is a program error.
  EXPECT_EQ(code, static_cast<uint64_t>(VORNSIM_TILE_ERROR_ACCESS));
  EXPECT_STREQ(record.message, "kernel: use after free");
}

}  // namespace
}  // namespace vorn::test
