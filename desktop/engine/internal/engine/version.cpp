/*
 * Keeps the process-wide version text behind a mutex; it reads "dev" until SetVersion replaces it,
 * and Version returns a copy.
 */
#include "engine/version.h"

#include <mutex>

namespace orv::engine {
namespace {
std::mutex mu;
std::string& Text() {
  static std::string v = "dev";
  return v;
}
}  // namespace

void SetVersion(std::string v) {
  std::lock_guard<std::mutex> lk(mu);
  Text() = std::move(v);
}

std::string Version() {
  std::lock_guard<std::mutex> lk(mu);
  return Text();
}

}  // namespace orv::engine
