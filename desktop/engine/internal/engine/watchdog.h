// The resource watchdog's parts: process CPU time, heap in use, the decision per tick, and
// the diagnostic dump. The loop itself is Engine::watchdog (one task for the process's
// life); everything here may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/error.h"

namespace orv::engine {

inline constexpr std::chrono::seconds kWatchdogTick{15};
// Heap in use above this restarts at once (768 MiB).
inline constexpr uint64_t kWatchdogHeapLimit = 805306368;
// More than this many cores counts as a busy tick.
inline constexpr double kWatchdogBusyCores = 1.5;
inline constexpr int kWatchdogBusyTicks = 4;
inline constexpr int kWatchdogDumpsKept = 3;
inline constexpr int kWatchdogExitCode = 3;

// CPU time of this process (user and system) in nanoseconds; 0 when unknown.
int64_t processCPU();
// Bytes of heap in use as the allocator reports them.
uint64_t heapInUse();

struct watchdogState {
  int busy = 0;  // busy ticks in a row
  double busyCores = kWatchdogBusyCores;
  // One tick: true when the engine must be restarted.
  bool step(bool idle, uint64_t heap, double cores);
};

// "watchdog-YYYYMMDD-HHMMSS.txt" for local time t.
std::string watchdogDumpName(std::time_t t);
// Writes the header and the stacks of every thread of the process to path.
Status writeWatchdogDump(const std::string& path, double cores, uint64_t heap);
// Keeps the newest three dumps in dir.
void pruneWatchdogDumps(const std::string& dir);

}  // namespace orv::engine
