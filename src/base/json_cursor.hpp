#pragma once

// The JSON reader's cursor, shared by the jobs that read JSON text: the generic reader
// (json_reader.cpp), record decoding (json_record.cpp) and the reindenter (json_reindent.cpp).
// Internal to src/base; the interface is base/json.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Long strings are also decoded 32 bytes at a time, in a loop compiled for AVX2 alone and chosen
// at run time, so that the program still runs on every x86-64.
#define KOVRA_JSON_WIDE_BLOCKS 1
#endif

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace kovra::json::detail {

inline Error syntaxError(std::size_t offset, std::string_view what) {
  return Error("json: " + std::string(what) + " at offset " + std::to_string(offset));
}

inline Error typeError(std::size_t offset, std::string_view field) {
  return Error("json: wrong type for member \"" + std::string(field) + "\" at offset " +
               std::to_string(offset));
}

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The two-character escapes: the letter after the backslash and the character it stands for.
inline constexpr std::string_view kEscapeLetters = "\"\\/bfnrt";
inline constexpr std::string_view kEscapedChars = "\"\\/\b\f\n\r\t";
// The same by the letter: what it stands for, or 0 for a letter that begins no such escape. Log
// texts hold an escape every line, so finding one is a table look-up.
inline constexpr std::array<char, 256> kEscapeMeaning = [] {
  std::array<char, 256> t{};
  for (std::size_t i = 0; i < kEscapeLetters.size(); ++i)
    t[static_cast<unsigned char>(kEscapeLetters[i])] = kEscapedChars[i];
  return t;
}();

// Bytes that end a plain run inside a string: the quote, the backslash, control characters and,
// for the decoding scanner, the start of every non-ASCII sequence (which must be checked).
inline constexpr std::array<bool, 256> specialBytes(bool nonASCII) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || (nonASCII && c >= 0x80);
  return t;
}
inline constexpr auto kSkipSpecial = specialBytes(false);
inline constexpr auto kDecodeSpecial = specialBytes(true);

#if defined(__SSE2__)
// The bits of the bytes of `w` that end a run for the decoding scanner: a quote, a backslash, a
// control character or a non-ASCII byte (the last two together: they are the bytes below 0x20
// compared as signed).
[[gnu::always_inline]] inline int specialMask(__m128i w) {
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(w, _mm_set1_epi8(0x20)));
  return _mm_movemask_epi8(hit);
}
#endif

// The first special byte at or after `pos`, or s.size(). Log texts make strings long, so 16 or 8
// bytes are tested at a time; each word test is exact about whether the word holds one.
template <bool kNonASCII>
std::size_t findSpecial(std::string_view s, std::size_t pos) {
#if defined(__SSE2__)
  const __m128i quotes = _mm_set1_epi8('"'), slashes = _mm_set1_epi8('\\');
  // Bytes below 0x20, compared as unsigned by flipping the sign bits.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i controlEnd = _mm_xor_si128(_mm_set1_epi8(0x20), flip);
  while (pos + 16 <= s.size()) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos));
    const int mask = kNonASCII ? specialMask(w)
                               : _mm_movemask_epi8(_mm_or_si128(
                                     _mm_or_si128(_mm_cmpeq_epi8(w, quotes), _mm_cmpeq_epi8(w, slashes)),
                                     _mm_cmplt_epi8(_mm_xor_si128(w, flip), controlEnd)));
    if (mask) return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = kOnes * 0x80;
  while (pos + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + pos, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    std::uint64_t hit = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                        ((w - kOnes * 0x20) & ~w) | (kNonASCII ? w : 0);
    if (hit & kHighs) break;
    pos += 8;
  }
  const auto& table = kNonASCII ? kDecodeSpecial : kSkipSpecial;
  while (pos < s.size() && !table[static_cast<unsigned char>(s[pos])]) ++pos;
  return pos;
}

