#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "functions.h"
#include "vorn_sim/control.h"

namespace vorn::sim {

struct CallArgs {
  uint32_t count = 0;
  uint64_t values[VORNSIM_CALL_MAX_ARGS] = {};
};

// The record of every vsa_ call and the failures tests ask for.
class CallLog {
 public:
  CallLog(uint64_t limit, bool trace);

  // Called before doing the work: the result of a rule that fails this call.
  std::optional<int32_t> TakeFailure(Function function, const CallArgs& args);
  // Called when the call returns; `words` are a launch's parameter words.
  void Record(Function function, const CallArgs& args, int32_t result, bool injected,
              std::vector<uint64_t> words);

  void FailNth(Function function, uint64_t nth, int32_t result);
  void FailMatching(Function function, uint32_t argument, uint64_t value, int32_t result,
                    uint64_t times);
  void ClearFailures();

  uint64_t Size() const;
  bool Get(uint64_t index, vornsim_call_record_t* record) const;
  bool GetWords(uint64_t index, uint64_t* words, uint64_t capacity, uint64_t* count) const;
  uint64_t Count(std::optional<Function> function) const;
  void Clear();

 private:
  struct NthRule {
    Function function;
    uint64_t call;  // value of seen_ that fails
    int32_t result;
  };
  struct MatchRule {
    Function function;
    uint32_t argument;
    uint64_t value;
    int32_t result;
    uint64_t remaining;  // 0: always
  };
  struct Entry {
    vornsim_call_record_t record;
    std::vector<uint64_t> words;
  };

  void Trace(const vornsim_call_record_t& record) const;

  const uint64_t limit_;
  const bool trace_;
  mutable std::mutex mutex_;
  std::array<uint64_t, kFunctionCount> seen_{};    // since start, for the rules
  std::array<uint64_t, kFunctionCount> counts_{};  // since the last Clear
  std::vector<NthRule> nth_rules_;
  std::vector<MatchRule> match_rules_;
  std::deque<Entry> entries_;
  uint64_t sequence_ = 0;
};

}  // namespace vorn::sim
