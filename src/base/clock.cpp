/*
 * Reads the system wall clock as milliseconds since the Unix epoch.
 */
#include "base/clock.hpp"

#include <chrono>

namespace kovra {

std::int64_t systemMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kovra