// Of the string whose opening quote is s[quote]: the first byte after the quote that ends a plain
// run (its closing quote when it needs no decoding), or s.size().
[[gnu::always_inline]] inline std::size_t firstSpecialAt(std::string_view s, std::size_t quote) {
  const std::size_t run = quote + 1;
#if defined(__SSE2__)
  // Many strings are short: one block holds the whole string and its closing quote.
  if (run + 16 <= s.size()) {
    const int mask = specialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + run)));
    return mask ? run + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)))
                : findSpecial<true>(s, run + 16);
  }
#endif
  return findSpecial<true>(s, run);
}

// Whether strings are decoded in 32-byte blocks (the processor has AVX2, found once at start).
// Both block sizes give the same bytes; for tests, useWideBlocks switches between them (when the
// wider can be used) and returns the former setting. Not for use while other threads decode.
bool wideBlocksAvailable();
bool useWideBlocks(bool wide);
extern bool wideBlocks;

// In the block loops of Cursor::stringRest: moves `q` and `d` to the block's first special byte,
// `k` bytes on, and steps over it when it begins a two-character escape (\n, \", \\ and the
// like: one every line of log text), writing the character it stands for; escapes shrink the
// text, so the room holds. Returns false when the byte is left for the caller.
[[gnu::always_inline]] inline bool decodeEscapeAt(const char*& q, char*& d, std::size_t k,
                                                  const char* end) {
  q += k;
  d += k;
  if (*q == '\\' && end - q >= 2) {
    if (const char meaning = kEscapeMeaning[static_cast<unsigned char>(q[1])]) {
      *d++ = meaning;
      q += 2;
      return true;
    }
  }
  return false;
}

#if defined(KOVRA_JSON_WIDE_BLOCKS)
// The block loop of Cursor::stringRest 32 bytes at a time: copies the bytes from `q` to `d`,
// decoding the two-character escapes as it goes, until a special byte that needs more (returns
// true, `q` at it) or until fewer than 32 bytes are left before `end` (returns false). Each
// block is stored whole; only its plain part counts.
__attribute__((target("avx2"))) inline bool decodeBlocks32(const char*& q, char*& d,
                                                           const char* end) {
  const __m256i quotes = _mm256_set1_epi8('"'), slashes = _mm256_set1_epi8('\\');
  const __m256i controlEnd = _mm256_set1_epi8(0x20);
  while (end - q >= 32) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), w);
    // A quote, a backslash, or a byte below 0x20 when signed: a control or non-ASCII byte.
    const __m256i hit = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(w, quotes), _mm256_cmpeq_epi8(w, slashes)),
        _mm256_cmpgt_epi8(controlEnd, w));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
    if (!mask) {
      q += 32;
      d += 32;
      continue;
    }
    if (decodeEscapeAt(q, d, static_cast<std::size_t>(__builtin_ctz(mask)), end)) continue;
    return true;
  }
  return false;
}
#endif

