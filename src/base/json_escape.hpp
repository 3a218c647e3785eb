#pragma once

// The escaping and indentation core shared by the writer (json_writer.cpp) and the reindenter
// (json_reindent.cpp), so that both write the same bytes for the same text: string contents by
// the writer rules, strings and scalars with what a masker finds masked, and the line breaks of
// the indented layout. Internal to src/base; the interface is base/json.hpp.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.hpp"

namespace kovra::json::detail {

// A comma when `comma`, then a line feed and two spaces a level, in one append where the level
// is not deep.
void indent(std::string& out, int level, bool comma = false);

// Bytes the writer cannot copy as they are: those JSON must escape, the HTML-sensitive ones,
// and the start of non-ASCII sequences (checked for validity, U+2028 and U+2029).
inline constexpr std::array<bool, 256> kWriteSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

// How many of the `n` bytes at `p` the writer copies as they are, before the first it cannot.
// Bytes up to `readable` (at or after p + n) may be read, so that short texts are looked at 16
// bytes at a time. Called for every name and string written: inline.
[[gnu::always_inline]] inline std::size_t plainLength(const char* p, std::size_t n,
                                                      const char* readable) {
  std::size_t i = 0;
#if defined(__SSE2__)
  while (i < n && readable - (p + i) >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Bytes below 0x20 compared as signed: the control characters and every non-ASCII byte.
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(w, _mm_set1_epi8(0x20)),
                                  _mm_cmpeq_epi8(w, _mm_set1_epi8(0x7f))),
                     _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')),
                                  _mm_cmpeq_epi8(w, _mm_set1_epi8('\\')))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('<')),
                                  _mm_cmpeq_epi8(w, _mm_set1_epi8('>'))),
                     _mm_cmpeq_epi8(w, _mm_set1_epi8('&'))));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)))
      return std::min(n, i + static_cast<std::size_t>(__builtin_ctz(mask)));
    i += 16;
  }
  if (i >= n) return n;
#else
  (void)readable;
#endif
  while (i < n && !kWriteSpecial[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// Appends `s` by the writer rules for string contents, without the quotes.
void appendQuotedBody(std::string& out, std::string_view s);

// A quoted string and a scalar's text as the writer writes them, with what `masker` (when given)
// finds masked.
void appendString(std::string& out, std::string_view s, const Masker* masker);
void appendScalar(std::string& out, std::string_view text, const Masker* masker);

}  // namespace kovra::json::detail
