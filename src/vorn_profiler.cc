/*
 * Collects call times and transfer rates by category and name and logs them as a report.
 * ProfileManager owns the groups, a group owns its profilers or records, and these hold the
 * running sums. ScopedTimeProfile and RecordBandwidth feed them only while IsProfileSampling is
 * true. Locks are taken from manager to group to entry, and new code must keep that order to avoid
 * a deadlock. The report is printed once unless forced, at the latest when the manager is
 * destroyed.
 */
#include "vorn_profiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vorn_log.h"
#include "vorn_log_manager.h"

namespace vorn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBanner =
    "==================== VORN PROFILING STATISTICS ====================";
constexpr const char* kClosing =
    "====================================================================";

std::string Fixed3(double value) { return fmt::format("{:.3f}", value); }

// Bytes per microsecond times 8 are megabits per second, so 1250 gives 10 Gbps.
double Gbps(double bytes_per_us) { return bytes_per_us * 8 / 1000; }

// The comparison is exact: "on" or "TRUE" leaves profiling off.
bool ReadEnabled() {
  const char* value = std::getenv("VORN_ENABLE_PROFILE");
  return value != nullptr && (std::strcmp(value, "1") == 0 || std::strcmp(value, "ON") == 0 ||
                              std::strcmp(value, "true") == 0);
}

template <typename T>
void TakeMinMax(T value, T& minimum, T& maximum) {
  minimum = std::min(minimum, value);
  maximum = std::max(maximum, value);
}

}  // namespace

int64_t ReadPerformanceCounter() { return Clock::now().time_since_epoch().count(); }

int64_t PerformanceFrequency() {
  // Ticks per second, the inverse of the clock's period: a period of 1/1000000000 s gives
  // 1000000000.
  static const int64_t frequency = Clock::period::den / Clock::period::num;
  return frequency;
}

// Both stamps are ticks from ReadPerformanceCounter. At 10^9 ticks per second, a difference of
// 2500 is 2.5 us; an end before the start gives a negative value.
double ElapsedMicroseconds(int64_t start, int64_t end) {
  return static_cast<double>(end - start) * 1e6 / static_cast<double>(PerformanceFrequency());
}

std::string SizeClassName(uint64_t bytes) {
  if (bytes < 4096) {
    return "<4K";
  }
  // Both bounds belong to the middle class: 4096 and 1048576 are "4K~1M", 1048577 is ">1M".
  return bytes <= 0x100000 ? "4K~1M" : ">1M";
}

// Derives the population deviation from the two running sums, so no samples are stored. For 2 and
// 4 the sums are 6 and 20, the mean is 3, and the root of 20 / 2 - 9 is 1.
template <typename T>
T TimeStats<T>::RealStdDeviation() const {
  if (count < 2) {
    return 0;
  }
  const T mean = real_sum / count;
  // Rounding can push the difference slightly below zero for nearly equal samples, and the root
  // would then be NaN.
  return std::sqrt(std::max<T>(0, real_sum_sq / count - mean * mean));
}

template <typename T>
void TimeProfilerBase<T>::Record(int64_t start) {
  AddSample(static_cast<T>(ElapsedMicroseconds(start, ReadPerformanceCounter())));
}

template <typename T>
void TimeProfilerBase<T>::AddSample(T real_us) {
  // Written as a negation so that NaN is dropped along with negative times; a single NaN would
  // spoil the sums for good.
  if (!(real_us >= 0)) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  stats_.real_sum += real_us;
  stats_.real_sum_sq += real_us * real_us;
  TakeMinMax(real_us, stats_.real_min, stats_.real_max);
  // Thread time is not measured here, so it enters the range as 0. T is given because a plain 0
  // would deduce int.
  TakeMinMax<T>(0, stats_.thread_min, stats_.thread_max);
  ++stats_.count;
}

// Returns a copy made under the lock, so count and sums belong together while other threads go on
// recording.
template <typename T>
TimeStats<T> TimeProfilerBase<T>::Stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

// One map per thread serves all profilers of the same T, keyed by their address. Stamps need no
// lock for that reason, but Stop must run on the thread that called Start.
template <typename T>
typename TimeProfiler<T>::StampMap& TimeProfiler<T>::ThreadStamps() {
  thread_local StampMap stamps;
  return stamps;
}

template <typename T>
void TimeProfiler<T>::Start() {
  // The stamps form a stack, so nested or recursive Start calls pair with Stop innermost first.
  ThreadStamps()[this].push_back(ReadPerformanceCounter());
}

template <typename T>
void TimeProfiler<T>::Stop() {
  StampMap& stamps = ThreadStamps();
  const auto it = stamps.find(this);
  // A Stop without a matching Start on this thread is ignored.
  if (it == stamps.end() || it->second.empty()) {
    return;
  }
  // `this->` is required because Record comes from a base class that depends on T.
  this->Record(it->second.back());
  it->second.pop_back();
}