// Whether the `n` bytes at `a` and `b` are equal, without a call for the short names of records.
inline bool sameBytes(const char* a, const char* b, std::size_t n) {
  auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load8(a + i) != load8(b + i)) return false;
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The four hex digits of a \u escape starting at s[pos] ("\uXXXX"), or -1.
inline long hex4(std::string_view s, std::size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int h = ascii::hexValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Sinks receive what Cursor::walk reads. kDecode says whether string contents are wanted.
struct SkipSink {
  static constexpr bool kDecode = false;
  void open(bool) {}
  void close() {}
  void key(std::string_view) {}
  void string(std::string&) {}
  void number(std::string_view) {}
  void boolean(bool) {}
  void null() {}
};

class Cursor {
 public:
  explicit Cursor(std::string_view text, std::size_t pos = 0) : s_(text), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  // The small steps are inlined: a frame of the live stream takes hundreds of them.
  [[gnu::always_inline]] char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool atEnd() const { return pos_ >= s_.size(); }
  [[gnu::always_inline]] void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  [[gnu::always_inline]] Status expect(char c) {
    if (peek() != c) return unexpected();
    ++pos_;
    return {};
  }

  // Steps over `word` when the text at the cursor begins with it.
  [[gnu::always_inline]] bool consume(std::string_view word) {
    if (s_.size() - pos_ < word.size() || !sameBytes(s_.data() + pos_, word.data(), word.size()))
      return false;
    pos_ += word.size();
    return true;
  }

  // Steps over `n` bytes known to be there.
  void skip(std::size_t n) { pos_ += n; }
  // Moves to `pos`, a place in the text.
  void seek(std::size_t pos) { pos_ = pos; }

  Status literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return unexpected();
    pos_ += word.size();
    return {};
  }

  // Validates a number by the JSON grammar and returns its text.
  Result<std::string_view> number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (isDigit(peek())) {
      while (isDigit(peek())) ++pos_;
    } else {
      return unexpected();
    }
    if (peek() == '.') {
      ++pos_;
      if (!isDigit(peek())) return unexpected();
      while (isDigit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!isDigit(peek())) return unexpected();
      while (isDigit(peek())) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  // Of the string at the cursor: the first byte after its opening quote that ends a plain run
  // (its closing quote when it needs no decoding), or s.size().
  [[gnu::always_inline]] std::size_t firstSpecial() const { return firstSpecialAt(s_, pos_); }

  // The contents of the string at the cursor, stepping over it, when they need no decoding (no
  // escape, no non-ASCII byte); otherwise std::nullopt, and `first` is firstSpecial().
  [[gnu::always_inline]] std::optional<std::string_view> plainString(std::size_t& first) {
    first = firstSpecial();
    if (first >= s_.size() || s_[first] != '"') return std::nullopt;
    const std::string_view text = s_.substr(pos_ + 1, first - pos_ - 1);
    pos_ = first + 1;
    return text;
  }

  // Reads the string at the cursor, appending its decoded contents to `out`.
  template <class String>
  [[gnu::always_inline]] Status string(String& out) {
    std::size_t first;
    // Most strings hold no escape and no non-ASCII byte: their contents are copied at once.
    if (const auto plain = plainString(first)) {
      out.append(*plain);
      return {};
    }
    return stringFrom(out, first);
  }

  // Reads the string at the cursor, appending its decoded contents to `out`; its bytes from after
  // the opening quote to `first` are known to be plain (`first` is at its first special byte or
  // before it).
  template <class String>
  Status stringFrom(String& out, std::size_t first) {
    const std::size_t run = pos_ + 1;
    out.append(s_.substr(run, std::min(first, s_.size()) - run));
    return stringRest(out, first);
  }

  // The rest of a string from its first special byte at `p`: one scan that copies the decoded
  // text as it goes, into a buffer on the stack that is handed to `out` a few KiB at a time.
  template <class String>
  Status stringRest(String& out, std::size_t p) {
    constexpr std::size_t kChunk = 4096;
    // Plain bytes are stored up to kChunk + 16, then at most one decoded character (4 bytes).
    char buf[kChunk + 32];
    static_assert(kChunk + 16 + 4 + 4 <= sizeof buf);
    std::size_t n = 0;
    bool sized = false;
    const char* const s = s_.data();
    const std::size_t size = s_.size();
    for (;;) {
      if (n >= kChunk) {
        // A text that outgrows its string's memory is sized by its closing quote, found by
        // memchr, so that a long text does not grow step by step (the bound is exact but for
        // invalid UTF-8, which grows); an eighth more is asked for, so that a string whose
        // memory serves many texts (the items of a log query) seldom needs the search again.
        if (!sized && out.capacity() - out.size() < n) {
          sized = true;
          if (const std::size_t close = closingQuote(p); close < size)
            out.reserve(out.size() + n + (close - p) + (close - p) / 8);
        }
        out.append(buf, n);
        n = 0;
      }
      // Plain bytes, as many as the buffer holds: 16 at a time, each block stored whole and
      // only its plain part counted.
      const std::size_t stop = std::min(size, p + (kChunk + 16 - n));
#if defined(__SSE2__)
      {
        const char* q = s + p;
        char* d = buf + n;
        const char* const blocksEnd = s + stop;
        bool atSpecial = false;
#if defined(KOVRA_JSON_WIDE_BLOCKS)
        if (wideBlocks) atSpecial = decodeBlocks32(q, d, blocksEnd);
#endif
        while (!atSpecial && blocksEnd - q >= 16) {
          const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(d), w);
          const int mask = specialMask(w);
          if (!mask) {
            q += 16;
            d += 16;
            continue;
          }
          // A two-character escape is decoded here, without leaving the loop.
          const auto k = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
          if (decodeEscapeAt(q, d, k, blocksEnd)) continue;
          break;
        }
        p = static_cast<std::size_t>(q - s);
        n = static_cast<std::size_t>(d - buf);
      }
#endif
      while (p < stop && !kDecodeSpecial[static_cast<unsigned char>(s[p])]) buf[n++] = s[p++];
      if (p == stop && p < size) continue;  // the buffer is full
      if (p >= size) {
        pos_ = p;
        return syntaxError(p, "unterminated string");
      }
      const unsigned char c = static_cast<unsigned char>(s[p]);
      if (c == '"') {
        out.append(buf, n);
        pos_ = p + 1;
        return {};
      }
      if (c >= 0x80) {
        // Non-ASCII characters (text in CJK, say) come in runs: a run is taken here, each
        // character checked and copied, an invalid byte replaced.
        do {
          const utf8::Decoded d = utf8::decode(s_, p);
          if (d.valid) {
            if (p + 4 <= size) {
              std::memcpy(buf + n, s + p, 4);  // the bytes beyond the character are not counted
            } else {
              for (std::size_t i = 0; i < d.length; ++i) buf[n + i] = s[p + i];
            }
            n += d.length;
            p += d.length;
          } else {
            n += utf8::encode(utf8::kReplacement, buf + n);
            ++p;
          }
        } while (p < size && n <= kChunk + 16 && static_cast<unsigned char>(s[p]) >= 0x80);
        continue;
      }
      if (c < 0x20) {
        pos_ = p;
        return syntaxError(p, "control character in string");
      }
      pos_ = p;
      if (auto st = escape(buf, n); !st) return st;
      p = pos_;
    }
  }

  // The first quote at or after `from` that no backslash escapes, or s.size(); nothing else of
  // the string is checked.
  std::size_t closingQuote(std::size_t from) const {
    for (;;) {
      const void* q = std::memchr(s_.data() + from, '"', s_.size() - from);
      if (!q) return s_.size();
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
      std::size_t slashes = 0;
      while (at - slashes > from && s_[at - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return at;
      from = at + 1;
    }
  }

  // Validates the string at the cursor without decoding it.
  Status skipString() {
    ++pos_;
    for (;;) {
      pos_ = findSpecial<false>(s_, pos_);
      if (atEnd()) return syntaxError(pos_, "unterminated string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c != '\\') return syntaxError(pos_, "control character in string");
      const unsigned char letter = pos_ + 1 < s_.size() ? s_[pos_ + 1] : 0;
      if (letter == 'u' && hex4(s_, pos_) >= 0) {
        pos_ += 6;
      } else if (kEscapeMeaning[letter]) {
        pos_ += 2;
      } else {
        return syntaxError(pos_, "invalid escape");
      }
    }
  }

  // Reads one complete value, handing what it finds to `sink`. `depth` is the number of
  // containers around the value. Nesting is tracked here, not on the call stack.
  template <class Sink>
  Status walk(int depth, Sink& sink) {
    std::string open;  // '[' or '{' for each container opened here
    std::string text;
    for (;;) {
      skipSpace();
      const char c = peek();
      if (c == '[' || c == '{') {
        if (depth + static_cast<int>(open.size()) >= kMaxDepth) {
          return syntaxError(pos_, "nesting too deep");
        }
        ++pos_;
        open.push_back(c);
        sink.open(c == '{');
        skipSpace();
        if (peek() != (c == '{' ? '}' : ']')) {
          if (c == '{') {
            if (auto st = member(sink, text); !st) return st;
          }
          continue;  // the first element or member value
        }
        ++pos_;
        open.pop_back();
        sink.close();
      } else if (c == '"') {
        if constexpr (Sink::kDecode) {
          text.clear();
          if (auto st = string(text); !st) return st;
          sink.string(text);
        } else if (auto st = skipString(); !st) {
          return st;
        }
      } else if (c == '-' || isDigit(c)) {
        auto n = number();
        if (!n) return std::move(n).error();
        sink.number(*n);
      } else {
        Status st = c == 't' ? literal("true") : c == 'f' ? literal("false") : literal("null");
        if (!st) return st;
        if (c == 'n') {
          sink.null();
        } else {
          sink.boolean(c == 't');
        }
      }
      // After a value: a comma, or the end of one or more containers.
      for (;;) {
        if (open.empty()) return {};
        skipSpace();
        const bool inObject = open.back() == '{';
        if (peek() == ',') {
          ++pos_;
          if (inObject) {
            if (auto st = member(sink, text); !st) return st;
          }
          break;
        }
        if (auto st = expect(inObject ? '}' : ']'); !st) return st;
        open.pop_back();
        sink.close();
      }
    }
  }

  Status skipValue(int depth) {
    SkipSink sink;
    return walk(depth, sink);
  }

  // Reads a member name and its colon. The name is a view of the input when it needs no
  // decoding, else of `scratch`.
  Result<std::string_view> memberName(std::string& scratch) {
    skipSpace();
    if (peek() != '"') return unexpected();
    const std::size_t start = pos_ + 1;
    std::size_t end;
#if defined(__SSE2__)
    // Names are short: one block usually holds the whole name and its closing quote.
    if (start + 16 <= s_.size()) {
      const int mask = specialMask(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + start)));
      end = mask ? start + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)))
                 : findSpecial<true>(s_, start + 16);
    } else {
      end = findSpecial<true>(s_, start);
    }
