/*
 * Checks parseDuration against a table of texts and expected seconds. The cases cover plain
 * integers, unit sums, out-of-order or repeated units, stray characters and the 64-bit overflow
 * edge.
 */
#include "cli/duration.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kovra {
namespace {

TEST(ParseDuration, ReadsSecondsAndUnitsInOrder) {
  struct Case {
    std::string_view text;
    // An empty optional marks text that must be refused.
    std::optional<std::int64_t> seconds;
  } cases[] = {
      // Whole numbers as every integer flag reads them.
      {"0", 0},
      {"5", 5},
      {"0x10", 16},
      {"1_000", 1000},
      {"-1", -1},
      // Units.
      {"90s", 90},
      {"10m", 600},
      {"2h", 7200},
      {"1h30m", 5400},
      {"5d", 432000},
      {"1d2h3m4s", 93784},
      {"0s", 0},
      {"007m", 420},
      // No duration.
      {"", std::nullopt},
      {"s", std::nullopt},
      {"10", 10},
      {"10x", std::nullopt},
      {"1m1h", std::nullopt},
      {"1h1h", std::nullopt},
      {"1.5h", std::nullopt},
      {"1h ", std::nullopt},
      {" 1h", std::nullopt},
      {"1H", std::nullopt},
      {"-1h", std::nullopt},
      {"1h30", std::nullopt},
      {"106751991167300d", 9223372036854720000},
      {"106751991167301d", std::nullopt},
      {"99999999999999999999s", std::nullopt},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failing EXPECT_EQ with its text, because all cases share one loop.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDuration(c.text), c.seconds);
  }
}

}  // namespace
}  // namespace kovra
