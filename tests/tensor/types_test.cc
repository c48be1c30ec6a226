/*
 * Pins the numeric values, names and sizes of the runtime enums, and the conversions between them
 * and the enums of the model format. Cases are tables of raw numbers, so renumbering an enumerator
 * fails here even if its name stays the same. Conversions report success as a bool and leave the
 * output alone on failure, which the tests prove by presetting it to a value the conversion would
 * not produce.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

#include "capture_log.h"
#include "vorn/vorn_types.h"
#include "vorn_types_convert.h"

namespace vorn {
namespace {

// The size reported for an unknown type. It is the largest uint64_t and not 0, so it cannot pass
// for an empty element.
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

TEST(DataTypeTest, SizesAndNames) {
  struct Case {
    int32_t value;
    const char* name;
    uint64_t size;
  };
  // The numbers are written out and cast, not taken from the enumerators, because the values
  // themselves are under test.
  for (const Case& c :
       {Case{0, "INT8", 1}, Case{1, "UINT8", 1}, Case{2, "INT16", 2}, Case{3, "UINT16", 2},
        Case{4, "INT32", 4}, Case{5, "UINT32", 4}, Case{6, "FLOAT16", 2}, Case{7, "FLOAT32", 4}}) {
    const auto dtype = static_cast<DataType>(c.value);
    EXPECT_EQ(DataTypeSize(dtype), c.size) << c.name;
    EXPECT_EQ(DataTypeToString(dtype), c.name);
    EXPECT_FALSE(IsUnknownDataType(dtype)) << c.name;
    // The stream operator must print the same name as DataTypeToString.
    std::ostringstream os;
    os << dtype;
    EXPECT_EQ(os.str(), c.name);
  }
}

TEST(DataTypeTest, UnknownTypesHaveNoSizeOrName) {
  // The log settings are read once per process, so they have to be set before anything in the
  // library logs.
  setenv("VORN_LOG_LEVEL", "1", 1);
  setenv("VORN_LOG_TAGS", "VORN", 1);
  auto capture = testing::CaptureLog();
  // 8 is one past the last known type, FLOAT32 at 7. The others cover negative values and both
  // near and far ends of the range.
  for (int32_t value : {8, -1, 1000, std::numeric_limits<int32_t>::min()}) {
    const auto dtype = static_cast<DataType>(value);
    EXPECT_TRUE(IsUnknownDataType(dtype)) << value;
    EXPECT_EQ(DataTypeToString(dtype), "Unknown");
    EXPECT_EQ(DataTypeSize(dtype), kAllOnes) << value;
  }
  const auto messages = capture->Messages();
  // Three lookups run for each of the four values but only four lines appear, so a value is
  // reported once and not by every lookup.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_NE(messages[0].find("[VORN] Unknown DataType: 8"), std::string::npos) << messages[0];
  EXPECT_NE(messages[1].find("Unknown DataType: -1"), std::string::npos) << messages[1];
}

TEST(DataFmtTest, NamesOfTheRuntimeFormatsOnly) {
  struct Case {
    int32_t value;
    const char* name;
  };
  // The known formats are not consecutive: 0 to 2 and 5 are named, while 3, 4 and 6 are numbers
  // without a runtime name.
  for (const Case& c :
       {Case{0, "YUV420SP"}, Case{1, "YUV422SP"}, Case{2, "YUV444SP"}, Case{3, "Unknown"},
        Case{4, "Unknown"}, Case{5, "ND"}, Case{6, "Unknown"}, Case{-1, "Unknown"}}) {
    const auto format = static_cast<DataFmt>(c.value);
    EXPECT_EQ(DataFmtToString(format), c.name) << c.value;
    std::ostringstream os;
    os << format;
    EXPECT_EQ(os.str(), c.name);
  }
}

TEST(DeviceTest, OnlyHostAndDeviceMemoryHaveNames) {
  struct Case {
    Device device;
    const char* name;
  };
  // DEV_INNER, COMPND and BLOCKND are valid enumerators and still print as Unknown, just like the
  // unassigned number 2.
  for (const Case& c :
       {Case{CPU, "CPU"}, Case{ZRTL, "ZRTL"}, Case{DEV_INNER, "Unknown"}, Case{COMPND, "Unknown"},
        Case{BLOCKND, "Unknown"}, Case{static_cast<Device>(2), "Unknown"}}) {
    EXPECT_EQ(DeviceToString(c.device), c.name) << static_cast<int32_t>(c.device);
    std::ostringstream os;
    os << c.device;
    EXPECT_EQ(os.str(), c.name);
  }
  // The names cannot reveal these values, since both print as Unknown, so the numbers are checked
  // directly.
  EXPECT_EQ(static_cast<int32_t>(DEV_INNER), 3);
  EXPECT_EQ(static_cast<int32_t>(BLOCKND), 6);
}

TEST(DataFormatConvertTest, SameNumbersBothWaysAndNoLayoutFormats) {
  for (DataFmt format : {YUV420SP, YUV422SP, YUV444SP, ND}) {
    // The starting value differs from each expected result, so a converter that returned true
    // without writing would be caught. The -7 below serves the same purpose.
    binary::DataFormat model = binary::DataFormat_FMT_NCHW;
    ASSERT_TRUE(DataFormatConvert(format, model));
    EXPECT_EQ(static_cast<int32_t>(model), static_cast<int32_t>(format));
    DataFmt back = static_cast<DataFmt>(-7);
    ASSERT_TRUE(DataFormatConvert(model, back));
    EXPECT_EQ(back, format);
  }
  // 3, 4 and 6 are refused in both directions, and the preset output must survive the refusal.
  for (int32_t value : {3, 4, 6, -1}) {
    DataFmt out = YUV422SP;
    EXPECT_FALSE(DataFormatConvert(static_cast<binary::DataFormat>(value), out)) << value;
    EXPECT_EQ(out, YUV422SP);
    binary::DataFormat model_out = binary::DataFormat_FMT_YUV444SP;
    EXPECT_FALSE(DataFormatConvert(static_cast<DataFmt>(value), model_out)) << value;
    EXPECT_EQ(model_out, binary::DataFormat_FMT_YUV444SP);
  }
}

// Every (class, bits) pair the file can hold, against the runtime type it
// reads as; 255 for none.
TEST(DataTypeConvertTest, ModelToRuntimeTable) {
  // Serves both as the expected value for refused pairs and as the preset of the output, so one
  // comparison covers the result and the untouched output.
  constexpr int32_t kNone = 255;
  struct Case {
    uint8_t type_class;
    uint8_t bits;
    int32_t expected;
  };
  // Both parts of the pair matter: 16 bits reads as INT16, UINT16 or FLOAT16 for classes 0, 1 and
  // 2, and class 2 with 8 bits reads as nothing.
  for (const Case& c :
       {Case{0, 8, INT8}, Case{0, 16, INT16}, Case{0, 32, INT32}, Case{0, 64, kNone},
        Case{0, 0, kNone}, Case{1, 8, UINT8}, Case{1, 16, UINT16}, Case{1, 32, UINT32},
        Case{1, 4, kNone}, Case{2, 8, kNone}, Case{2, 16, FLOAT16}, Case{2, 32, FLOAT32},
        Case{2, 64, kNone}, Case{3, 16, kNone}, Case{5, 32, kNone}, Case{10, 8, kNone},
        Case{255, 8, kNone}}) {
    SCOPED_TRACE(::testing::Message() << int{c.type_class} << "/" << int{c.bits});
    // The third argument is a nonzero filler that must not influence the result.
    const binary::DataType model(static_cast<binary::DataTypeClass>(c.type_class), c.bits, 0x55);
    DataType out = static_cast<DataType>(kNone);
    EXPECT_EQ(DataTypeConvert(model, out), c.expected != kNone);
    EXPECT_EQ(static_cast<int32_t>(out), c.expected);
  }
}

TEST(DataTypeConvertTest, RuntimeToModelKnowsFiveTypes) {
  struct Case {
    DataType dtype;
    bool converts;
    uint8_t type_class;
    uint8_t bits;
  };
  // UINT16, UINT32 and FLOAT16 can be read from a model but not written to one, so this direction
  // is narrower than the table above. Refused rows expect the preset class 9 and 9 bits.
  for (const Case& c : {Case{INT8, true, 0, 8}, Case{UINT8, true, 1, 8}, Case{INT16, true, 0, 16},
                        Case{INT32, true, 0, 32}, Case{FLOAT32, true, 2, 32},
                        Case{UINT16, false, 9, 9}, Case{UINT32, false, 9, 9},
                        Case{FLOAT16, false, 9, 9}, Case{static_cast<DataType>(8), false, 9, 9},
                        Case{static_cast<DataType>(-1), false, 9, 9}}) {
    SCOPED_TRACE(static_cast<int32_t>(c.dtype));
    binary::DataType out(static_cast<binary::DataTypeClass>(9), 9, 0x77);
    EXPECT_EQ(DataTypeConvert(c.dtype, out), c.converts);
    EXPECT_EQ(out.type_class(), c.type_class);
    EXPECT_EQ(out.bits(), c.bits);
    // A successful conversion also resets the third field to 0, while a refused one leaves the
    // preset 0x77.
    EXPECT_EQ(out.field_2(), c.converts ? 0 : 0x77);
  }
}

}  // namespace
}  // namespace vorn
