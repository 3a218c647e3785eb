#pragma once

// The gateway's own identifier rule, written apart from the client's so that the mock checks
// the client rather than agreeing with it by construction.

#include <regex>
#include <string>
#include <string_view>

namespace mockgw {

// 1 to 128 characters: an ASCII letter or digit, then ASCII letters, digits, "_" or "-".
inline bool isIdentifier(std::string_view s) {
  static const std::regex rule("[A-Za-z0-9][A-Za-z0-9_-]{0,127}");
  return std::regex_match(s.begin(), s.end(), rule);
}

}  // namespace mockgw
