/*
 * Checks the text a log statement builds and the line a handler receives. The fixture opens all
 * levels and captures the output; a test writes one statement and compares the message returned by
 * Only, or inspects several messages or whole lines. The last test covers the two ways of writing
 * a vector as text, without logging.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iomanip>
#include <string>
#include <vector>

#include "capture_log.h"
#include "vorn/vorn_status.h"
#include "vorn_log.h"

namespace vorn {
namespace {

class LogStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any statement runs, since the gates keep the level they read first.
    setenv("VORN_LOG_LEVEL", "4", 1);
    capture_ = testing::CaptureLog();
  }
  std::string Only() {
    auto messages = capture_->Messages();
    EXPECT_EQ(messages.size(), 1u);
    // The EXPECT above does not leave the function, and back() on an empty vector is undefined, so
    // no message yields empty text.
    return messages.empty() ? std::string() : messages.back();
  }
  std::shared_ptr<testing::LogCapture> capture_;
};

TEST_F(LogStatementTest, FormatsEachKindOfArgument) {
  const void* null_ptr = nullptr;
  // std::hex stays in force until std::dec and adds the 0x prefix, with a minus sign after it:
  // -255 becomes 0x-ff. The filled vector is written while hex is on, yet its elements have no
  // prefix. A null void pointer prints as 0x0, a bool as a word, a status as its number, and a
  // precision of 3 does not pad 1.5 with zeros.
  VORN_LOG(kInfo) << std::hex << uint64_t{255} << " " << std::dec << uint64_t{255} << " "
                  << std::hex << -255 << " " << null_ptr << " " << std::vector<int64_t>{1, 2, 3}
                  << " " << std::vector<int64_t>{} << " " << std::dec << 0.1 << " " << true << " "
                  << INVALID_ARGUMENT << " " << std::setprecision(3) << 1.5f;
  EXPECT_EQ(Only(), "0xff 255 0x-ff 0x0 [1, 2, 3] [] 0.1 true 4 1.5");
}

TEST_F(LogStatementTest, EnumerationsAndPointersInHexMode) {
  int value = 0;
  const int* ptr = &value;
  // Enumerations follow the hex mode like integers: 26 is 0x1a.
  VORN_LOG(kInfo) << std::hex << static_cast<Status>(26) << " " << ptr;
  std::ostringstream expected;
  expected << "0x1a 0x" << std::hex << reinterpret_cast<uintptr_t>(ptr);
  EXPECT_EQ(Only(), expected.str());
}

TEST_F(LogStatementTest, NullTextMarksTheErrorAndGoesOn) {
  const char* null_text = nullptr;
  // A null text leaves a marker in its place, and the arguments after it are still written.
  VORN_LOG(kInfo) << "a " << null_text << " b";
  EXPECT_EQ(Only(), "a [LOG_FMT_ERR] b");
}

TEST_F(LogStatementTest, StreamOutputUsesTheClassicLocale) {
  VORN_LOG(kInfo) << std::filesystem::path("/tmp/x y");
  // std::filesystem::path writes itself in quotes through its stream operator, so they belong to
  // the expected text.
  EXPECT_EQ(Only(), "\"/tmp/x y\"");
}

TEST_F(LogStatementTest, EmptyStatementEmitsNothing) {
  // A statement without arguments and one whose text is empty both count as empty and reach no
  // handler.
  VORN_LOG(kError);
  VORN_LOG(kInfo) << "";
  EXPECT_TRUE(capture_->Lines().empty());
}

TEST_F(LogStatementTest, LongStatementsAreEmittedWhole) {
  const std::string long_text(1200, 'x');
  VORN_LOG(kInfo) << long_text << "end";
  // 1203 characters have to arrive as one message, neither cut nor split.
  EXPECT_EQ(Only(), long_text + "end");
}

TEST_F(LogStatementTest, TaggedAndVariableStatements) {
  setenv("VORN_LOG_TAGS", "all", 1);
  const int answer = 42;
  VORN_LOG_TAG(kInfo, Buffer) << "made";
  VORN_LOG_VAR(kDebug, answer);
  auto messages = capture_->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "[Buffer] made");
  // Checks the start only and stops before the line number, so moving the statement within the
  // file does not break the test.
  EXPECT_EQ(messages[1].rfind("[VORN] tests/foundation/log_statement_test.cc:", 0), 0u)
      << messages[1];
  // "{anonymous}" is how GCC spells an unnamed namespace in a function's full name, so this text
  // depends on the compiler.
  EXPECT_NE(
      messages[1].find(":vorn::{anonymous}::LogStatementTest_TaggedAndVariableStatements_Test::"
                       "TestBody: answer = 42"),
      std::string::npos)
      << messages[1];
}

TEST_F(LogStatementTest, HandlerLinesCarryLevelsAndCarriageReturn) {
  VORN_LOG(kAlways) << "zero";
  VORN_LOG(kError) << "error";
  VORN_LOG(kWarn) << "warn";
  VORN_LOG(kInfo) << "info";
  VORN_LOG(kDebug) << "debug";
  const auto lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 5u);
  // The numbers a handler receives run opposite to the statement levels: errors are 4 and debug is
  // 1. A level-0 statement arrives as 1 and is labelled debug too.
  const int32_t levels[] = {1, 4, 3, 2, 1};
  const char* names[] = {"[debug] zero", "[error] error", "[warning] warn", "[info] info",
                         "[debug] debug"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, levels[i]);
    EXPECT_NE(lines[i].text.find(names[i]), std::string::npos) << lines[i].text;
    EXPECT_EQ(lines[i].text.substr(lines[i].text.size() - 2), "\r\n");
    EXPECT_EQ(lines[i].text.find("tid"), std::string::npos);
  }
}

TEST(LogFormatTest, VectorTexts) {
  EXPECT_EQ(VectorToString({}), "[]");
  EXPECT_EQ(VectorToString({5}), "[5]");
  // VectorToString joins with a bare comma, while the stream operator below puts a space after it.
  // The two texts are not interchangeable.
  EXPECT_EQ(VectorToString({1, 2}), "[1,2]");
  std::ostringstream os;
  os << std::vector<int64_t>{3, -4};
  EXPECT_EQ(os.str(), "[3, -4]");
}

}  // namespace
}  // namespace vorn
