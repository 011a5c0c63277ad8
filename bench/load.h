// The machine's load as the benchmarks print it beside their figures: a figure taken on a busy
// machine says so.
#pragma once

#include <cstdio>
#include <string>

namespace orv::bench {

// "load 1.23 0.98 0.50" (1, 5 and 15 minutes), or "load ?" where it cannot be read.
inline std::string Load() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "load ?";
  double a = 0, b = 0, c = 0;
  int n = std::fscanf(f, "%lf %lf %lf", &a, &b, &c);
  std::fclose(f);
  if (n != 3) return "load ?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "load %.2f %.2f %.2f", a, b, c);
  return buf;
}

// The one-minute load alone (negative where it cannot be read).
inline double Load1() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return -1;
  double a = -1;
  if (std::fscanf(f, "%lf", &a) != 1) a = -1;
  std::fclose(f);
  return a;
}

}  // namespace orv::bench