// The template members are defined in this file, so double is the only type other files can link
// against.
template struct TimeStats<double>;
template class TimeProfilerBase<double>;
template class TimeProfiler<double>;

void BandwidthRecord::Update(uint64_t bytes, double us) {
  // Drops zero, negative and NaN durations before the division below; such a transfer adds nothing
  // to the byte total either.
  if (!(us > 0)) {
    return;
  }
  const double bandwidth = static_cast<double>(bytes) / us;
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.count;
  stats_.bytes += bytes;
  stats_.time_sum += us;
  stats_.bandwidth_sum += bandwidth;
  stats_.bandwidth_sum_sq += bandwidth * bandwidth;
  TakeMinMax(bandwidth, stats_.bandwidth_min, stats_.bandwidth_max);
  TakeMinMax(us, stats_.duration_min, stats_.duration_max);
  stats_.time_sum_sq += us * us;
}

BandwidthStats BandwidthRecord::Stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

// Logs a summary line for each profiler, then destroys them, so pointers from GetProfiler end with
// the group.
TimeProfileGroup::~TimeProfileGroup() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, profiler] : profilers_) {
    const TimeStats<double> stats = profiler->Stats();
    VORN_LOG_TAG(kAlways, PROFILER)
        << name << " :"
        << " call_time " << stats.count << " avg real(us) "
        << fmt::format("{:.6f}", stats.AverageReal()) << " avg thread(us) "
        << fmt::format("{:.6f}", stats.AverageThread());
  }
  profilers_.clear();
}

// Finds or creates the entry. The map holds unique_ptr, so the returned pointer stays valid when
// other names are added and may be kept for the life of the group.
TimeProfiler<double>* TimeProfileGroup::GetProfiler(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<TimeProfiler<double>>& profiler = profilers_[std::move(name)];
  if (!profiler) {
    profiler = std::make_unique<TimeProfiler<double>>();
  }
  return profiler.get();
}

void TimeProfileGroup::AppendReport(const std::string& category,
                                    std::vector<std::string>& lines) const {
  std::lock_guard<std::mutex> lock(mutex_);
  bool titled = false;
  for (const auto& [name, profiler] : profilers_) {
    const TimeStats<double> s = profiler->Stats();
    if (s.count == 0) {
      continue;
    }
    // The title waits for the first entry with samples, so a category without samples leaves no
    // trace in the report.
    if (!titled) {
      lines.push_back("[ CATEGORY: " + category + " (Time Profiling) ]");
      titled = true;
    }
    lines.push_back("  - Name: " + name);
    lines.push_back("    Call Times: " + std::to_string(s.count));
    lines.push_back("    Average Real Time: " + Fixed3(s.AverageReal()) + " us");
    lines.push_back("    Average Thread Time: " + Fixed3(s.AverageThread()) + " us");
    lines.push_back("    Min/Max Real Time: " + Fixed3(s.real_min) + " / " + Fixed3(s.real_max) +
                    " us");
    lines.push_back("    Std Deviation (Real): " + Fixed3(s.RealStdDeviation()) + " us");
  }
}

BandwidthRecord* BandwidthProfileGroup::GetRecord(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<BandwidthRecord>& record = records_[name];
  if (!record) {
    record = std::make_unique<BandwidthRecord>();
  }
  return record.get();
}

void BandwidthProfileGroup::AppendReport(const std::string& category,
                                         std::vector<std::string>& lines) const {
  std::lock_guard<std::mutex> lock(mutex_);
  bool titled = false;
  for (const auto& [name, record] : records_) {
    const BandwidthStats s = record->Stats();
    // Also keeps the averages below from dividing by zero.
    if (s.count == 0) {
      continue;
    }
    if (!titled) {
      lines.push_back("[ CATEGORY: " + category + " (Bandwidth Profiling) ]");
      titled = true;
    }
    const double count = static_cast<double>(s.count);
    lines.push_back("  - Name: " + name);
    lines.push_back("    Call Times: " + std::to_string(s.count));
    lines.push_back(
        "    Total Data Processed: " + Fixed3(static_cast<double>(s.bytes) / 1024 / 1024) + " MiB");
    lines.push_back("    Average Duration: " + Fixed3(s.time_sum / count) + " us");
    lines.push_back("    Min/Max Duration: " + Fixed3(s.duration_min) + " / " +
                    Fixed3(s.duration_max) + " us");
    // The mean of the rates of single calls, not total bytes over total time. 1000 bytes in 1 us
    // and 1000 in 4 us average 625 bytes per us, or 5 Gbps, whereas the totals would give 3.2.
    lines.push_back("    Average Bandwidth: " + Fixed3(Gbps(s.bandwidth_sum / count)) + " Gbps");
    lines.push_back("    Min/Max Bandwidth: " + Fixed3(Gbps(s.bandwidth_min)) + " / " +
                    Fixed3(Gbps(s.bandwidth_max)) + " Gbps");
  }
}

