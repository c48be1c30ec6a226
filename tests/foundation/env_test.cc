/*
 * Checks how environment variables are read as text, integers and flags, which reads leave a log
 * line, and what null arguments give. Most tests share one variable and set or unset it before
 * reading, because the environment belongs to the whole process and would keep an earlier value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "capture_log.h"
#include "vorn_env.h"

namespace vorn {
namespace {

constexpr const char* kVar = "VORN_TEST_ENV_VALUE";

struct IntCase {
  const char* value;  // null: not set
  int32_t expected;
};

TEST(GetEnvIntTest, ParsesBase10WithDefaultFallback) {
  // No case parses to 99, so a result of 99 can only be the fallback.
  constexpr int32_t kDefault = 99;
  // Leading white space and one sign are accepted, and parsing stops at the first character that
  // is no digit: "12abc" gives 12 and "0x10" gives 0. Text without a leading number, or a number
  // outside int32_t such as 2147483648, gives the default.
  const std::vector<IntCase> cases = {
      {"42", 42},
      {"  -7", -7},
      {"\t\n13", 13},
      {"+5", 5},
      {"12abc", 12},
      {"0x10", 0},
      {"007", 7},
      {"abc", kDefault},
      {"", kDefault},
      {"-", kDefault},
      {"+ 5", kDefault},
      {nullptr, kDefault},
      {"2147483647", std::numeric_limits<int32_t>::max()},
      {"2147483648", kDefault},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"-2147483649", kDefault},
      {"99999999999999999999999", kDefault},
      {"-0", 0},
  };
  for (const IntCase& c : cases) {
    if (c.value == nullptr) {
      unsetenv(kVar);
    } else {
      setenv(kVar, c.value, 1);
    }
    EXPECT_EQ(GetEnvInt(kVar, kDefault), c.expected)
        << "value \"" << (c.value ? c.value : "<unset>") << "\"";
  }
}

struct BoolCase {
  const char* value;
  bool default_value;
  bool expected;
};

TEST(GetEnvBoolTest, WholeValueMustEqualExpected) {
  // The default counts only when the variable is unset. A value that is set but does not match
  // gives false even with a default of true, and so does the empty string, which GetEnvInt treats
  // as missing.
  const std::vector<BoolCase> cases = {
      {"1", false, true},  {"1 ", true, false}, {"01", true, false},   {"true", true, false},
      {"ON", true, false}, {"", true, false},   {nullptr, true, true}, {nullptr, false, false},
  };
  for (const BoolCase& c : cases) {
    if (c.value == nullptr) {
      unsetenv(kVar);
    } else {
      setenv(kVar, c.value, 1);
    }
    EXPECT_EQ(GetEnvBool(kVar, "1", c.default_value), c.expected)
        << "value \"" << (c.value ? c.value : "<unset>") << "\" default " << c.default_value;
  }
}

TEST(GetEnvBoolTest, IsCaseSensitive) {
  setenv(kVar, "ON", 1);
  // Each default is the opposite of the expected result, so falling back to it would fail the
  // test.
  EXPECT_TRUE(GetEnvBool(kVar, "ON", false));
  EXPECT_FALSE(GetEnvBool(kVar, "on", true));
}

class GetEnvLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Level and tag are set before the capture starts, so the [Env] lines are switched on for the
    // tests below.
    setenv("VORN_LOG_LEVEL", "3", 1);
    setenv("VORN_LOG_TAGS", "Env", 1);
    capture_ = testing::CaptureLog();
  }
  std::shared_ptr<testing::LogCapture> capture_;
};

TEST_F(GetEnvLogTest, SetVariableReturnsAndLogsItsValue) {
  setenv(kVar, "some value", 1);
  EXPECT_EQ(GetEnv(kVar, "fallback"), "some value");
  EXPECT_EQ(capture_->Messages(),
            std::vector<std::string>{"[Env] GetEnv: VORN_TEST_ENV_VALUE = some value"});
}

TEST_F(GetEnvLogTest, UnsetVariableReturnsDefaultWithoutShowingIt) {
  unsetenv(kVar);
  EXPECT_EQ(GetEnv(kVar, "fallback"), "fallback");
  EXPECT_EQ(capture_->Messages(), std::vector<std::string>{"[Env] GetEnv: VORN_TEST_ENV_VALUE = "});
}

TEST_F(GetEnvLogTest, GetEnvIntLogsThroughGetEnvEvenWhenDefaulted) {
  setenv(kVar, "abc", 1);
  EXPECT_EQ(GetEnvInt(kVar, 3), 3);
  // The single line holds the raw text, so the fallback to 3 leaves no trace of its own.
  EXPECT_EQ(capture_->Messages(),
            std::vector<std::string>{"[Env] GetEnv: VORN_TEST_ENV_VALUE = abc"});
}

TEST_F(GetEnvLogTest, GetEnvBoolLogsNothing) {
  setenv(kVar, "1", 1);
  EXPECT_TRUE(GetEnvBool(kVar, "1", false));
  EXPECT_TRUE(capture_->Messages().empty());
}

TEST(GetEnvTest, NullArgumentsAreSafe) {
  EXPECT_EQ(GetEnv(nullptr, "fallback"), "fallback");
  unsetenv(kVar);
  EXPECT_EQ(GetEnv(kVar, nullptr), "");
  EXPECT_TRUE(GetEnvBool(nullptr, "1", true));
  setenv(kVar, "1", 1);
  // A null expected value matches nothing, so the set variable gives false although the default is
  // true.
  EXPECT_FALSE(GetEnvBool(kVar, nullptr, true));
}

TEST(IOLazyModeTest, ReadOnceAndKept) {
  setenv("VORN_IO_LAZY_MODE", "1", 1);
  EXPECT_TRUE(IsIOLazyMode());
  // The later change must go unnoticed, since the first answer is kept.
  setenv("VORN_IO_LAZY_MODE", "0", 1);
  EXPECT_TRUE(IsIOLazyMode());
}

// Because the first answer is kept, this needs a process in which IsIOLazyMode has not been called
// yet.
TEST(IOLazyModeTest, OnlyExactlyOneTurnsItOn) {
  setenv("VORN_IO_LAZY_MODE", "true", 1);
  EXPECT_FALSE(IsIOLazyMode());
}

}  // namespace
}  // namespace vorn
