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

// Decodes the code point that starts at s[pos]; pos must be < s.size().
Decoded decode(std::string_view s, std::size_t pos);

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
