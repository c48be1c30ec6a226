/*
 * Checks CastWithType in three ways: against cells written out by hand, against a reference
 * applied element by element, and against its behaviour at the edges of a call, such as overlap,
 * misalignment, partial elements and unknown types. Test data travels as bit patterns held in
 * uint64_t. Inputs generates them for a source type, Pack lays them out as bytes for the cast, and
 * Unpack turns the output back into patterns to compare with Reference. Comparing patterns rather
 * than values makes the sign of a zero and the payload of a NaN count. The tests share no mutable
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cast_reference.h"
#include "vorn_cast_loops.h"
#include "vorn_convert.h"

namespace vorn {
namespace {

using testing::Bits;
using testing::ElementBytes;
using testing::RefCastBits;

// EveryPairFollowsTheElementRules crosses this list with itself, which gives 64 pairs including
// the eight same-type ones. A type left out here is left out of that test on both sides.
constexpr DataType kTypes[] = {INT8, UINT8, INT16, UINT16, INT32, UINT32, FLOAT16, FLOAT32};

// Element patterns packed into bytes and read back.
std::vector<uint8_t> Pack(DataType dtype, const std::vector<uint64_t>& patterns) {
  const uint64_t size = ElementBytes(dtype);
  std::vector<uint8_t> bytes(patterns.size() * size);
  for (size_t i = 0; i < patterns.size(); ++i) {
    // Copies the low `size` bytes of the 64-bit pattern, which come first in memory on a
    // little-endian host. Bits above the element width are dropped, so a caller may pass an
    // unmasked pattern.
    std::memcpy(bytes.data() + i * size, &patterns[i], size);
  }
  return bytes;
}

uint64_t Unpack(DataType dtype, const uint8_t* bytes, size_t index) {
  // Starts from zero because the copy fills just the low bytes. Without it the upper bytes would
  // be indeterminate and no narrow pattern could be compared with a zero-extended one.
  uint64_t pattern = 0;
  std::memcpy(&pattern, bytes + index * ElementBytes(dtype), ElementBytes(dtype));
  return pattern;
}

std::vector<uint64_t> Reference(DataType src, DataType dst, const std::vector<uint64_t>& in) {
  std::vector<uint64_t> out;
  for (uint64_t pattern : in) {
    out.push_back(RefCastBits(src, dst, pattern));
  }
  return out;
}

std::vector<uint64_t> CastPatterns(DataType src, DataType dst,
                                   const std::vector<uint64_t>& patterns) {
  const std::vector<uint8_t> in = Pack(src, patterns);
  // The 0xCD fill makes an element the cast skipped come back as a pattern such as 0xCDCD. A zero
  // fill would hide the skip, since zero is a correct result for many inputs.
  std::vector<uint8_t> out(patterns.size() * ElementBytes(dst), 0xCD);
  // The length is that of the source in bytes, not an element count. EXPECT is used because ASSERT
  // returns without a value and does not compile in a function that returns a vector.
  EXPECT_TRUE(CastWithType(src, dst, in.data(), out.data(), in.size()));
  std::vector<uint64_t> result;
  for (size_t i = 0; i < patterns.size(); ++i) {
    result.push_back(Unpack(dst, out.data(), i));
  }
  return result;
}

std::string PairName(DataType src, DataType dst) {
  return DataTypeToString(src) + " -> " + DataTypeToString(dst);
}

// One cell of the table. Both `in` and `out` are bit patterns of their own type, zero-extended to
// 64 bits, so an INT8 of -1 is written 0xFF and an INT32 of -1 is 0xFFFFFFFF.
struct Example {
  DataType src;
  DataType dst;
  uint64_t in;
  uint64_t out;
};

// Gives the encoding of a float, so F(1.0f) is 0x3F800000. Rows that need a particular NaN
// payload, such as 0x7F800001, give the pattern directly.
uint64_t F(float value) { return Bits(value); }
// Sign-extends to 64 bits, so a negative value for a narrower type has to be masked by the caller:
// I(-56) & 0xFF is 0xC8, which is the INT8 pattern that UINT8 200 turns into.
uint64_t I(int64_t value) { return static_cast<uint64_t>(value); }

// The documented cells, written out by value rather than through the
// reference rules.
const Example kExamples[] = {
    {INT8, UINT8, I(-128) & 0xFF, 128},
    {UINT8, INT8, 255, 0xFF},
    {UINT8, INT8, 200, I(-56) & 0xFF},
    {INT8, UINT16, I(-1) & 0xFF, 65535},
    {INT8, UINT32, I(-1) & 0xFF, 4294967295u},
    {UINT16, INT32, 65535, 65535},
    {UINT32, INT32, 4294967295u, 0xFFFFFFFFu},
    {INT32, UINT8, 70000, 112},
    {INT32, INT16, 70000, 4464},
    {INT32, UINT16, 70000, 4464},
    {INT16, INT8, I(-129) & 0xFFFF, 127},
    {INT32, FLOAT32, 2147483647, F(2147483648.0f)},
    {INT32, FLOAT32, 16777217, F(16777216.0f)},
    {UINT32, FLOAT32, 4294967295u, F(4294967296.0f)},
    {FLOAT32, INT8, F(300.7f), 44},
    {FLOAT32, UINT8, F(300.7f), 44},
    {FLOAT32, INT8, F(-1.5f), 0xFF},
    {FLOAT32, UINT8, F(-1.5f), 255},
    {FLOAT32, INT8, F(-0.99f), 0},
    {FLOAT32, INT8, F(1e10f), 0},
    {FLOAT32, INT8, F(NAN), 0},
    {FLOAT32, UINT16, F(70000.5f), 4464},
    {FLOAT32, INT32, F(3e9f), 0x80000000u},
    {FLOAT32, INT32, F(-3e9f), 0x80000000u},
    {FLOAT32, INT32, F(NAN), 0x80000000u},
    {FLOAT32, INT32, F(-2147483648.0f), 0x80000000u},
    {FLOAT32, INT32, F(2147483520.0f), 2147483520u},
    {FLOAT32, UINT32, F(3e9f), 3000000000u},
    {FLOAT32, UINT32, F(-1.0f), 4294967295u},
    {FLOAT32, UINT32, F(5e9f), 705032704u},
    {FLOAT32, UINT32, F(-3e9f), 1294967296u},
    {FLOAT32, UINT32, F(1e10f), 1410065408u},
    {FLOAT32, UINT32, F(INFINITY), 0},
    {FLOAT32, UINT32, F(NAN), 0},
    {FLOAT32, UINT32, F(-9223372036854775808.0f), 0},
    {FLOAT32, UINT32, F(9223371487098961920.0f), 0},
    {FLOAT32, UINT32, F(-4294967040.0f), 256},
    {FLOAT32, FLOAT16, F(1.0f), 0x3C00},
    {FLOAT32, FLOAT16, F(0.1f), 0x2E66},
    {FLOAT32, FLOAT16, F(1.9999f), 0x4000},
    {FLOAT32, FLOAT16, F(2049.0f), 0x6801},
    {FLOAT32, FLOAT16, F(65504.0f), 0x7BFF},
    {FLOAT32, FLOAT16, F(65519.0f), 0x7BFF},
    {FLOAT32, FLOAT16, F(65519.99f), 0x7BFF},
    {FLOAT32, FLOAT16, F(65520.0f), 0x7C00},
    {FLOAT32, FLOAT16, F(1e5f), 0x7C00},
    {FLOAT32, FLOAT16, F(INFINITY), 0x7C00},
    {FLOAT32, FLOAT16, F(-1e5f), 0xFC00},
    {FLOAT32, FLOAT16, 0x7FC00000u, 0x7E00},
    {FLOAT32, FLOAT16, 0x7F800001u, 0x7E00},
    {FLOAT32, FLOAT16, 0xFFC00000u, 0xFE00},
    {FLOAT32, FLOAT16, F(0x1p-24f), 0x0001},
    {FLOAT32, FLOAT16, F(0x1.8p-24f), 0x0001},
    {FLOAT32, FLOAT16, F(0x1p-25f), 0x0000},
    {FLOAT32, FLOAT16, F(-0.0f), 0x8000},
    {INT16, FLOAT16, 32767, 0x7800},
    {UINT16, FLOAT16, 65535, 0x7C00},
    {INT8, FLOAT16, I(-128) & 0xFF, 0xD800},
    {FLOAT16, FLOAT32, 0x0001, F(0x1p-24f)},
    {FLOAT16, FLOAT32, 0x03FF, 0x387FC000u},
    {FLOAT16, FLOAT32, 0x7C00, F(INFINITY)},
    {FLOAT16, FLOAT32, 0xFE00, 0xFFC00000u},
    {FLOAT16, FLOAT32, 0x7C01, 0x7F802000u},
    {FLOAT16, INT32, 0x7C00, 0x80000000u},
    {FLOAT16, UINT32, 0x7C00, 0},
    {FLOAT16, INT8, 0x7C00, 0},
    {FLOAT16, UINT16, 0xBC00, 65535},
    {FLOAT16, FLOAT16, 0x7C01, 0x7C01},
    {FLOAT16, FLOAT16, 0xFD55, 0xFD55},
    {FLOAT32, FLOAT32, 0x7F800001u, 0x7F800001u},
    {FLOAT32, FLOAT32, 0xFFBFFFFFu, 0xFFBFFFFFu},
};

// The rows show wrapping rather than clamping: 70000 is 0x11170, whose low byte 0x70 is 112, and
// 300.7 truncates to 300, or 0x12C, which leaves 44. FLOAT32 to UINT32 wraps modulo 2^32, so 5e9
// gives 5000000000 - 4294967296 = 705032704. Normal halves round ties upwards in magnitude: 2049
// lies midway between 2048 and 2050 and gives 0x6801. Subnormal halves drop the remainder instead,
// so 1.5 units of 2^-24 give 0x0001.
TEST(CastWithType, DocumentedCells) {
  for (const Example& example : kExamples) {
    const uint64_t got = CastPatterns(example.src, example.dst, {example.in})[0];
    EXPECT_EQ(got, example.out) << PairName(example.src, example.dst) << " of 0x" << std::hex
                                << example.in;
  }
}

// Patterns that reach every branch of the rules: type limits, wrap points,
// the float range limits of the 32- and 64-bit truncations, half rounding and
// subnormal boundaries, NaNs, and random patterns.
std::vector<uint64_t> Inputs(DataType dtype) {
  // A fixed seed for each type lets a failing pattern appear again on the next run. The offset
  // makes the seed differ from the bare type number.
  std::mt19937_64 random(static_cast<uint64_t>(dtype) + 17);
  std::vector<uint64_t> values;
  // Sixteen bits are few enough to try all 65536 patterns, so a FLOAT16 source needs neither edge
  // values nor random ones.
  if (dtype == FLOAT16) {
    for (uint64_t h = 0; h < 0x10000; ++h) {
      values.push_back(h);
    }
    return values;
  }
  if (dtype == FLOAT32) {
    // Several entries sit right at a boundary. 0x1.fffffep30f is 2147483520, the largest float
    // below 2^31, and 0x1.fffffep62f plays the same part for 2^63. 65520 lies midway between the
    // largest finite half, 65504, and 65536. 0x1.ffcp-15f is 1023.5 units of 2^-24, midway between
    // the largest subnormal half and the smallest normal one.
    const float specials[] = {0.0f,
                              -0.0f,
                              0.5f,
                              -0.5f,
                              0.99f,
                              -0.99f,
                              1.5f,
                              -1.5f,
                              127.5f,
                              128.0f,
                              255.9f,
                              256.0f,
                              32767.9f,
                              65535.5f,
                              65536.0f,
                              70000.5f,
                              16777217.0f,
                              0x1p31f,
                              -0x1p31f,
                              0x1.fffffep30f,
                              -0x1.fffffep30f,
                              0x1p32f,
                              -0x1p32f,
                              3e9f,
                              -3e9f,
                              5e9f,
                              1e10f,
                              0x1p63f,
                              -0x1p63f,
                              0x1.fffffep62f,
                              -0x1.fffffep62f,
                              INFINITY,
                              -INFINITY,
                              NAN,
                              -NAN,
                              65504.0f,
                              65519.0f,
                              65520.0f,
                              2049.0f,
                              0x1p-14f,
                              0x1.ffcp-15f,
                              0x1p-24f,
                              0x1p-25f,
                              0x1.8p-24f,
                              1e-40f,
                              -1e-40f};
    for (float value : specials) {
      // Storing the encoding keeps -0.0f apart from 0.0f, which compare equal as floats.
      values.push_back(Bits(value));
    }
    // Uniform 32-bit patterns spread evenly over the exponents, so about half lie below 1 in
    // magnitude and more than a third are at least 2^32 or not finite. The second draw adds values
    // up to 70000 in magnitude, where the fraction is cut and 8- and 16-bit results wrap.
    std::uniform_real_distribution<float> moderate(-70000.0f, 70000.0f);
    for (int i = 0; i < 20000; ++i) {
      values.push_back(random() & 0xFFFFFFFFu);
      values.push_back(Bits(moderate(random)));
    }
    return values;
  }
  const uint64_t mask = testing::LowMask(dtype);
  // The values are those of 32-bit elements: 0x1000001 is 16777217, the first positive integer a
  // float cannot hold, 0xFFFFFF80 is -128 and 0xFFFF7FFF is -32769 when read as signed.
  const uint64_t edges[] = {0,           1,          0x7F,       0x80,        0xFF,
                            0x100,       0x7FFF,     0x8000,     0xFFFF,      0x10000,
                            70000,       0x1000001,  0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu,
                            0xFFFFFF80u, 0xFFFF7FFFu};
  for (uint64_t edge : edges) {
    // Cutting an edge to the element width can repeat an earlier one, for example 0x100 becomes 0
    // for an 8-bit type. Repeats do no harm, because each element is compared by position.
    values.push_back(edge & mask);
  }
  for (int i = 0; i < 4000; ++i) {
    values.push_back(random() & mask);
  }
  return values;
}

// Reports the first few elements where `got` and `expected` differ.
void ExpectSamePatterns(DataType src, DataType dst, const std::vector<uint64_t>& in,
                        const std::vector<uint64_t>& got, const std::vector<uint64_t>& expected) {
  // Guards the indexing below: a short `got` would otherwise be read past its end. ASSERT leaves
  // this helper alone, so a caller's loop goes on to the next pair.
  ASSERT_EQ(got.size(), expected.size());
  size_t mismatches = 0;
  // Stops after five mismatches, since a broken pair could otherwise print tens of thousands of
  // lines.
  for (size_t i = 0; i < in.size() && mismatches < 5; ++i) {
    if (got[i] != expected[i]) {
      ++mismatches;
      ADD_FAILURE() << PairName(src, dst) << " of 0x" << std::hex << in[i] << " gave 0x" << got[i]
                    << ", expected 0x" << expected[i];
    }
  }
}

TEST(CastWithType, EveryPairFollowsTheElementRules) {
  for (DataType src : kTypes) {
    // Built once per source type and reused for the eight destinations, because the patterns
    // depend on the source alone.
    const std::vector<uint64_t> in = Inputs(src);
    for (DataType dst : kTypes) {
      ExpectSamePatterns(src, dst, in, CastPatterns(src, dst, in), Reference(src, dst, in));
    }
  }
}

TEST(CastWithType, TypedMemberConvertsCountElements) {
  const float in[3] = {1.5f, -1.0f, 3e9f};
  uint32_t out[4] = {7, 7, 7, 7};
  // This form fixes the source type at compile time and takes a count of elements, where the other
  // form takes bytes. The value 3e9 exceeds INT32_MAX but fits UINT32, so a truncation through
  // 32-bit signed integers would give a different out[2].
  EXPECT_TRUE(CastWithType<FLOAT32>(UINT32, in, out, 3));
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[1], 4294967295u);
  EXPECT_EQ(out[2], 3000000000u);
  // The fourth element lies past the count and has to keep its 7.
  EXPECT_EQ(out[3], 7u);
}

TEST(CastWithType, RefusesUnknownTypesWithoutWriting) {
  const int16_t in[2] = {1, 2};
  uint8_t out[8] = {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB};
  // The known types have the values 0 to 7, so 8 is the first one past the end. The -1 cases probe
  // the other side, which a signed comparison with the upper bound alone would let through.
  const auto bad_dst = static_cast<DataType>(8);
  EXPECT_FALSE(CastWithType<INT16>(bad_dst, in, out, 2));
  EXPECT_FALSE(CastWithType<INT16>(static_cast<DataType>(-1), in, out, 2));
  EXPECT_FALSE(CastWithType(INT16, bad_dst, in, out, sizeof(in)));
  // An unknown source must be refused before the length is used, because the number of elements in
  // a byte length follows from the size of the source type.
  EXPECT_FALSE(CastWithType(static_cast<DataType>(8), INT8, in, out, sizeof(in)));
  EXPECT_FALSE(CastWithType(static_cast<DataType>(-1), INT8, in, out, sizeof(in)));
  // Two 4-byte elements would fit in these eight bytes, so a write by any of the five refused
  // calls shows up here.
  for (uint8_t byte : out) {
    EXPECT_EQ(byte, 0xAB);
  }
}

TEST(CastWithType, CountsWholeSourceElementsOnly) {
  const int16_t in[4] = {1, -2, 300, 4};
  int32_t out[4] = {9, 9, 9, 9};
  // Seven bytes hold three whole INT16 elements and one odd byte. The odd byte is ignored rather
  // than refused, so out[3] keeps its 9 and the call still succeeds.
  EXPECT_TRUE(CastWithType(INT16, INT32, in, out, 7));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], -2);
  EXPECT_EQ(out[2], 300);
  EXPECT_EQ(out[3], 9);
  EXPECT_TRUE(CastWithType(INT16, INT32, in, out, 0));
  // Null pointers are accepted when there is nothing to convert. With a count of 1, a null source
  // is refused even though the destination is valid.
  EXPECT_TRUE(CastWithType<INT16>(INT32, nullptr, nullptr, 0));
  EXPECT_FALSE(CastWithType<INT16>(INT32, nullptr, out, 1));
}

// One placement of a destination relative to its source inside a shared buffer.
struct OverlapCase {
  DataType src;
  DataType dst;
  // Where the destination starts, in bytes from the source.
  int64_t dst_offset;
};

// Narrowing and same-width casts over the same start and destinations before
// the source run in ascending order; widening over the same start and any
// destination after an overlapping source need a copy of the source.
const OverlapCase kOverlaps[] = {
    {FLOAT32, INT8, 0},     {FLOAT32, FLOAT16, 0},  {INT32, INT16, 0},     {FLOAT16, INT8, 0},
    {FLOAT32, INT32, 0},    {INT8, FLOAT32, 0},     {FLOAT16, FLOAT32, 0}, {UINT8, INT16, 0},
    {FLOAT32, FLOAT16, 2},  {INT32, INT16, 2},      {FLOAT32, INT32, 4},   {INT16, INT32, 6},
    {FLOAT16, FLOAT32, -6}, {UINT8, UINT32, -1000}, {INT8, FLOAT32, -100}, {INT32, UINT32, 4},
    {INT16, UINT16, -2},    {FLOAT32, FLOAT32, 12}, {INT8, INT16, 1},      {FLOAT32, UINT32, -4},
};

// Overlap matters because a write can destroy source elements not yet read. For INT16 to INT32 at
// offset 6, the first result covers bytes 6 to 9, which hold source elements 3 and 4. An ascending
// loop would then convert its own output.
TEST(CastWithType, OverlappingRangesGiveTheDisjointResult) {
  // An odd count well above a vector's width leaves elements over for the tail after whole
  // vectors.
  constexpr size_t kCount = 1003;
  for (const OverlapCase& overlap : kOverlaps) {
    std::vector<uint64_t> in = Inputs(overlap.src);
    // The lists from Inputs are longer than this, so resize cuts them and adds no zeros.
    in.resize(kCount);
    // Computed from the separate pattern list, because the cast may overwrite the source bytes in
    // the buffer.
    const std::vector<uint64_t> expected = Reference(overlap.src, overlap.dst, in);
    const std::vector<uint8_t> packed = Pack(overlap.src, in);
    // Room on both sides, with the start of the source aligned.
    std::vector<uint8_t> buffer(packed.size() * 3 + 8192);
    // The 4096 bytes in front leave room for the most negative offset, -1000. Behind the source,
    // even a fourfold widening fits: 1003 UINT8 elements become 4012 bytes, well inside the space
    // that remains.
    uint8_t* src = buffer.data() + 4096;
    std::memcpy(src, packed.data(), packed.size());
    uint8_t* dst = src + overlap.dst_offset;
    ASSERT_TRUE(CastWithType(overlap.src, overlap.dst, src, dst, packed.size()));
    size_t mismatches = 0;
    for (size_t i = 0; i < kCount && mismatches < 3; ++i) {
      const uint64_t got = Unpack(overlap.dst, dst, i);
      if (got != expected[i]) {
        ++mismatches;
        ADD_FAILURE() << PairName(overlap.src, overlap.dst) << " offset " << overlap.dst_offset
                      << " element " << i << " gave 0x" << std::hex << got << ", expected 0x"
                      << expected[i];
      }
    }
  }
}

// Destinations of several MiB take the loops that write around the cache;
// a destination start off the vector alignment and a count that leaves a
// tail exercise their edges.
TEST(CastWithType, LargeRangesGiveTheSameResults) {
  // The pairs cover a narrowing cast, a cast from float to an integer of the same width, a
  // widening cast and a same-width integer cast.
  const struct {
    DataType src;
    DataType dst;
  } pairs[] = {{FLOAT32, INT8}, {FLOAT32, UINT32}, {INT16, INT32}, {UINT8, INT8}};
  for (const auto& pair : pairs) {
    // Sizes the destination at 8 MiB plus 13 elements, whatever its type: 8388621 elements for
    // INT8 and 2097165 for UINT32. The odd 13 is what leaves the tail.
    const size_t count = (size_t{8} << 20) / ElementBytes(pair.dst) + 13;
    // The patterns of Inputs, repeated.
    const std::vector<uint8_t> patterns = Pack(pair.src, Inputs(pair.src));
    std::vector<uint8_t> packed(count * ElementBytes(pair.src));
    // Both sizes are multiples of the source element, so each repetition starts on an element
    // boundary. The last copy is cut to the space left.
    for (size_t offset = 0; offset < packed.size(); offset += patterns.size()) {
      std::memcpy(packed.data() + offset, patterns.data(),
                  std::min(patterns.size(), packed.size() - offset));
    }
    std::vector<uint8_t> out(count * ElementBytes(pair.dst) + 64, 0xCD);
    // Shifts the start by two elements, which is 2 bytes for INT8 and 8 for UINT32. The rest of
    // the 64 extra bytes stays behind the end as a guard area.
    uint8_t* dst = out.data() + 2 * ElementBytes(pair.dst);
    ASSERT_TRUE(CastWithType(pair.src, pair.dst, packed.data(), dst, packed.size()));
    size_t mismatches = 0;
    for (size_t i = 0; i < count && mismatches < 3; ++i) {
      const uint64_t in = Unpack(pair.src, packed.data(), i);
      // The reference is applied one element at a time here, which avoids building further vectors
      // of 64-bit patterns for millions of elements.
      const uint64_t expected = RefCastBits(pair.src, pair.dst, in);
      const uint64_t got = Unpack(pair.dst, dst, i);
      if (got != expected) {
        ++mismatches;
        ADD_FAILURE() << PairName(pair.src, pair.dst) << " element " << i << " of 0x" << std::hex
                      << in << " gave 0x" << got << ", expected 0x" << expected;
      }
    }
    uint8_t* end = dst + count * ElementBytes(pair.dst);
    const auto untouched = [](uint8_t byte) { return byte == 0xCD; };
    // The bytes before the start and after the end must still hold the fill. A vector store that
    // rounds its start down or its end up would change them.
    EXPECT_TRUE(std::all_of(out.data(), dst, untouched));
    EXPECT_TRUE(std::all_of(end, out.data() + out.size(), untouched));
  }
}

// The loops for processors without AVX2, which the entry does not choose on
// one that has it.
template <DataType SRC, DataType DST>
std::vector<uint64_t> BaselineCast(const std::vector<uint64_t>& patterns) {
  // Does the work of CastPatterns for a pair fixed at compile time, calling the baseline loop
  // directly instead of going through the entry's choice of loop.
  const std::vector<uint8_t> in = Pack(SRC, patterns);
  std::vector<uint8_t> out(patterns.size() * ElementBytes(DST));
  // The third argument counts elements, not bytes. Input and output are separate vectors, so no
  // overlap reaches this loop.
  cast::CastDisjointBaseline<SRC, DST>(reinterpret_cast<const ElementOf<SRC>*>(in.data()),
                                       reinterpret_cast<ElementOf<DST>*>(out.data()),
                                       patterns.size());
  std::vector<uint64_t> result;
  for (size_t i = 0; i < patterns.size(); ++i) {
    result.push_back(Unpack(DST, out.data(), i));
  }
  return result;
}

TEST(CastWithType, BaselineLoopsFollowTheElementRules) {
  const struct {
    DataType src;
    DataType dst;
    // Each template instance is a separate function with the same signature, so a plain function
    // pointer lets the table pair a runtime type with its compile-time version.
    std::vector<uint64_t> (*cast)(const std::vector<uint64_t>&);
  } pairs[] = {
      {FLOAT32, INT8, BaselineCast<FLOAT32, INT8>},
      {FLOAT32, INT32, BaselineCast<FLOAT32, INT32>},
      {FLOAT32, UINT32, BaselineCast<FLOAT32, UINT32>},
      {FLOAT32, FLOAT16, BaselineCast<FLOAT32, FLOAT16>},
      {FLOAT16, UINT16, BaselineCast<FLOAT16, UINT16>},
      {UINT32, FLOAT16, BaselineCast<UINT32, FLOAT16>},
      {INT32, INT8, BaselineCast<INT32, INT8>},
  };
  for (const auto& pair : pairs) {
    const std::vector<uint64_t> in = Inputs(pair.src);
    // The expected values come from the same Reference as for the normal entry, so the baseline
    // loops are held to identical bits.
    ExpectSamePatterns(pair.src, pair.dst, in, pair.cast(in), Reference(pair.src, pair.dst, in));
  }
}

TEST(CastWithType, UnalignedRangesConvert) {
  const std::vector<uint64_t> in = {Bits(1.5f), Bits(-3e9f), Bits(70000.5f), Bits(NAN)};
  const std::vector<uint8_t> packed = Pack(FLOAT32, in);
  // The 16 source bytes occupy offsets 1 to 16 and the 8 result bytes offsets 33 to 40. The ranges
  // stay apart, so this tests alignment without overlap.
  std::vector<uint8_t> buffer(64);
  std::memcpy(buffer.data() + 1, packed.data(), packed.size());
  uint8_t* dst = buffer.data() + 33;
  // Both addresses are odd, so a load or store that requires the natural alignment of a 4- or
  // 2-byte element could fault here.
  ASSERT_TRUE(CastWithType(FLOAT32, UINT16, buffer.data() + 1, dst, packed.size()));
  const std::vector<uint64_t> expected = Reference(FLOAT32, UINT16, in);
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(Unpack(UINT16, dst, i), expected[i]) << i;
  }
}

}  // namespace
}  // namespace vorn
