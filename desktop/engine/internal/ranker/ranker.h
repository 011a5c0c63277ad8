// Server quarantine and the fastest pick. A Ranker remembers, by index in the engine's current
// server list, which servers failed recently; every method takes its one mutex and may be
// called from any thread. PickBest and IsRussianNode keep no state.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orv::ranker {

// How long a failed server stays out of the rotation.
inline constexpr std::chrono::seconds kQuarantine{300};
// The latency pickFastest leaves for a server that did not answer.
inline constexpr int kNoAnswer = 2147483647;

class Ranker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // now == nullptr: the system's monotonic clock.
  explicit Ranker(Clock now = nullptr);
  Ranker(const Ranker&) = delete;
  Ranker& operator=(const Ranker&) = delete;

  // Quarantines server i for kQuarantine from now (replacing an earlier entry).
  void MarkBad(int i);
  void MarkGood(int i);
  // Ends every quarantine.
  void Reset();
  bool IsQuarantined(int i);
  // The next server after current, in cyclic order over n servers, that is not in
  // quarantine; -1 when there is none.
  int Next(int current, int n);

 private:
  bool quarantinedLocked(int i, TimePoint t) const;

  std::mutex mu;
  // State below is protected by mu.
  std::map<int, TimePoint> until;
  // Constant after construction.
  const Clock now;
};

// A Ranker on the system clock.
std::unique_ptr<Ranker> New();

// The index of the fastest server whose name does not mark it as Russian, else the fastest
// of those that do; -1 when no server answered. Latencies of 0 or less and kNoAnswer count
// as no answer; names may be shorter than latencies.
int PickBest(const std::vector<int>& latencies, const std::vector<std::string>& names);
// The display name marks the server as located in Russia.
bool IsRussianNode(std::string_view name);
// The character ending just before pos / starting at pos is a letter (Unicode L).
bool letterBefore(std::string_view s, size_t pos);
bool letterAfter(std::string_view s, size_t pos);

}  // namespace orv::ranker
