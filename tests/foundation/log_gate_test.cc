/*
 * Checks which log statements produce a line for given values of VORN_LOG_LEVEL and VORN_LOG_TAGS.
 * A table row holds both variables, one statement and the expected outcome; the test applies the
 * variables, registers a capture, lets Emit run the statement and counts the captured lines. A
 * gate keeps its first answer, so the environment must be set before anything logs. The remaining
 * tests cover the level query that is not kept, the kept answer itself, and arguments behind a
 * closed gate.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture_log.h"
#include "vorn_log.h"

namespace vorn {
namespace {

struct GateCase {
  const char* level_env;  // nullptr: unset
  const char* tags_env;   // nullptr: unset
  LogLevel level;
  const char* tag;  // nullptr: untagged
  bool emitted;
};

// A null value removes the variable, which also clears one inherited from the shell and differs
// from setting it to empty text.
void SetOrUnset(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

// The tag is a bare word inside the macro, so a tag chosen at run time needs a written-out
// statement for each combination. A tag without a branch under its level falls through to the
// untagged statement, so a new table row with a new tag needs a new branch here or it would test
// the wrong gate.
void Emit(LogLevel level, const GateCase& c) {
  // A string_view must not be built from null; empty text matches none of the names below.
  const std::string_view tag(c.tag == nullptr ? "" : c.tag);
  switch (level) {
    case kAlways:
      if (tag == "PROFILER") {
        VORN_LOG_TAG(kAlways, PROFILER) << "msg";
      } else {
        VORN_LOG(kAlways) << "msg";
      }
      break;
    case kError: VORN_LOG(kError) << "msg"; break;
    case kWarn: VORN_LOG(kWarn) << "msg"; break;
    case kInfo:
      if (tag == "Copy") {
        VORN_LOG_TAG(kInfo, Copy) << "msg";
      } else if (tag == "CopyTo") {
        VORN_LOG_TAG(kInfo, CopyTo) << "msg";
      } else if (tag == "PROFILE") {
        VORN_LOG_TAG(kInfo, PROFILE) << "msg";
      } else {
        VORN_LOG(kInfo) << "msg";
      }
      break;
    case kDebug:
      if (tag == "Buffer") {
        VORN_LOG_TAG(kDebug, Buffer) << "msg";
      } else {
        VORN_LOG(kDebug) << "msg";
      }
      break;
  }
}

void PrintTo(const GateCase& c, std::ostream* os) {
  *os << "level=" << (c.level_env ? c.level_env : "unset")
      << " tags=" << (c.tags_env ? c.tags_env : "unset") << " statement=" << c.level
      << " tag=" << (c.tag ? c.tag : "none");
}

class LogGateTest : public ::testing::TestWithParam<GateCase> {};

// Each case runs in its own process, so the gates decide from this case's
// environment.
TEST_P(LogGateTest, EmitsExactlyWhenTheGateOpens) {
  const GateCase& c = GetParam();
  SetOrUnset("VORN_LOG_LEVEL", c.level_env);
  SetOrUnset("VORN_LOG_TAGS", c.tags_env);
  // Registered before Emit, so that the level binds to the capture at its first use.
  auto capture = testing::CaptureLog();
  Emit(c.level, c);
  EXPECT_EQ(capture->Lines().size(), c.emitted ? 1u : 0u);
}

// A tagged statement opens when its tag occurs inside VORN_LOG_TAGS, not the other way round: the
// setting "CopyTo" opens Copy, while "Copy" leaves CopyTo closed. "install" opens everything
// tagged because it contains "all". The level must allow the statement as well: 3 reaches info and
// 4 reaches debug.
INSTANTIATE_TEST_SUITE_P(
    Table, LogGateTest,
    ::testing::Values(
        // Unset level: errors, warnings and level 0 open; info and debug closed.
        GateCase{nullptr, nullptr, kAlways, nullptr, true},
        GateCase{nullptr, nullptr, kError, nullptr, true},
        GateCase{nullptr, nullptr, kWarn, nullptr, true},
        GateCase{nullptr, nullptr, kInfo, nullptr, false},
        GateCase{nullptr, nullptr, kDebug, nullptr, false},
        // -1 closes everything, level 0 included.
        GateCase{"-1", nullptr, kAlways, nullptr, false},
        GateCase{"-1", nullptr, kError, nullptr, false},
        // Unparsable text behaves as unset; "  4x" reads as 4.
        GateCase{"abc", nullptr, kWarn, nullptr, true},
        GateCase{"abc", nullptr, kInfo, nullptr, false},
        GateCase{"  4x", nullptr, kDebug, nullptr, true},
        // Tags are case-sensitive substrings; "all" opens every tag.
        GateCase{"3", "Copy", kInfo, "Copy", true}, GateCase{"3", "Copy", kInfo, "CopyTo", false},
        GateCase{"3", "CopyTo", kInfo, "Copy", true},
        GateCase{"3", "PROFILER", kInfo, "PROFILE", true},
        GateCase{"3", "ALL", kInfo, "Copy", false}, GateCase{"3", "install", kInfo, "CopyTo", true},
        GateCase{"3", nullptr, kInfo, "Copy", false}, GateCase{"3", nullptr, kInfo, nullptr, true},
        // A tagged debug statement at level 3 stays closed whatever the tags.
        GateCase{"3", "all", kDebug, "Buffer", false},
        GateCase{"4", "Buffer", kDebug, "Buffer", true},
        // Level-0 tagged statements open at every non-negative level.
        GateCase{"0", "PROFILER", kAlways, "PROFILER", true},
        GateCase{"0", nullptr, kAlways, "PROFILER", false}));

TEST(LogGateTest, IsLogLevelAtLeastReadsTheEnvironmentEachCall) {
  setenv("VORN_LOG_LEVEL", "1", 1);
  // The comparison includes the level itself: 1 is not at least 2, while 5 is at least 5. Both
  // answers come from one process, so nothing is kept between calls.
  EXPECT_FALSE(IsLogLevelAtLeast(2));
  setenv("VORN_LOG_LEVEL", "5", 1);
  EXPECT_TRUE(IsLogLevelAtLeast(5));
}

TEST(LogGateTest, GateKeepsItsFirstAnswer) {
  setenv("VORN_LOG_LEVEL", "3", 1);
  auto capture = testing::CaptureLog();
  VORN_LOG(kInfo) << "first";
  setenv("VORN_LOG_LEVEL", "0", 1);
  // A different statement from the first, and it still opens at level 0, so the kept answer is
  // shared beyond a single source line.
  VORN_LOG(kInfo) << "second";
  EXPECT_EQ(capture->Messages(), (std::vector<std::string>{"first", "second"}));
}

TEST(LogGateTest, ClosedStatementEvaluatesNoArgument) {
  setenv("VORN_LOG_LEVEL", "1", 1);
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };
  // The argument has a side effect that must not happen. Costly expressions are therefore free
  // behind a closed gate, but code must not rely on a logged expression being run.
  VORN_LOG(kInfo) << count();
  EXPECT_EQ(evaluated, 0);
}

}  // namespace
}  // namespace vorn
