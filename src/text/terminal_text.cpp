#include "text/terminal_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The clean-text scan also has a 32-byte block loop, compiled for AVX2 alone and chosen at run
// time, so that the program still runs on every x86-64.
#define KOVRA_WIDE_SCAN 1
#endif

#include "base/ascii.hpp"
#include "base/cpu.hpp"
#include "base/utf8.hpp"

namespace kovra {
namespace {

#if defined(KOVRA_WIDE_SCAN)
const bool kHasAvx2 = cpu::hasAvx2();
bool wideScan = kHasAvx2;
#else
constexpr bool kHasAvx2 = false;
constexpr bool wideScan = false;
#endif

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

// appendText and Redactor::clean in one scan. Each place of the text is looked at once for the
// start of a needle and once for whether its byte passes unchanged; a run of passing bytes is
// appended whole when something that does not pass (or the end) is reached. On a needle, `out`
// is cut back to what it held.
template <class String, bool kMultiline>
class CleanScan {
 public:
  CleanScan(String& out, std::string_view text, Redactor::Needles needles)
      : out_(out), text_(text), s_(text.data()), n_(text.size()), a_(needles.prefix),
        b_(needles.token) {}

  bool run() {
    const std::size_t kept = out_.size();
    if (out_.capacity() - kept < n_) out_.reserve(std::max(kept + n_, 2 * out_.capacity()));
    if (!scan()) {
      out_.resize(kept);
      return false;
    }
    out_.append(s_ + start_, n_ - start_);
    return true;
  }

 private:
  bool scan() {
#if defined(KOVRA_WIDE_SCAN)
    if (wideScan && n_ >= kWideFrom) {
      const std::size_t at = b_.data() == a_.data() ? wideBlocks<false>() : wideBlocks<true>();
      if (at > n_) return false;
      return b_.data() == a_.data() ? blocks<false>(at) : blocks<true>(at);
    }
#endif
#if defined(__SSE2__)
    if (n_ >= 16) return b_.data() == a_.data() ? blocks<false>() : blocks<true>();
#endif
    const std::array<bool, 256>& pass = kMultiline ? kPassText : kPassLabel;
    for (std::size_t at = 0; at < n_; ++at) {
      if ((s_[at] == a_.front() || s_[at] == b_.front()) && needleAt(at)) return false;
      if (at >= next_ && !pass[static_cast<unsigned char>(s_[at])]) next_ = handle(at);
    }
    return true;
  }

#if defined(__SSE2__)
  // The text of 16 bytes or more, 16 places at a time from `at` on; with one needle or two (kTwo).
  template <bool kTwo>
  bool blocks(std::size_t at = 0) {
    const __m128i aFirst = _mm_set1_epi8(a_.front()), aLast = _mm_set1_epi8(a_.back());
    const __m128i bFirst = _mm_set1_epi8(b_.front()), bLast = _mm_set1_epi8(b_.back());
    // The places where a needle may start among the 16 of `v` at p: its first byte there and,
    // while the text is long enough to tell (p + reach <= n_), its last byte where it would end.
    auto ends = [&](std::size_t p, __m128i v) {
      __m128i maybe = _mm_and_si128(_mm_cmpeq_epi8(v, aFirst),
                                    _mm_cmpeq_epi8(load(p + a_.size() - 1), aLast));
      if (kTwo)
        maybe = _mm_or_si128(maybe, _mm_and_si128(_mm_cmpeq_epi8(v, bFirst),
                                                  _mm_cmpeq_epi8(load(p + b_.size() - 1), bLast)));
      return maybe;
    };
    auto firsts = [&](__m128i v) {
      __m128i maybe = _mm_cmpeq_epi8(v, aFirst);
      if (kTwo) maybe = _mm_or_si128(maybe, _mm_cmpeq_epi8(v, bFirst));
      return maybe;
    };
    const std::size_t reach = (kTwo ? std::max(a_.size(), b_.size()) : a_.size()) - 1 + 16;
    // Every place before `at` is looked at.
    for (; at + 16 + reach <= n_; at += 32) {
      const __m128i v0 = load(at), v1 = load(at + 16);
      const __m128i maybe0 = ends(at, v0), maybe1 = ends(at + 16, v1);
      const __m128i stop0 = stopVector(v0), stop1 = stopVector(v1);
      if (mask(_mm_or_si128(_mm_or_si128(maybe0, stop0), _mm_or_si128(maybe1, stop1))) != 0 &&
          (!look(at, mask(maybe0), mask(stop0)) || !look(at + 16, mask(maybe1), mask(stop1))))
        return false;
    }
    for (; at + 16 <= n_; at += 16) {
      const __m128i v = load(at);
      const __m128i maybe = at + reach <= n_ ? ends(at, v) : firsts(v);
      const __m128i stop = stopVector(v);
      if (mask(_mm_or_si128(maybe, stop)) != 0 && !look(at, mask(maybe), mask(stop)))
        return false;
    }
    if (at < n_) {
      // The last few places, among the 16 that end the text.
      const std::size_t p = n_ - 16;
      const __m128i v = load(p);
      const unsigned fresh = 0xFFFFu & (~0u << (16 - (n_ - at)));
      const unsigned hits = fresh & mask(firsts(v));
      const unsigned stops = fresh & mask(stopVector(v));
      if ((hits | stops) != 0 && !look(p, hits, stops)) return false;
    }
    return true;
  }

