#pragma once

#include <string_view>

#include "base/ascii.hpp"

namespace kovra {

// 1 to 128 characters; the first an ASCII letter or digit, the rest ASCII letters, digits,
// "_" or "-". Nothing is trimmed.
inline bool validID(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  if (!ascii::isAlnum(s[0])) return false;
  for (char c : s.substr(1))
    if (!ascii::isWordChar(c)) return false;
  return true;
}

}  // namespace kovra
