#include "logs/terminal_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace kovra {
namespace {

// Bytes that are copied as they are: printable ASCII, plus LF and TAB in text mode.
constexpr std::array<bool, 256> passTable(bool multiline) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = true;
  if (multiline) t['\n'] = t['\t'] = true;
  return t;
}
constexpr std::array<bool, 256> kPassLabel = passTable(false);
constexpr std::array<bool, 256> kPassText = passTable(true);

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when all eight bytes of `w` are printable ASCII (0x20..0x7E). Log text is mostly that,
// so whole words are copied without looking at single bytes.
inline bool allPrintable(std::uint64_t w) {
  std::uint64_t below20 = (w - 0x20 * kOnes) & ~w;  // high bit set where a byte < 0x20
  std::uint64_t x = w ^ (0x7F * kOnes);
  std::uint64_t isDel = (x - kOnes) & ~x;  // high bit set where a byte == 0x7F
  return ((w | below20 | isDel) & kHighs) == 0;
}

template <class String>
void appendEscape(String& out, char32_t cp) {
  char buf[6] = {
      '\\', 'u', '0', '0', ascii::kHexLower[(cp >> 4) & 0xF], ascii::kHexLower[cp & 0xF]};
  out.append(buf, sizeof buf);
}

template <class String>
void appendText(String& out, std::string_view text, bool multiline) {
  const std::array<bool, 256>& pass = multiline ? kPassText : kPassLabel;
  const char* s = text.data();
  const std::size_t n = text.size();
  // Geometric growth, so that many appends into one buffer stay linear.
  if (out.capacity() - out.size() < n) out.reserve(std::max(out.size() + n, 2 * out.capacity()));
  std::size_t i = 0;
  while (i < n) {
    std::size_t start = i;
    for (;;) {
#if defined(__SSE2__)
      // 16 bytes at a time while none needs a look: no control byte but the passing LF and TAB,
      // no DEL, no byte of a non-ASCII sequence (those count as below 0x20 when signed).
      const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F);
      const __m128i lf = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t');
      while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del));
        if (multiline)
          stop = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, tab)), stop);
        const int mask = _mm_movemask_epi8(stop);
        if (mask) {
          i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
          break;
        }
        i += 16;
      }
#endif
      std::uint64_t w;
      while (i + 8 <= n && (std::memcpy(&w, s + i, 8), allPrintable(w))) i += 8;
      // A single LF or TAB (or the tail of the text) is stepped over, then words again.
      if (i < n && pass[static_cast<unsigned char>(s[i])]) {
        ++i;
        continue;
      }
      break;
    }
    out.append(s + start, i - start);
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (multiline && c == '\r' && i + 1 < n && s[i + 1] == '\n') {
        out.push_back('\n');
        i += 2;
      } else {
        appendEscape(out, c);
        ++i;
      }
      continue;
    }
    utf8::Decoded d = utf8::decode(text, i);
    if (!d.valid) {
      out.append("\xEF\xBF\xBD");
    } else if (d.codePoint <= 0x9F) {
      appendEscape(out, d.codePoint);
    } else {
      out.append(s + i, d.length);
    }
    i += d.length;
  }
}

}  // namespace

void appendTerminalText(std::string& out, std::string_view text, bool multiline) {
  appendText(out, text, multiline);
}

void appendTerminalText(LargeString& out, std::string_view text, bool multiline) {
  appendText(out, text, multiline);
}

std::string terminalText(std::string_view text, bool multiline) {
  std::string out;
  appendTerminalText(out, text, multiline);
  return out;
}

}  // namespace kovra
