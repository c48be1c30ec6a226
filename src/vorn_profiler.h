#pragma once

// Timing statistics of named operations and bandwidth statistics of named
// transfers, reported when a module is torn down or the library unloads.
// Samples are taken only while the profiler is on (VORN_ENABLE_PROFILE "1",
// "ON" or "true") and debug messages tagged "Profile" are enabled.
//
// Locks, always in this order: the manager's (its category maps; held for a
// whole report), a group's (its name map), a record's (its sums).

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn {

// The performance counter: ticks of a monotonic clock.
int64_t ReadPerformanceCounter();
// Ticks per second of the performance counter.
int64_t PerformanceFrequency();
// (end - start) in microseconds.
double ElapsedMicroseconds(int64_t start, int64_t end);
// "<4K" below 4096 bytes, "4K~1M" up to and including 1 MiB, ">1M" above.
std::string SizeClassName(uint64_t bytes);

template <typename T>
struct TimeStats {
  uint64_t count = 0;
  T thread_sum = 0;
  T real_sum = 0;
  T real_sum_sq = 0;
  T thread_sum_sq = 0;
  T real_min = std::numeric_limits<T>::max();
  T real_max = 0;
  T thread_min = std::numeric_limits<T>::max();
  T thread_max = 0;

  T AverageReal() const { return count == 0 ? 0 : real_sum / count; }
  T AverageThread() const { return count == 0 ? 0 : thread_sum / count; }
  // Rounding can make the variance of equal samples slightly negative.
  T RealStdDeviation() const;
};

// Thread time is not measured: every sample adds 0 to it.
template <typename T>
class TimeProfilerBase {
 public:
  TimeProfilerBase() = default;
  TimeProfilerBase(const TimeProfilerBase&) = delete;
  TimeProfilerBase& operator=(const TimeProfilerBase&) = delete;
  virtual ~TimeProfilerBase() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;

  // Adds the sample that began at counter value `start` and ends now.
  void Record(int64_t start);
  // Adds a sample of `real_us` microseconds; a negative or NaN one is ignored.
  void AddSample(T real_us);
  TimeStats<T> Stats() const;

 private:
  mutable std::mutex mutex_;
  TimeStats<T> stats_;
};

// Start and Stop nest per thread and per profiler.
template <typename T>
class TimeProfiler final : public TimeProfilerBase<T> {
 public:
  ~TimeProfiler() override = default;
  void Start() override;
  // Records since the calling thread's latest Start; nothing without one.
  void Stop() override;

 private:
  using StampMap = std::unordered_map<const TimeProfiler*, std::vector<int64_t>>;
  static StampMap& ThreadStamps();
};

struct BandwidthStats {
  uint64_t count = 0;
  uint64_t bytes = 0;
  double time_sum = 0;       // microseconds
  double bandwidth_sum = 0;  // bytes per microsecond
  double bandwidth_sum_sq = 0;
  double bandwidth_min = std::numeric_limits<double>::max();
  double bandwidth_max = 0;
  double duration_min = std::numeric_limits<double>::max();
  double duration_max = 0;
  double time_sum_sq = 0;
};

class BandwidthRecord {
 public:
  // One transfer of `bytes` in `us` microseconds; a duration not above 0 is
  // ignored.
  void Update(uint64_t bytes, double us);
  BandwidthStats Stats() const;

 private:
  BandwidthStats stats_;
  mutable std::mutex mutex_;
};

class TimeProfileGroup {
 public:
  TimeProfileGroup() = default;
  TimeProfileGroup(const TimeProfileGroup&) = delete;
  TimeProfileGroup& operator=(const TimeProfileGroup&) = delete;
  // Logs one summary line per profiler, also for those without samples.
  ~TimeProfileGroup();

  // The profiler of `name`, made on first request; owned by the group.
  TimeProfiler<double>* GetProfiler(std::string name);
  // The report lines of the profilers with samples, after a category line.
  void AppendReport(const std::string& category, std::vector<std::string>& lines) const;

 private:
  std::unordered_map<std::string, std::unique_ptr<TimeProfiler<double>>> profilers_;
  mutable std::mutex mutex_;
};

class BandwidthProfileGroup {
 public:
  // The record of `name`, made on first request; owned by the group.
  BandwidthRecord* GetRecord(const std::string& name);
  void AppendReport(const std::string& category, std::vector<std::string>& lines) const;

 private:
  std::unordered_map<std::string, std::unique_ptr<BandwidthRecord>> records_;
  mutable std::mutex mutex_;
};

class ProfileManager {
 public:
  // The process-wide manager, made on first use; its destruction at unload
  // logs the report unless one was printed before.
  static ProfileManager& Instance();

  // Binds the info and level-0 statements to their loggers, which then
  // outlive the manager: both log while it is destroyed.
  explicit ProfileManager(bool enabled);
  ProfileManager(const ProfileManager&) = delete;
  ProfileManager& operator=(const ProfileManager&) = delete;
  ~ProfileManager();

  bool IsEnabled() const { return enabled_; }
  // The category of that name, made empty on first request; owned by the
  // manager. Categories and their entries live as long as the manager.
  TimeProfileGroup* GetTimeGroup(const std::string& category);
  BandwidthProfileGroup* GetBandwidthGroup(const std::string& category);

  // Logs the statistics report (info lines tagged "Profile") when the
  // manager is enabled, VORN_LOG_LEVEL is at least 4 and VORN_LOG_TAGS
  // enables "Profile", both read now. Without `force`, only the first report
  // of the process is printed.
  void PrintStatistics(bool force);

 private:
  std::unordered_map<std::string, std::unique_ptr<TimeProfileGroup>> time_groups_;
  std::unordered_map<std::string, std::unique_ptr<BandwidthProfileGroup>> bandwidth_groups_;
  bool printed_ = false;
  bool enabled_;
  std::mutex mutex_;
};

// PrintStatistics(false) on the process-wide manager.
void PrintProfileStatistics();
// VORN_ENABLE_PROFILE is exactly "1" now (the module teardown report).
bool IsProfileEnabled();
// Debug messages tagged "Profile" pass their gate and the manager is
// enabled: the test every recording site makes before it samples.
bool IsProfileSampling();

// Measures its own lifetime into a time profiler while sampling is on.
class ScopedTimeProfile {
 public:
  ScopedTimeProfile(const std::string& category, const std::string& name);
  // A recording site that keeps its profiler; null measures nothing.
  explicit ScopedTimeProfile(TimeProfiler<double>* profiler);
  ScopedTimeProfile(const ScopedTimeProfile&) = delete;
  ScopedTimeProfile& operator=(const ScopedTimeProfile&) = delete;
  ~ScopedTimeProfile();

 private:
  TimeProfiler<double>* profiler_ = nullptr;
  bool started_ = false;
  int64_t start_ = 0;
};

// One transfer of `bytes` that began at counter value `start` and ends now,
// into record `name` of bandwidth category `category`, while sampling is on.
void RecordBandwidth(const std::string& category, const std::string& name, uint64_t bytes,
                     int64_t start);

}  // namespace vorn