#else
    end = findSpecial<true>(s_, start);
#endif
    std::string_view name;
    if (end < s_.size() && s_[end] == '"') {
      name = s_.substr(start, end - start);
      pos_ = end + 1;
    } else {
      scratch.clear();
      if (auto st = string(scratch); !st) return std::move(st).error();
      name = scratch;
    }
    // The common ":" right after the name.
    if (pos_ < s_.size() && s_[pos_] == ':') {
      ++pos_;
      return name;
    }
    skipSpace();
    if (auto st = expect(':'); !st) return std::move(st).error();
    return name;
  }

  template <class Sink>
  Status member(Sink& sink, std::string& scratch) {
    auto name = memberName(scratch);
    if (!name) return std::move(name).error();
    sink.key(*name);
    return {};
  }

  [[gnu::noinline, gnu::cold]] Error unexpected() const {
    return atEnd() ? syntaxError(pos_, "unexpected end of input")
                   : syntaxError(pos_, "unexpected character");
  }

  std::string_view text() const { return s_; }

  // Decodes the escape at the cursor (a backslash) into buf[n...] (at most 4 bytes), adding
  // their number to `n`.
  Status escape(char* buf, std::size_t& n) {
    const unsigned char letter = pos_ + 1 < s_.size() ? s_[pos_ + 1] : 0;
    if (const char meaning = kEscapeMeaning[letter]) {
      buf[n++] = meaning;
      pos_ += 2;
      return {};
    }
    long cp = letter == 'u' ? hex4(s_, pos_) : -1;
    if (cp >= 0) {
      pos_ += 6;
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        // Only a high half directly followed by a low half forms a pair; any other surrogate
        // stands alone and is replaced, and whatever follows it is read on its own.
        const long low = cp < 0xDC00 ? hex4(s_, pos_) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          pos_ += 6;
        } else {
          cp = utf8::kReplacement;
        }
      }
      n += utf8::encode(static_cast<char32_t>(cp), buf + n);
      return {};
    }
    return syntaxError(pos_, "invalid escape");
  }

  // The same, appended to `out`.
  template <class String>
  Status escape(String& out) {
    char buf[4];
    std::size_t n = 0;
    Status st = escape(buf, n);
    out.append(buf, n);
    return st;
  }

 private:
  std::string_view s_;
  std::size_t pos_;
};

}  // namespace kovra::json::detail
