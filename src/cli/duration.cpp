/*
 * Turns a duration flag value into seconds. A plain integer goes through parseInteger first. Any
 * other text is walked as number-unit pairs, and each unit must come later in the day, hour,
 * minute, second table than the one before it.
 */
#include "cli/duration.hpp"

#include <iterator>
#include <limits>

#include "base/ascii.hpp"
#include "cli/flag_parser.hpp"

namespace kovra {

std::optional<std::int64_t> parseDuration(std::string_view text) {
  if (std::int64_t seconds = 0; parseInteger(text, &seconds)) return seconds;
  struct Unit {
    char name;
    std::int64_t seconds;
  };
  static constexpr Unit kUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;
  std::size_t nextUnit = 0;  // units must come in the order of kUnits
  std::size_t at = 0;
  if (text.empty()) return std::nullopt;
  while (at < text.size()) {
    std::int64_t number = 0;
    const std::size_t start = at;
    for (; at < text.size() && ascii::isDigit(text[at]); ++at) {
      const int digit = text[at] - '0';
      if (number > (kMax - digit) / 10) return std::nullopt;
      number = number * 10 + digit;
    }
    if (at == start || at == text.size()) return std::nullopt;
    // Searching from nextUnit makes a repeated or earlier unit fail, as in "1m1h".
    std::size_t unit = nextUnit;
    while (unit < std::size(kUnits) && kUnits[unit].name != text[at]) ++unit;
    if (unit == std::size(kUnits)) return std::nullopt;
    // The check runs before adding: 106751991167301d would need 9223372036854806400 seconds, which
    // is past the int64 maximum.
    if (number > (kMax - total) / kUnits[unit].seconds) return std::nullopt;
    total += number * kUnits[unit].seconds;
    nextUnit = unit + 1;
    ++at;
  }
  return total;
}

}  // namespace kovra
