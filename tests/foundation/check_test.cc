/*
 * Fixes what the check macros return and log, how often they evaluate their condition, and how the
 * helpers for message text and function names build their strings. A macro returns from the
 * function around it, so small functions wrap one macro each and the tests call those. The
 * expected lines quote the condition's source text and the function's qualified name, so renaming
 * a wrapper or its parameter changes them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "capture_log.h"
#include "vorn_check.h"

namespace vorn {
namespace {

Status PlainCheck(bool condition) {
  VORN_CHECK_ERR(condition, INVALID_ARGUMENT);
  return OK;
}

Status CheckWithMessage(const std::string& name) {
  // Holds only for an empty name, so a real name such as "ra7" takes the failing path and ends up
  // in the message.
  VORN_CHECK_ERR(name.empty(), INVALID_ARGUMENT, "Invalid backend name ", name);
  return OK;
}

bool PointerCheck(const int* ptr) {
  VORN_CHECK_ERR(ptr, false);
  return true;
}

Status ReturnsInvalid() { return INVALID_ARGUMENT; }

Status StatusCheck() {
  VORN_CHECK_OK(ReturnsInvalid());
  return OK;
}

// Hands back its argument, which lets a test pick the driver's result.
int DriverCall(int code) { return code; }

Status DriverCheck(int code) {
  VORN_CHECK_DRIVER(DriverCall(code));
  return OK;
}

Status CountedCheck(int* calls) {
  // The increment sits inside the condition, so the counter shows how often the macro evaluates
  // it. Starting from 0 it becomes 1, and the check fails.
  VORN_CHECK_ERR(++*calls == 0, UNAVAILABLE);
  return OK;
}

// The location part is "<path>:<line>:<function>: "; tests compare what follows it.
std::string AfterLocation(const std::string& message, const std::string& function) {
  const std::string marker = function + ": ";
  const size_t at = message.find(marker);
  // Without the marker the whole message comes back, so a failed comparison shows the full line.
  return at == std::string::npos ? message : message.substr(at + marker.size());
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override { capture_ = testing::CaptureLog(); }
  std::string Only() {
    auto messages = capture_->Messages();
    EXPECT_EQ(messages.size(), 1u);
    // EXPECT_EQ does not stop the test, so back() must be guarded against an empty list.
    return messages.empty() ? std::string() : messages.back();
  }
  std::shared_ptr<testing::LogCapture> capture_;
};

TEST_F(CheckTest, PlainCheckLine) {
  EXPECT_EQ(PlainCheck(true), OK);
  EXPECT_TRUE(capture_->Lines().empty());
  EXPECT_EQ(PlainCheck(false), INVALID_ARGUMENT);
  const std::string line = Only();
  // rfind with position 0 matches only at the start, so the logged path must begin at tests/ with
  // no directory before it.
  EXPECT_EQ(line.rfind("tests/foundation/check_test.cc:", 0), 0u) << line;
  // {anonymous} is how GCC spells an unnamed namespace in a function name.
  EXPECT_EQ(AfterLocation(line, "vorn::{anonymous}::PlainCheck"),
            "'condition' FAILED! [Status: 0]");
}

TEST_F(CheckTest, MessagePartsArePrecededBySpaces) {
  EXPECT_EQ(CheckWithMessage("ra7"), INVALID_ARGUMENT);
  // Two spaces before ra7: one ends the first part, the other is put before the second.
  EXPECT_EQ(AfterLocation(Only(), "vorn::{anonymous}::CheckWithMessage"),
            "'name.empty()' FAILED! [Status: 0] Invalid backend name  ra7");
}

TEST_F(CheckTest, PointerConditionInFunctionReturningBool) {
  EXPECT_FALSE(PointerCheck(nullptr));
  EXPECT_EQ(AfterLocation(Only(), "vorn::{anonymous}::PointerCheck"), "'ptr' FAILED! [Status: 0]");
}

TEST_F(CheckTest, StatusCheckLineAndResult) {
  EXPECT_EQ(StatusCheck(), INVALID_ARGUMENT);
  // The status is logged as its number, 4, and also returned unchanged to the caller.
  EXPECT_EQ(AfterLocation(Only(), "vorn::{anonymous}::StatusCheck"),
            "'ReturnsInvalid() ' values: 4 !=0 FAILED! ");
}

TEST_F(CheckTest, DriverCheckLineAndResult) {
  EXPECT_EQ(DriverCheck(0), OK);
  // The driver's own code, 7, appears only in the log line; the caller gets ERR_KERNEL.
  EXPECT_EQ(DriverCheck(7), ERR_KERNEL);
  EXPECT_EQ(AfterLocation(Only(), "vorn::{anonymous}::DriverCheck"),
            "'DriverCall(code)' failed with driver error code: 7 (expected: 0)");
}

TEST_F(CheckTest, ConditionIsEvaluatedOnce) {
  int calls = 0;
  EXPECT_EQ(CountedCheck(&calls), UNAVAILABLE);
  EXPECT_EQ(calls, 1);
}

TEST(CheckSilentTest, LevelZeroLogsNothingButStillReturns) {
  setenv("VORN_LOG_LEVEL", "0", 1);
  auto capture = testing::CaptureLog();
  EXPECT_EQ(PlainCheck(false), INVALID_ARGUMENT);
  EXPECT_EQ(StatusCheck(), INVALID_ARGUMENT);
  EXPECT_EQ(DriverCheck(3), ERR_KERNEL);
  EXPECT_TRUE(capture->Lines().empty());
}

TEST(CheckTextTest, MessageAndConcatenation) {
  EXPECT_EQ(MakeCheckMessage(), "");
  // Even the first part gets a leading space, whereas StrCat below joins its parts with nothing
  // between them.
  EXPECT_EQ(MakeCheckMessage("a", 3, "b", std::string("c")), " a 3 b c");
  EXPECT_EQ(MakeCheckMessage("status", UNAVAILABLE), " status UNAVAILABLE");
  EXPECT_EQ(StrCat("BufferCopy_H2D_", std::string("4K")), "BufferCopy_H2D_4K");
}

struct FunctionNameCase {
  const char* pretty;
  const char* name;
};

TEST(SourceLocationTest, QualifiedFunctionNames) {
  // Return types, parameter lists, a trailing const and the template suffix must all go. The space
  // inside std::map<int, int> must not be taken for the one before the name.
  const FunctionNameCase cases[] = {
      {"vorn::Status vorn::binary::BackendFactory::GetDeviceAPI_(const string&)",
       "vorn::binary::BackendFactory::GetDeviceAPI_"},
      {"int main()", "main"},
      {"void vorn::Tensor::CopyTo(vorn::Tensor&) const", "vorn::Tensor::CopyTo"},
      {"static T vorn::Box<T>::Make(int) [with T = std::vector<int, std::allocator<int> >]",
       "vorn::Box<T>::Make"},
      {"vorn::Buffer::Buffer()", "vorn::Buffer::Buffer"},
      {"std::map<int, int> vorn::Names(std::pair<int, int>)", "vorn::Names"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QualifiedFunctionName(c.pretty), c.name) << c.pretty;
  }
}

TEST(SourceLocationTest, StripPathPrefix) {
  EXPECT_EQ(StripPathPrefix("/src/a.cc", ""), "/src/a.cc");
  EXPECT_EQ(StripPathPrefix("/src/a.cc", "/other/"), "/src/a.cc");
  EXPECT_EQ(StripPathPrefix("/src/a.cc", "/src/"), "a.cc");
  // A path equal to the prefix leaves an empty string.
  EXPECT_EQ(StripPathPrefix("/src/", "/src/"), "");
}

}  // namespace
}  // namespace vorn