ProfileManager& ProfileManager::Instance() {
  // Built on first use, and the environment is read just then; later changes to the variable do
  // not reach this manager.
  static ProfileManager manager(ReadEnabled());
  return manager;
}

ProfileManager::ProfileManager(bool enabled) : enabled_(enabled) {
  // The report at unload (info) and the summaries of the time groups
  // (level 0) are logged while this manager is destroyed; a level first
  // bound after this point would lose its logger before that.
  BindLogLevel(kInfo);
  BindLogLevel(kAlways);
}

ProfileManager::~ProfileManager() {
  // Must run before the lock is taken, because PrintStatistics locks the same non-recursive mutex.
  PrintStatistics(false);
  std::lock_guard<std::mutex> lock(mutex_);
  bandwidth_groups_.clear();
  // Runs the destructors of the time groups, which log their summaries.
  time_groups_.clear();
}

// The manager's lock is released on return, before the caller locks the group. The group stays at
// its address until the manager is destroyed.
TimeProfileGroup* ProfileManager::GetTimeGroup(const std::string& category) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<TimeProfileGroup>& group = time_groups_[category];
  if (!group) {
    group = std::make_unique<TimeProfileGroup>();
  }
  return group.get();
}

BandwidthProfileGroup* ProfileManager::GetBandwidthGroup(const std::string& category) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<BandwidthProfileGroup>& group = bandwidth_groups_[category];
  if (!group) {
    group = std::make_unique<BandwidthProfileGroup>();
  }
  return group.get();
}

void ProfileManager::PrintStatistics(bool force) {
  // With a gate closed the call returns before printed_ is set, so a later call can still print.
  if (!enabled_ || !IsLogLevelAtLeast(kDebug) || !LogTagTextEnabled(log_tag::Profile::Text())) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!force && printed_) {
    return;
  }
  // A forced print sets this too, so the destructor does not repeat the report afterwards.
  printed_ = true;
  // The lines are gathered first and logged together, but the manager's lock is held throughout,
  // so threads asking for a group wait.
  std::vector<std::string> lines{kBanner};
  for (const auto& [category, group] : time_groups_) {
    group->AppendReport(category, lines);
  }
  for (const auto& [category, group] : bandwidth_groups_) {
    group->AppendReport(category, lines);
  }
  lines.push_back(kClosing);
  for (const std::string& line : lines) {
    VORN_LOG_TAG(kInfo, Profile) << line;
  }
}

void PrintProfileStatistics() { ProfileManager::Instance().PrintStatistics(false); }

// Reads the environment on each call and does not create the manager; only the exact text "1"
// counts.
bool IsProfileEnabled() {
  const char* value = std::getenv("VORN_ENABLE_PROFILE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

bool IsProfileSampling() {
  // The gate first: while it is closed the manager is not even made, and
  // the statement levels keep binding at their first emission.
  return LogEnabled<kDebug, log_tag::Profile>() && ProfileManager::Instance().IsEnabled();
}

// Decides once whether this scope is measured; the destructor follows started_ even if the log
// level changes in between.
ScopedTimeProfile::ScopedTimeProfile(const std::string& category, const std::string& name) {
  if (IsProfileSampling()) {
    profiler_ = ProfileManager::Instance().GetTimeGroup(category)->GetProfiler(name);
    started_ = true;
    // Read last, so that the lookups and their locks are not part of the measured time.
    start_ = ReadPerformanceCounter();
  }
}

// Spares the lookups by category and name. `profiler` may be null, which measures nothing;
// otherwise it must outlive this object.
ScopedTimeProfile::ScopedTimeProfile(TimeProfiler<double>* profiler) {
  if (profiler != nullptr && IsProfileSampling()) {
    profiler_ = profiler;
    started_ = true;
    start_ = ReadPerformanceCounter();
  }
}

ScopedTimeProfile::~ScopedTimeProfile() {
  if (started_) {
    profiler_->Record(start_);
  }
}

void RecordBandwidth(const std::string& category, const std::string& name, uint64_t bytes,
                     int64_t start) {
  if (!IsProfileSampling()) {
    return;
  }
  // Taken before the lookups, so that waiting for their locks does not lower the rate. `start`
  // must come from ReadPerformanceCounter.
  const int64_t end = ReadPerformanceCounter();
  ProfileManager::Instance().GetBandwidthGroup(category)->GetRecord(name)->Update(
      bytes, ElapsedMicroseconds(start, end));
}

}  // namespace vorn
