#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kovra::utf8 {
namespace {

// Length of the leading run of ASCII bytes in s[pos..], eight bytes at a time.
std::size_t asciiRun(std::string_view s, std::size_t pos) {
  const std::size_t start = pos;
  while (pos + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + pos, 8);
    if (w & 0x8080808080808080ULL) break;
    pos += 8;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos - start;
}

}  // namespace

Decoded decode(std::string_view s, std::size_t pos) {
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

std::size_t encode(char32_t cp, char* buf) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (cp >> 18));
  buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

bool isValid(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    pos += asciiRun(s, pos);
    if (pos == s.size()) break;
    const Decoded d = decode(s, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string toValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t run = asciiRun(s, pos);
    out.append(s.substr(pos, run));
    pos += run;
    if (pos == s.size()) break;
    const Decoded d = decode(s, pos);
    if (d.valid) {
      out.append(s.substr(pos, d.length));
    } else {
      append(out, kReplacement);
    }
    pos += d.length;
  }
  return out;
}

std::size_t codePointCount(std::string_view s) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t run = asciiRun(s, pos);
    count += run;
    pos += run;
    if (pos == s.size()) break;
    pos += decode(s, pos).length;
    ++count;
  }
  return count;
}

std::size_t utf16Length(std::string_view s) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t run = asciiRun(s, pos);
    units += run;
    pos += run;
    if (pos == s.size()) break;
    const Decoded d = decode(s, pos);
    units += d.codePoint > 0xFFFF ? 2 : 1;
    pos += d.length;
  }
  return units;
}

bool isWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (cp >= 0x0009 && cp <= 0x000D) || (cp >= 0x2000 && cp <= 0x200A);
  }
}

std::string_view trimWhiteSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode(s, begin);
    if (!d.valid || !isWhiteSpace(d.codePoint)) break;
    begin += d.length;
  }
  // Code points cannot be decoded backwards reliably in the presence of invalid bytes, so the
  // end is found by walking forward and remembering where the last non-space ended.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    const Decoded d = decode(s, pos);
    pos += d.length;
    if (!d.valid || !isWhiteSpace(d.codePoint)) end = pos;
  }
  return s.substr(begin, end - begin);
}

}  // namespace kovra::utf8
