#pragma once

#include <array>
#include <string_view>

namespace kovra {

// 1 to 128 characters; the first an ASCII letter or digit, the rest ASCII letters, digits,
// "_" or "-". Nothing is trimmed.
inline bool validID(std::string_view s) {
  // Per byte: 1 when it may begin an identifier, 2 when it may stand after the first.
  static constexpr auto kClass = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      t[c] = static_cast<unsigned char>((alnum ? 3 : 0) | (c == '_' || c == '-' ? 2 : 0));
    }
    return t;
  }();
  if (s.empty() || s.size() > 128 || !(kClass[static_cast<unsigned char>(s[0])] & 1)) return false;
  unsigned char all = 2;
  for (char c : s.substr(1)) all &= kClass[static_cast<unsigned char>(c)];
  return all != 0;
}

}  // namespace kovra
