#pragma once

#include <cstdint>
#include <functional>

namespace kovra {

// The wall clock, in milliseconds since the Unix epoch (a session's expiry, a run's duration).
// A seam like the environment: App::Now, which NewApp sets to the system clock and tests fix.
using WallClock = std::function<std::int64_t()>;

// The system's wall clock: the only code that reads it.
std::int64_t systemMillis();

}  // namespace kovra