  __m128i load(std::size_t i) const {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + i));
  }

  // The places among the 16 of `v` whose byte does not pass by itself: control bytes but the
  // passing LF and TAB, DEL, and the bytes of non-ASCII sequences.
  static __m128i stopVector(__m128i v) {
    // Moved by 0x60, printable ASCII (0x20..0x7E) lies at -128..-34 when signed, and every
    // other byte above.
    __m128i stop = _mm_cmpgt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x60)), _mm_set1_epi8(-34));
    if (kMultiline) {
      // Moved by 0x77, TAB and LF lie at -128 and -127, and every other byte above.
      const __m128i passing =
          _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x77)), _mm_set1_epi8(-126));
      stop = _mm_andnot_si128(passing, stop);
    }
    return stop;
  }

  static unsigned mask(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
#endif

#if defined(KOVRA_WIDE_SCAN)
  // Texts shorter than this are left to the 16-byte blocks: the wide loop would not run.
  static constexpr std::size_t kWideFrom = 64;

  // The blocks() loop 64 places at a time in two 32-byte vectors, while the needles' last bytes
  // can be read; returns where the 16-byte blocks go on, or n_ + 1 when a needle starts before.
  template <bool kTwo>
  __attribute__((target("avx2"))) std::size_t wideBlocks() {
    const __m256i aFirst = _mm256_set1_epi8(a_.front()), aLast = _mm256_set1_epi8(a_.back());
    const __m256i bFirst = _mm256_set1_epi8(b_.front()), bLast = _mm256_set1_epi8(b_.back());
    const std::size_t aEnd = a_.size() - 1, bEnd = b_.size() - 1;
    const std::size_t reach = (kTwo ? std::max(aEnd, bEnd) : aEnd) + 32;
    // Moved by 0x60, printable ASCII lies at -128..-34 when signed; moved by 0x77, TAB and LF
    // lie at -128 and -127 (as in stopVector).
    const __m256i shift = _mm256_set1_epi8(0x60), printableTop = _mm256_set1_epi8(-34);
    const __m256i passShift = _mm256_set1_epi8(0x77), passTop = _mm256_set1_epi8(-126);
    std::size_t at = 0;
    for (; at + 32 + reach <= n_; at += 64) {
      const __m256i v0 = load32(at), v1 = load32(at + 32);
      __m256i maybe0 = _mm256_and_si256(_mm256_cmpeq_epi8(v0, aFirst),
                                        _mm256_cmpeq_epi8(load32(at + aEnd), aLast));
      __m256i maybe1 = _mm256_and_si256(_mm256_cmpeq_epi8(v1, aFirst),
                                        _mm256_cmpeq_epi8(load32(at + 32 + aEnd), aLast));
      if (kTwo) {
        maybe0 = _mm256_or_si256(
            maybe0, _mm256_and_si256(_mm256_cmpeq_epi8(v0, bFirst),
                                     _mm256_cmpeq_epi8(load32(at + bEnd), bLast)));
        maybe1 = _mm256_or_si256(
            maybe1, _mm256_and_si256(_mm256_cmpeq_epi8(v1, bFirst),
                                     _mm256_cmpeq_epi8(load32(at + 32 + bEnd), bLast)));
      }
      __m256i stop0 = _mm256_cmpgt_epi8(_mm256_add_epi8(v0, shift), printableTop);
      __m256i stop1 = _mm256_cmpgt_epi8(_mm256_add_epi8(v1, shift), printableTop);
      if (kMultiline) {
        stop0 = _mm256_andnot_si256(_mm256_cmpgt_epi8(passTop, _mm256_add_epi8(v0, passShift)),
                                    stop0);
        stop1 = _mm256_andnot_si256(_mm256_cmpgt_epi8(passTop, _mm256_add_epi8(v1, passShift)),
                                    stop1);
      }
      const __m256i any =
          _mm256_or_si256(_mm256_or_si256(maybe0, stop0), _mm256_or_si256(maybe1, stop1));
      if (!_mm256_testz_si256(any, any) &&
          (!look(at, mask32(maybe0), mask32(stop0)) ||
           !look(at + 32, mask32(maybe1), mask32(stop1))))
        return n_ + 1;
    }
    return at;
  }

  __attribute__((target("avx2"))) __m256i load32(std::size_t i) const {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s_ + i));
  }
  __attribute__((target("avx2"))) static unsigned mask32(__m256i v) {
    return static_cast<unsigned>(_mm256_movemask_epi8(v));
  }
