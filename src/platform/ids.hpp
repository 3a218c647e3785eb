#pragma once

#include <string_view>

namespace kovra {

// 1 to 128 characters; the first an ASCII letter or digit, the rest ASCII letters, digits,
// "_" or "-". Nothing is trimmed.
inline bool validID(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(s[0])) return false;
  for (char c : s.substr(1))
    if (!alnum(c) && c != '_' && c != '-') return false;
  return true;
}

}  // namespace kovra
