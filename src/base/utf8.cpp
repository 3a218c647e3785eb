/*
 * Implements the UTF-8 routines declared in the header on top of its inline decode(). Each string
 * scanner skips ASCII runs eight bytes at a time with asciiRun, then hands the next non-ASCII byte
 * to decode() and advances by the returned length, so an invalid byte is consumed alone and is
 * replaced or counted as one character. The second namespace block adds terminal column widths,
 * looked up by binary search in two sorted code point tables.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kovra::utf8 {
namespace {

// Length of the leading run of ASCII bytes in s[pos..], eight bytes at a time.
std::size_t asciiRun(std::string_view s, std::size_t pos) {
  const std::size_t start = pos;
  // Eight bytes are loaded with memcpy, which needs no alignment; the mask tests the top bit of
  // every byte, so one non-ASCII byte anywhere ends the word loop and the byte loop below finds
  // its exact position. For "abcdefghé" the word loop reaches 8 and the byte loop stops at the
  // 0xC3 lead byte, returning 8.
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

std::size_t encode(char32_t cp, char* buf) {
  // Worked example: U+20AC takes the three-byte branch and is written E2 82 AC, that is 0xE0|0x2,
  // 0x80|0x02 and 0x80|0x2C.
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
  // Only a starting size: each invalid byte becomes three output bytes, so "\xFF\xFE" grows from 2
  // bytes to 6.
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
      // Only the offending byte is replaced, since d.length is 1, and the bytes after it are
      // decoded again: "\xE2A" gives one U+FFFD followed by the A.
      append(out, kReplacement);
    }
    pos += d.length;
  }
  return out;
}

namespace {

// The sum of `weight` over the characters of `s`, an ASCII character weighing 1; an invalid
// sequence is one character, as decode() steps over it.
template <typename Weight>
std::size_t weighCharacters(std::string_view s, Weight weight) {
  std::size_t total = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t run = asciiRun(s, pos);
    total += run;
    pos += run;
    if (pos == s.size()) break;
    const Decoded d = decode(s, pos);
    total += weight(d);
    pos += d.length;
  }
  return total;
}

}  // namespace

std::size_t codePointCount(std::string_view s) {
  return weighCharacters(s, [](const Decoded&) { return 1; });
}

std::size_t utf16Length(std::string_view s) {
  // Only code points above U+FFFF need a surrogate pair; an invalid byte decodes as U+FFFD and
  // counts one.
  return weighCharacters(s, [](const Decoded& d) { return d.codePoint > 0xFFFF ? 2 : 1; });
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
      // With the cases above this makes 25 code points: tab through carriage return and
      // U+2000..U+200A as ranges, the rest one by one.
      return (cp >= 0x0009 && cp <= 0x000D) || (cp >= 0x2000 && cp <= 0x200A);
  }
}

std::string_view trimWhiteSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode(s, begin);
    // The leading trim stops at the first invalid byte, which is kept as content.
    if (!d.valid || !isWhiteSpace(d.codePoint)) break;
    begin += d.length;
  }
  // Code points cannot be decoded backwards reliably in the presence of invalid bytes, so the
  // end is found by walking forward and remembering where the last non-space ended.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    const Decoded d = decode(s, pos);
    pos += d.length;
    // end moves only past a non-space character, so trailing spaces stay outside it; " \xFF "
    // gives begin 1 and end 2 and returns the invalid byte alone.
    if (!d.valid || !isWhiteSpace(d.codePoint)) end = pos;
  }
  return s.substr(begin, end - begin);
}

}  // namespace kovra::utf8

namespace kovra::utf8 {
namespace {

// Bounds are inclusive; both tables must stay sorted ascending and free of overlap for the binary
// search in inRanges.
struct Range {
  char32_t first, last;
};

// East Asian Width W and F, in the blocks a run or workflow name may realistically hold.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Combining marks and zero-width format characters: drawn on the column before them.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

template <std::size_t N>
bool inRanges(const Range (&ranges)[N], char32_t cp) {
  // Binary search over [lo, hi): U+3000 lands in the row {0x2E80, 0x303E} and is wide, while
  // U+303F falls between that row and the next one, which starts at 0x3041, and returns false.
  std::size_t lo = 0, hi = N;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (cp < ranges[mid].first)
      hi = mid;
    else if (cp > ranges[mid].last)
      lo = mid + 1;
    else
      return true;
  }
  return false;
}

}  // namespace

std::size_t displayWidth(std::string_view s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    i += d.length;
    // Everything below U+0300 is one column without a lookup, since both tables start at or above
    // it; an invalid byte decodes as U+FFFD, which is in neither table, so it also counts one.
    if (d.codePoint < 0x300)
      ++width;
    else if (inRanges(kWide, d.codePoint))
      width += 2;
    else if (!inRanges(kZero, d.codePoint))
      ++width;
  }
  return width;
}

}  // namespace kovra::utf8