#endif

  // The 16 (or 32) places at p that need a look: `hits` where a needle may start, `stops` where a
  // byte does not pass by itself (a bit each). False when a needle starts there.
  [[gnu::noinline]] bool look(std::size_t p, unsigned hits, unsigned stops) {
    for (; hits; hits &= hits - 1)
      if (needleAt(p + static_cast<std::size_t>(__builtin_ctz(hits)))) return false;
    // Places before next_ are inside a sequence or pair handled already.
    auto skipHandled = [&] {
      if (next_ > p) stops = next_ - p >= 32 ? 0 : stops & (~0u << (next_ - p));
    };
    skipHandled();
    while (stops) {
      next_ = handle(p + static_cast<std::size_t>(__builtin_ctz(stops)));
      skipHandled();
    }
    return true;
  }

  bool needleAt(std::size_t i) const { return startsAt(i, a_) || startsAt(i, b_); }
  bool startsAt(std::size_t i, std::string_view needle) const {
    return needle.size() <= n_ - i && std::memcmp(s_ + i, needle.data(), needle.size()) == 0;
  }

  // Handles the byte at k, which does not pass by itself; returns the position after it (or
  // after the sequence or CR LF pair it starts).
  std::size_t handle(std::size_t k) {
    const unsigned char c = static_cast<unsigned char>(s_[k]);
    if (c < 0x80) {
      out_.append(s_ + start_, k - start_);
      if (kMultiline && c == '\r' && k + 1 < n_ && s_[k + 1] == '\n') {
        out_.push_back('\n');
        start_ = k + 2;
      } else {
        appendEscape(out_, c);
        start_ = k + 1;
      }
      return start_;
    }
    const utf8::Decoded d = utf8::decode(text_, k);
    if (d.valid && d.codePoint > 0x9F) return k + d.length;  // passes: the run goes on
    out_.append(s_ + start_, k - start_);
    if (d.valid) {
      appendEscape(out_, d.codePoint);
    } else {
      out_.append("\xEF\xBF\xBD", 3);
    }
    start_ = k + d.length;
    return start_;
  }

  String& out_;
  const std::string_view text_;
  const char* const s_;
  const std::size_t n_;
  const std::string_view a_, b_;
  std::size_t start_ = 0;  // the passing bytes from here on are not appended yet
  std::size_t next_ = 0;   // the bytes before here are handled
};

template <class String>
bool appendClean(String& out, std::string_view text, Redactor::Needles needles, bool multiline) {
  return multiline ? CleanScan<String, true>(out, text, needles).run()
                   : CleanScan<String, false>(out, text, needles).run();
}

}  // namespace

namespace detail {

bool wideScanAvailable() { return kHasAvx2; }

bool useWideScan(bool wide) {
#if defined(KOVRA_WIDE_SCAN)
  const bool was = wideScan;
  wideScan = wide && kHasAvx2;
  return was;
#else
  (void)wide;
  return false;
#endif
}

}  // namespace detail

bool appendCleanTerminalText(std::string& out, std::string_view text, const Redactor& redact,
                             bool multiline) {
  return appendClean(out, text, redact.needles(), multiline);
}

bool appendCleanTerminalText(LargeString& out, std::string_view text, const Redactor& redact,
                             bool multiline) {
  return appendClean(out, text, redact.needles(), multiline);
}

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
