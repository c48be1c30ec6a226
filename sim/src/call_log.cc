/*
 * Counts, traces and stores API calls, and decides which of them a test wants to fail. A call
 * first goes through TakeFailure, which numbers it and looks for a matching rule, and later
 * through Record, which keeps its outcome. One mutex guards the rules, counters and entries, as
 * the public methods may run on several threads. The per-function numbers behind the rules outlive
 * Clear, so emptying the log does not shift a pending failure.
 */
#include "call_log.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "vorn_vsa_api.h"

namespace vorn::sim {

CallLog::CallLog(uint64_t limit, bool trace) : limit_(limit), trace_(trace) {}

std::optional<int32_t> CallLog::TakeFailure(Function function, const CallArgs& args) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the rules are checked: with 5 calls seen, this one is number 6 and meets a rule
  // made by FailNth(function, 1, ...).
  const uint64_t call = ++seen_[static_cast<int>(function)];
  auto nth = std::find_if(nth_rules_.begin(), nth_rules_.end(), [&](const NthRule& rule) {
    return rule.function == function && rule.call == call;
  });
  if (nth != nth_rules_.end()) {
    // Copied out first, because erase destroys the rule.
    const int32_t result = nth->result;
    nth_rules_.erase(nth);
    return result;
  }
  for (auto rule = match_rules_.begin(); rule != match_rules_.end(); ++rule) {
    // The count check keeps unset argument slots, which are zero, from matching a rule for value
    // 0.
    if (rule->function != function || rule->argument >= args.count ||
        args.values[rule->argument] != rule->value) {
      continue;
    }
    const int32_t result = rule->result;
    // A rule made with times 2 goes to 1 on its first match and is erased on its second; one made
    // with 0 is not decremented and stays.
    if (rule->remaining != 0 && --rule->remaining == 0) match_rules_.erase(rule);
    return result;
  }
  return std::nullopt;
}

void CallLog::Record(Function function, const CallArgs& args, int32_t result, bool injected,
                     std::vector<uint64_t> words) {
  // Filled in before taking the lock; args.count must not exceed VORNSIM_CALL_MAX_ARGS.
  Entry entry{};
  std::snprintf(entry.record.function, sizeof(entry.record.function), "%s", FunctionName(function));
  entry.record.result = result;
  entry.record.arg_count = args.count;
  std::copy_n(args.values, args.count, entry.record.args);
  entry.record.injected = injected ? 1 : 0;
  entry.words = std::move(words);

  std::lock_guard<std::mutex> lock(mutex_);
  // Numbered under the lock, so stored entries and trace lines follow sequence order.
  entry.record.sequence = sequence_++;
  ++counts_[static_cast<int>(function)];
  if (trace_) Trace(entry.record);
  // Once the log is full the oldest entries stay, and later calls are still numbered, counted and
  // traced.
  if (entries_.size() < limit_) entries_.push_back(std::move(entry));
}

// Runs with mutex_ held by Record, so it must not lock it again.
void CallLog::Trace(const vornsim_call_record_t& record) const {
  std::string text;
  for (uint32_t i = 0; i < record.arg_count; ++i) {
    char arg[24];
    std::snprintf(arg, sizeof(arg), "%s0x%" PRIx64, i == 0 ? "" : ", ", record.args[i]);
    text += arg;
  }
  std::fprintf(stderr, "vornsim: #%" PRIu64 " %s(%s) -> %d%s\n", record.sequence, record.function,
               text.c_str(), record.result, record.injected ? " (injected)" : "");
}

void CallLog::FailNth(Function function, uint64_t nth, int32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  nth_rules_.push_back({function, seen_[static_cast<int>(function)] + nth, result});
}

void CallLog::FailMatching(Function function, uint32_t argument, uint64_t value, int32_t result,
                           uint64_t times) {
  std::lock_guard<std::mutex> lock(mutex_);
  match_rules_.push_back({function, argument, value, result, times});
}

void CallLog::ClearFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  nth_rules_.clear();
  match_rules_.clear();
}

uint64_t CallLog::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

bool CallLog::Get(uint64_t index, vornsim_call_record_t* record) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (record == nullptr || index >= entries_.size()) return false;
  *record = entries_[index].record;
  return true;
}

bool CallLog::GetWords(uint64_t index, uint64_t* words, uint64_t capacity, uint64_t* count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index >= entries_.size() || (words == nullptr && capacity != 0)) return false;
  const std::vector<uint64_t>& source = entries_[index].words;
  // Gives the full size even when fewer words fit: 10 words with capacity 4 copies 4 and reports
  // 10.
  if (count != nullptr) *count = source.size();
  std::copy_n(source.begin(), std::min<uint64_t>(capacity, source.size()), words);
  return true;
}

uint64_t CallLog::Count(std::optional<Function> function) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (function) return counts_[static_cast<int>(*function)];
  uint64_t total = 0;
  for (uint64_t count : counts_) total += count;
  return total;
}

// Leaves sequence_ running, so after a clear the entry at index 0 need not have sequence 0.
void CallLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  counts_.fill(0);
}

}  // namespace vorn::sim
