#pragma once

// The gateway's own identifier rule, written apart from the client's so that the mock checks
// the client rather than agreeing with it by construction.

#include <string_view>

namespace mockgw {

// 1 to 128 characters: an ASCII letter or digit, then ASCII letters, digits, "_" or "-".
inline bool isIdentifier(std::string_view s) {
  constexpr std::string_view kLeading =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::string_view kAny =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  return !s.empty() && s.size() <= 128 && kLeading.find(s.front()) != std::string_view::npos &&
         s.find_first_not_of(kAny) == std::string_view::npos;
}

}  // namespace mockgw
