#pragma once

// UTF-8 helpers. "Invalid" means a byte that does not begin a valid sequence, or a sequence
// that is truncated, overlong, encodes a surrogate (U+D800..U+DFFF) or lies above U+10FFFF;
// such a byte decodes as U+FFFD with length 1, and decoding resumes at the very next byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t codePoint;
  std::size_t length;  // bytes consumed: 1..4; 1 for an invalid byte
  bool valid;
};

// Decodes the code point that starts at s[pos]; pos must be < s.size(). Inline: text scanners
// call it for every non-ASCII character.
inline Decoded decode(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t n = s.size() - pos;
  const char32_t c0 = p[0];
  if (c0 < 0x80) return {c0, 1, true};
  constexpr Decoded invalid{kReplacement, 1, false};
  // Byte i must be a continuation byte within [lo, hi]; the bounds on the second byte rule out
  // overlong forms, surrogates and code points above U+10FFFF.
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c0 < 0xC2) return invalid;
  if (c0 < 0xE0) {
    if (!cont(1)) return invalid;
    return {((c0 & 0x1F) << 6) | (p[1] & 0x3F), 2, true};
  }
  if (c0 < 0xF0) {
    if (!cont(1, c0 == 0xE0 ? 0xA0 : 0x80, c0 == 0xED ? 0x9F : 0xBF) || !cont(2)) return invalid;
    return {((c0 & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3F), 3, true};
  }
  if (c0 < 0xF5) {
    if (!cont(1, c0 == 0xF0 ? 0x90 : 0x80, c0 == 0xF4 ? 0x8F : 0xBF) || !cont(2) || !cont(3)) {
      return invalid;
    }
    return {((c0 & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3F), 4,
            true};
  }
  return invalid;
}

// Writes the UTF-8 encoding of `cp` to `buf` and returns its length (1..4). A surrogate or a
// value above U+10FFFF is written as U+FFFD.
std::size_t encode(char32_t cp, char* buf);

// Appends the UTF-8 encoding of `cp` to a string of any allocator.
template <class String>
void append(String& out, char32_t cp) {
  char buf[4];
  out.append(buf, encode(cp, buf));
}

// True when `s` is entirely valid UTF-8.
bool isValid(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD.
std::string toValid(std::string_view s);

// Number of code points, an invalid byte counting as one.
std::size_t codePointCount(std::string_view s);

// Number of UTF-16 code units: two for a code point above U+FFFF, one for any other code point
// and for each invalid byte.
std::size_t utf16Length(std::string_view s);

// Columns that `s` takes on a terminal: two for an East Asian Wide or Fullwidth character
// (CJK ideographs, kana, Hangul syllables, fullwidth forms, the common emoji blocks), none for a
// combining mark or a zero-width format character, one for anything else (an invalid byte is
// shown as U+FFFD, one column). Control characters count one; callers escape them first.
std::size_t displayWidth(std::string_view s);

// The Unicode White_Space property.
bool isWhiteSpace(char32_t cp);

// `s` without leading and trailing White_Space characters.
std::string_view trimWhiteSpace(std::string_view s);

}  // namespace kovra::utf8
