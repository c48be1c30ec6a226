/*
 * Checks the profiler from single samples up to the printed report. Time and bandwidth samples go
 * into named records, which belong to groups held by a ProfileManager; the manager prints them on
 * request and again when it is destroyed. Report tests feed fixed numbers to a local manager and
 * compare the captured lines, while the sampling tests go through the shared Instance, as normal
 * callers do. Sampling and printing depend on three environment variables, set before first use
 * because the manager and the log gates keep what they read. The final tests let a child process
 * exit and read what it wrote.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "vorn_log.h"
#include "vorn_profiler.h"

namespace vorn {
namespace {

// Settings under which samples are taken and reports are printed; set before
// anything logs, since the gates keep what they read first.
void EnableProfiling(const char* tags = "Profile,PROFILER") {
  // All three are needed: the switch, debug level 4, and the tags. "Profile" opens the report and
  // "PROFILER" the summary lines written when a manager is destroyed.
  setenv("VORN_ENABLE_PROFILE", "1", 1);
  setenv("VORN_LOG_LEVEL", "4", 1);
  setenv("VORN_LOG_TAGS", tags, 1);
}

// The six report lines of one time profiler, in printing order. Numbers are passed as text already
// rounded to three decimals, and the thread time is fixed at zero because these tests add real
// time only.
std::vector<std::string> TimeBlock(const std::string& name, const std::string& count,
                                   const std::string& average, const std::string& min_max,
                                   const std::string& deviation) {
  return {"[Profile]   - Name: " + name,
          "[Profile]     Call Times: " + count,
          "[Profile]     Average Real Time: " + average + " us",
          "[Profile]     Average Thread Time: 0.000 us",
          "[Profile]     Min/Max Real Time: " + min_max + " us",
          "[Profile]     Std Deviation (Real): " + deviation + " us"};
}

constexpr const char* kBanner =
    "[Profile] ==================== VORN PROFILING STATISTICS ====================";
constexpr const char* kClosing =
    "[Profile] ====================================================================";

TEST(SizeClassNameTest, Boundaries) {
  // The middle class includes both its ends: 4096 and 1048576 belong to it, and one byte more
  // moves a size to ">1M".
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "<4K"},         {4095, "<4K"},    {4096, "4K~1M"},
      {1048576, "4K~1M"}, {1048577, ">1M"}, {UINT64_MAX, ">1M"},
  };
  for (const auto& [bytes, name] : cases) {
    EXPECT_EQ(SizeClassName(bytes), name) << bytes;
  }
}

TEST(PerformanceCounterTest, MicrosecondsFromTicks) {
  // The result is the second reading minus the first, divided by the ticks per second: one second
  // of ticks gives 1e6. Swapped readings give a negative value instead of wrapping.
  EXPECT_DOUBLE_EQ(ElapsedMicroseconds(0, PerformanceFrequency()), 1e6);
  EXPECT_DOUBLE_EQ(ElapsedMicroseconds(PerformanceFrequency(), 0), -1e6);
  const int64_t start = ReadPerformanceCounter();
  // Two readings in a row may be equal, so zero is allowed.
  EXPECT_GE(ElapsedMicroseconds(start, ReadPerformanceCounter()), 0);
}

struct EnableCase {
  std::string name;
  const char* value;
  bool enabled;
};

void PrintTo(const EnableCase& c, std::ostream* os) { *os << c.name; }

class ProfileEnableTest : public ::testing::TestWithParam<EnableCase> {};

TEST_P(ProfileEnableTest, OnlyExactValuesTurnTheProfilerOn) {
  if (GetParam().value == nullptr) {
    unsetenv("VORN_ENABLE_PROFILE");
  } else {
    setenv("VORN_ENABLE_PROFILE", GetParam().value, 1);
  }
  // The first call to Instance creates the manager, which reads the variable then. Each case
  // therefore needs a process in which the manager does not exist yet.
  EXPECT_EQ(ProfileManager::Instance().IsEnabled(), GetParam().enabled);
  // Kept from the manager's creation.
  setenv("VORN_ENABLE_PROFILE", GetParam().enabled ? "0" : "1", 1);
  EXPECT_EQ(ProfileManager::Instance().IsEnabled(), GetParam().enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ProfileEnableTest,
    ::testing::Values(EnableCase{"One", "1", true}, EnableCase{"ON", "ON", true},
                      EnableCase{"true", "true", true}, EnableCase{"on", "on", false},
                      EnableCase{"TRUE", "TRUE", false}, EnableCase{"yes", "yes", false},
                      EnableCase{"Two", "2", false}, EnableCase{"Unset", nullptr, false}),
    [](const auto& info) { return info.param.name; });

TEST(IsProfileEnabledTest, ExactlyOneReadAtEachCall) {
  setenv("VORN_ENABLE_PROFILE", "1", 1);
  EXPECT_TRUE(IsProfileEnabled());
  // "ON" is enough for the manager but not for this function, which accepts "1" alone and keeps
  // nothing between calls.
  setenv("VORN_ENABLE_PROFILE", "ON", 1);
  EXPECT_FALSE(IsProfileEnabled());
  unsetenv("VORN_ENABLE_PROFILE");
  EXPECT_FALSE(IsProfileEnabled());
}

class ProfileReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnableProfiling();
    capture_ = testing::CaptureLog();
  }
  // The messages tagged "Profile" (the report), in order.
  std::vector<std::string> Report() const {
    std::vector<std::string> lines;
    for (const std::string& message : capture_->Messages()) {
      // The trailing space and bracket matter: summary lines start with "[PROFILER]" and must not
      // be taken for report lines.
      if (message.rfind("[Profile] ", 0) == 0) {
        lines.push_back(message);
      }
    }
    return lines;
  }
  std::shared_ptr<testing::LogCapture> capture_;
};

TEST_F(ProfileReportTest, ReportOfKnownSamples) {
  // A local manager starts without samples, so the expected lines are complete. `true` enables it
  // regardless of the environment.
  ProfileManager manager(true);
  TimeProfiler<double>* kernel = manager.GetTimeGroup("Kernel")->GetProfiler("Kernel_add");
  // Samples 10 and 30 have a mean of 20 and a mean square of 500, so the deviation is the root of
  // 500 - 400, which is 10.
  kernel->AddSample(10);
  kernel->AddSample(30);
  // 1048576 bytes are 8388608 bits; over 1000 us that is 8388.608 bits per microsecond, or 8.389
  // Gbps. The amount is shown in binary units and the rate in decimal ones.
  manager.GetBandwidthGroup("BufferCopy")->GetRecord("BufferCopy_H2D_4K~1M")->Update(1048576, 1000);
  manager.PrintStatistics(false);

  // Time categories are expected ahead of bandwidth categories.
  std::vector<std::string> expected = {kBanner, "[Profile] [ CATEGORY: Kernel (Time Profiling) ]"};
  for (const std::string& line :
       TimeBlock("Kernel_add", "2", "20.000", "10.000 / 30.000", "10.000")) {
    expected.push_back(line);
  }
  for (const std::string& line : std::vector<std::string>{
           "[Profile] [ CATEGORY: BufferCopy (Bandwidth Profiling) ]",
           "[Profile]   - Name: BufferCopy_H2D_4K~1M", "[Profile]     Call Times: 1",
           "[Profile]     Total Data Processed: 1.000 MiB",
           "[Profile]     Average Duration: 1000.000 us",
           "[Profile]     Min/Max Duration: 1000.000 / 1000.000 us",
           "[Profile]     Average Bandwidth: 8.389 Gbps",
           "[Profile]     Min/Max Bandwidth: 8.389 / 8.389 Gbps", kClosing}) {
    expected.push_back(line);
  }
  EXPECT_EQ(Report(), expected);
}

TEST_F(ProfileReportTest, NamesOfOneCategoryInAnyOrderAndEmptyOnesLeftOut) {
  ProfileManager manager(true);
  TimeProfileGroup* group = manager.GetTimeGroup("JitOp");
  group->GetProfiler("JitOp_a")->AddSample(4);
  group->GetProfiler("JitOp_b")->AddSample(1);
  group->GetProfiler("JitOp_b")->AddSample(2);
  // Merely asking for a profiler creates it. It has no samples, so it must leave no lines, and a
  // category holding only such entries loses its heading as well.
  group->GetProfiler("JitOp_unused");
  manager.GetTimeGroup("Idle")->GetProfiler("Idle_x");
  manager.GetBandwidthGroup("BufferCopy")->GetRecord("BufferCopy_D2H_<4K");
  manager.PrintStatistics(false);

  const std::vector<std::string> report = Report();
  // Banner, category heading, two blocks of six lines, and the closing line.
  ASSERT_EQ(report.size(), 1u + 1u + 12u + 1u);
  EXPECT_EQ(report.front(), kBanner);
  EXPECT_EQ(report[1], "[Profile] [ CATEGORY: JitOp (Time Profiling) ]");
  EXPECT_EQ(report.back(), kClosing);
  const std::vector<std::string> block_a =
      TimeBlock("JitOp_a", "1", "4.000", "4.000 / 4.000", "0.000");
  // Samples 1 and 2 have a mean square of 2.5 and a squared mean of 2.25, so the deviation is the
  // root of 0.25.
  const std::vector<std::string> block_b =
      TimeBlock("JitOp_b", "2", "1.500", "1.000 / 2.000", "0.500");
  const std::vector<std::string> first(report.begin() + 2, report.begin() + 8);
  const std::vector<std::string> second(report.begin() + 8, report.begin() + 14);
  // The order of names within a category is not promised, so either arrangement of the two blocks
  // passes.
  EXPECT_TRUE((first == block_a && second == block_b) || (first == block_b && second == block_a));
}

TEST_F(ProfileReportTest, PrintedOnceUnlessForced) {
  ProfileManager manager(true);
  manager.PrintStatistics(false);
  // Without samples the report is still printed, as its two frame lines. The second unforced call
  // adds nothing, and the forced one adds another pair, which makes four.
  EXPECT_EQ(Report(), (std::vector<std::string>{kBanner, kClosing}));
  manager.PrintStatistics(false);
  EXPECT_EQ(Report().size(), 2u);
  manager.PrintStatistics(true);
  EXPECT_EQ(Report().size(), 4u);
}

TEST_F(ProfileReportTest, EqualSamplesNeverGiveANegativeVariance) {
  ProfileManager manager(true);
  TimeProfiler<double>* profiler = manager.GetTimeGroup("Kernel")->GetProfiler("Kernel_equal");
  for (int i = 0; i < 3; ++i) {
    // 0.1 has no exact binary form, so the sums carry rounding errors that the subtraction below
    // brings out.
    profiler->AddSample(0.1);
  }
  const TimeStats<double> stats = profiler->Stats();
  const double mean = stats.real_sum / stats.count;
  // The naive variance of these samples rounds below zero.
  ASSERT_LT(stats.real_sum_sq / stats.count - mean * mean, 0);
  // Exactly zero is required: the square root of the slightly negative variance would be NaN and
  // would end up in the report.
  EXPECT_EQ(stats.RealStdDeviation(), 0);
  manager.PrintStatistics(false);
  EXPECT_TRUE(capture_->Contains("Std Deviation (Real): 0.000 us"));
}

TEST_F(ProfileReportTest, DestructionReportsThenSummarisesEveryProfiler) {
  {
    // The inner block ends the manager's life before the messages are read, since its destructor
    // does the printing.
    ProfileManager manager(true);
    TimeProfileGroup* group = manager.GetTimeGroup("Kernel");
    group->GetProfiler("Kernel_run")->AddSample(10);
    group->GetProfiler("Kernel_run")->AddSample(30);
    group->GetProfiler("Kernel_idle");
  }
  const std::vector<std::string> messages = capture_->Messages();
  // Two frame lines, a heading with one six-line block, and two summaries. Kernel_idle has no
  // samples, so it is missing from the report but still gets a summary, whose averages must be 0
  // and not a division by zero.
  ASSERT_EQ(messages.size(), 2u + 7u + 2u);
  EXPECT_EQ(messages.front(), kBanner);
  EXPECT_EQ(messages[8], kClosing);
  // A set, because the order of the summaries is not fixed.
  const std::set<std::string> summaries(messages.begin() + 9, messages.end());
  EXPECT_EQ(
      summaries,
      (std::set<std::string>{
          "[PROFILER] Kernel_run : call_time 2 avg real(us) 20.000000 avg thread(us) 0.000000",
          "[PROFILER] Kernel_idle : call_time 0 avg real(us) 0.000000 avg thread(us) 0.000000"}));
}

TEST_F(ProfileReportTest, DisabledManagerPrintsNothing) {
  ProfileManager manager(false);
  manager.GetTimeGroup("Kernel")->GetProfiler("Kernel_x")->AddSample(1);
  // Forcing overrides the print-once rule but not the disabled state. The sample above shows that
  // a disabled manager still hands out usable profilers.
  manager.PrintStatistics(true);
  EXPECT_TRUE(Report().empty());
}

TEST(ProfileConditionsTest, NoReportBelowDebugLevel) {
  EnableProfiling();
  auto capture = testing::CaptureLog();
  // Level 3 lets info lines through, but the report asks for debug level, even when it is forced.
  setenv("VORN_LOG_LEVEL", "3", 1);
  ProfileManager manager(true);
  manager.PrintStatistics(true);
  EXPECT_FALSE(capture->Contains("PROFILING STATISTICS"));
  // Read at each report.
  setenv("VORN_LOG_LEVEL", "4", 1);
  manager.PrintStatistics(true);
  EXPECT_TRUE(capture->Contains("PROFILING STATISTICS"));
}

TEST(ProfileConditionsTest, NoReportWithoutTheProfileTag) {
  // The manager is enabled and the level is 4, so the missing tag is the one thing that holds the
  // report back.
  EnableProfiling("Buffer");
  auto capture = testing::CaptureLog();
  ProfileManager manager(true);
  manager.PrintStatistics(true);
  EXPECT_FALSE(capture->Contains("PROFILING STATISTICS"));
}

TEST(ProfileSamplingTest, ScopedProfileRecordsWhileSampling) {
  EnableProfiling();
  ASSERT_TRUE(IsProfileSampling());
  { ScopedTimeProfile scope("Kernel", "Kernel_scoped"); }
  // Looks up the same profiler that the named scope above created and recorded into.
  TimeProfiler<double>* profiler =
      ProfileManager::Instance().GetTimeGroup("Kernel")->GetProfiler("Kernel_scoped");
  {
    ScopedTimeProfile kept(profiler);
    // A null profiler is accepted and records nothing. The count of 2 below comes from the named
    // scope and from `kept`.
    ScopedTimeProfile none(nullptr);
  }
  const TimeStats<double> stats = profiler->Stats();
  EXPECT_EQ(stats.count, 2u);
  EXPECT_GE(stats.real_min, 0);
  // Scopes measure real time only, so the thread figures stay at zero.
  EXPECT_EQ(stats.thread_min, 0);
  EXPECT_EQ(stats.thread_sum, 0);
}

TEST(ProfileSamplingTest, ScopedProfileRecordsWhenLeftByException) {
  EnableProfiling();
  try {
    ScopedTimeProfile scope("Kernel", "Kernel_throws");
    // Unwinding destroys the scope before the handler runs, and that is when the sample is added.
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ProfileManager::Instance()
                .GetTimeGroup("Kernel")
                ->GetProfiler("Kernel_throws")
                ->Stats()
                .count,
            1u);
}

// One row of the sampling test: the values of the three variables that decide together whether
// samples are taken.
struct GateCase {
  std::string name;
  const char* enable;
  const char* level;
  const char* tags;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class ProfileSamplingGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(ProfileSamplingGateTest, NothingIsRecorded) {
  setenv("VORN_ENABLE_PROFILE", GetParam().enable, 1);
  setenv("VORN_LOG_LEVEL", GetParam().level, 1);
  setenv("VORN_LOG_TAGS", GetParam().tags, 1);
  EXPECT_FALSE(IsProfileSampling());
  { ScopedTimeProfile scope("Kernel", "Kernel_gated"); }
  RecordBandwidth("BufferCopy", "BufferCopy_H2H_<4K", 64, ReadPerformanceCounter() - 1000);
  ProfileManager& manager = ProfileManager::Instance();
  // The lookup creates a profiler that does not exist, so a count of 0 is a real answer whether or
  // not the scope got as far as making one.
  EXPECT_EQ(manager.GetTimeGroup("Kernel")->GetProfiler("Kernel_gated")->Stats().count, 0u);
  EXPECT_EQ(manager.GetBandwidthGroup("BufferCopy")->GetRecord("BufferCopy_H2H_<4K")->Stats().count,
            0u);
}

// Each row closes a single condition and leaves the other two open: the switch, then the level,
// then the tag.
INSTANTIATE_TEST_SUITE_P(Gates, ProfileSamplingGateTest,
                         ::testing::Values(GateCase{"Disabled", "0", "4", "all"},
                                           GateCase{"InfoLevel", "1", "3", "Profile"},
                                           GateCase{"OtherTag", "1", "4", "Buffer"}),
                         [](const auto& info) { return info.param.name; });

TEST(ProfileSamplingTest, RecordBandwidthAddsOneTransfer) {
  EnableProfiling();
  // The start stamp lies 1000 ticks back, so the duration is positive even if the clock does not
  // advance during the call. A transfer lasting zero time would not be counted.
  RecordBandwidth("BufferCopy", "BufferCopy_H2H_<4K", 64, ReadPerformanceCounter() - 1000);
  const BandwidthStats stats = ProfileManager::Instance()
                                   .GetBandwidthGroup("BufferCopy")
                                   ->GetRecord("BufferCopy_H2H_<4K")
                                   ->Stats();
  EXPECT_EQ(stats.count, 1u);
  EXPECT_EQ(stats.bytes, 64u);
  EXPECT_GT(stats.time_sum, 0);
}

TEST(TimeProfilerTest, StartStopNestPerThread) {
  TimeProfiler<double> profiler;
  // A Stop without a Start must neither record nor fail.
  profiler.Stop();
  EXPECT_EQ(profiler.Stats().count, 0u);
  profiler.Start();
  profiler.Start();
  // Each Start adds a stamp and each Stop uses up the latest one, so two Starts followed by one
  // Stop give one sample and leave the outer stamp waiting.
  profiler.Stop();
  EXPECT_EQ(profiler.Stats().count, 1u);
  // Another thread has no stamps of its own.
  std::thread([&profiler] { profiler.Stop(); }).join();
  EXPECT_EQ(profiler.Stats().count, 1u);
  profiler.Stop();
  // The previous Stop used up the last stamp, so this one changes nothing and the count stays at
  // 2.
  profiler.Stop();
  EXPECT_EQ(profiler.Stats().count, 2u);
}

TEST(TimeProfilerTest, InvalidSamplesAreIgnored) {
  TimeProfiler<double> profiler;
  // A start stamp one second in the future gives a negative duration, which is dropped like the
  // negative and NaN samples below. Zero is a valid time sample.
  profiler.Record(ReadPerformanceCounter() + PerformanceFrequency());
  profiler.AddSample(-1);
  profiler.AddSample(std::nan(""));
  EXPECT_EQ(profiler.Stats().count, 0u);
  profiler.AddSample(0);
  EXPECT_EQ(profiler.Stats().count, 1u);
}

TEST(TimeProfilerTest, ConcurrentSamplesAreAllCounted) {
  TimeProfileGroup group;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&group] {
      for (int i = 0; i < 1000; ++i) {
        // The profiler is looked up on each pass, so creating and finding it by name is exercised
        // from eight threads as well as adding to it.
        group.GetProfiler("shared")->AddSample(1);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const TimeStats<double> stats = group.GetProfiler("shared")->Stats();
  EXPECT_EQ(stats.count, 8000u);
  // Can be compared exactly: whole numbers of this size add up in a double without rounding.
  EXPECT_EQ(stats.real_sum, 8000);
}

TEST(BandwidthRecordTest, UpdateSumsAndExtremes) {
  BandwidthRecord record;
  // Durations of zero or less are ignored, unlike zero in a time profiler, because the bandwidth
  // is the size divided by the time.
  record.Update(100, 0);
  record.Update(100, -5);
  EXPECT_EQ(record.Stats().count, 0u);
  record.Update(1000, 10);
  record.Update(1000, 40);
  const BandwidthStats stats = record.Stats();
  EXPECT_EQ(stats.count, 2u);
  EXPECT_EQ(stats.bytes, 2000u);
  EXPECT_DOUBLE_EQ(stats.time_sum, 50);
  // 1000 bytes in 10 us are 100 bytes per microsecond and in 40 us they are 25. The sum adds the
  // rate of each transfer; it is not the total size over the total time, which would be 40.
  EXPECT_DOUBLE_EQ(stats.bandwidth_sum, 125);
  EXPECT_DOUBLE_EQ(stats.bandwidth_min, 25);
  EXPECT_DOUBLE_EQ(stats.bandwidth_max, 100);
  EXPECT_DOUBLE_EQ(stats.duration_min, 10);
  EXPECT_DOUBLE_EQ(stats.duration_max, 40);
}

// The report at unload and the per-name summaries come after every other
// static object the process made, the loggers bound after the profiler
// included; the child writes its console lines to standard error.
TEST(ProfileUnloadDeathTest, ReportIsWrittenAtExit) {
  EnableProfiling("Profile");
  // The block runs in a child process. It points standard output at standard error, because the
  // pattern is matched against standard error alone, and it leaves through std::exit so that
  // static objects are destroyed and the report is written.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        ProfileManager::Instance()
            .GetTimeGroup("Kernel")
            ->GetProfiler("Kernel_unload")
            ->AddSample(5);
        VORN_LOG(kInfo) << "bound after the profiler";
        VORN_LOG(kError) << "bound after the profiler";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "VORN PROFILING STATISTICS.*Kernel_unload.*Average Real Time: 5.000 us");
}

// Writes every line it gets to standard error, where the death test reads.
class StderrLogHandler : public LogHandler {
 public:
  void Log(std::string_view text, int32_t) override {
    // Written by length, since a string_view need not end in a null character. Lines reach a
    // handler with their line ending, so none is added.
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  void Flush() override { std::fflush(stderr); }
};

// Level-0 statements reach only a registered handler: the per-name summaries
// of the time groups, logged after the report, while the manager is destroyed.
TEST(ProfileUnloadDeathTest, SummariesFollowTheReportAtExit) {
  EnableProfiling();
  // The pattern fixes the order: the line logged before exit, the report, its closing rule, and
  // only then the summary. The handler is registered before anything logs, so every level used
  // here binds to it, and "\r?" allows for the carriage return in handler lines.
  EXPECT_EXIT(
      {
        RegisterLogHandler(std::make_unique<StderrLogHandler>());
        ProfileManager::Instance()
            .GetTimeGroup("Kernel")
            ->GetProfiler("Kernel_unload")
            ->AddSample(5);
        VORN_LOG(kAlways) << "bound after the profiler";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "bound after the profiler.*VORN PROFILING STATISTICS.*Kernel_unload.*"
      "==========\r?\n.*\\[PROFILER\\] Kernel_unload : call_time 1 avg real\\(us\\) 5\\.000000");
}

}  // namespace
}  // namespace vorn
