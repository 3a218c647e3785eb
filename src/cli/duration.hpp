#pragma once

// The DURATION values of --since, --timeout and --interval.
//
// Rules of parseDuration:
//  1. A whole number is seconds, read as every integer flag is read (parseInteger: a sign, a
//     0x/0o/0b prefix and underscores included), so every value accepted before stays.
//  2. Otherwise one or more parts, each decimal digits followed by one unit: "d" (days), "h",
//     "m" or "s"; units in that order, each at most once ("90s", "10m", "2h", "1h30m", "5d").
//  3. Anything else (an empty text, a unit without a number, "1m1h", "1.5h", spaces, a total
//     beyond 64 bits) is no duration.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kovra {

// The seconds of `text` by the rules above; nothing when it is no duration.
std::optional<std::int64_t> parseDuration(std::string_view text);

}  // namespace kovra
