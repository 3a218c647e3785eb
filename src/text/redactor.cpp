#include "text/redactor.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.hpp"

namespace kovra {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kTokenPrefix = KOVRA_TOKEN_PREFIX;

std::size_t findFrom(std::string_view s, std::string_view needle, std::size_t from) {
  if (from >= s.size() || needle.size() > s.size() - from) return std::string_view::npos;
  const void* hit = memmem(s.data() + from, s.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data())
             : std::string_view::npos;
}

// Masks every occurrence of `token`, left to right without overlaps.
std::string replaceToken(std::string_view s, std::string_view token) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t hit; (hit = findFrom(s, token, from)) != std::string_view::npos;) {
    if (out.empty()) out.reserve(s.size());
    out.append(s.substr(from, hit - from));
    out.append(kRedacted);
    from = hit + token.size();
  }
  if (from == 0) return std::string(s);
  out.append(s.substr(from));
  return out;
}

// Masks every match of prefix[A-Za-z0-9_-]+, leftmost first, longest, without overlaps.
std::string replacePattern(std::string s) {
  std::size_t hit = findFrom(s, kTokenPrefix, 0);
  if (hit == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  for (; hit != std::string::npos; hit = findFrom(s, kTokenPrefix, hit)) {
    std::size_t end = hit + kTokenPrefix.size();
    while (end < s.size() && ascii::isWordChar(s[end])) ++end;
    if (end == hit + kTokenPrefix.size()) {  // a bare prefix is no token
      ++hit;
      continue;
    }
    out.append(s, from, hit - from);
    out.append(kRedacted);
    from = hit = end;
  }
  out.append(s, from, std::string::npos);
  return out;
}

bool startsAt(std::string_view s, std::size_t at, std::string_view needle) {
  return !needle.empty() && needle.size() <= s.size() - at &&
         std::memcmp(s.data() + at, needle.data(), needle.size()) == 0;
}

}  // namespace

std::string Redactor::operator()(std::string_view s) const {
  return replacePattern(token_.empty() ? std::string(s) : replaceToken(s, token_));
}

std::vector<json::Masker::Span> Redactor::find(std::string_view s) const {
  if (clean(s)) return {};
  std::vector<Span> tokens, patterns;
  if (!token_.empty())
    for (std::size_t hit = 0; (hit = findFrom(s, token_, hit)) != std::string_view::npos;)
      tokens.push_back({hit, hit += token_.size()});
  for (std::size_t hit = 0; (hit = findFrom(s, kTokenPrefix, hit)) != std::string_view::npos;) {
    std::size_t end = hit + kTokenPrefix.size();
    while (end < s.size() && ascii::isWordChar(s[end])) ++end;
    if (end == hit + kTokenPrefix.size()) {  // a bare prefix is no token
      ++hit;
      continue;
    }
    patterns.push_back({hit, end});
    hit = end;
  }
  if (patterns.empty()) return tokens;
  if (tokens.empty()) return patterns;
  std::vector<Span> all(tokens);
  all.insert(all.end(), patterns.begin(), patterns.end());
  std::sort(all.begin(), all.end(), [](const Span& a, const Span& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
  std::vector<Span> kept;
  for (const Span& span : all)
    if (kept.empty() || span.begin >= kept.back().end) kept.push_back(span);
  return kept;
}

std::string_view Redactor::replacement() const { return kRedacted; }

// A token that holds the prefix is found wherever the prefix is: the prefix alone decides.
Redactor::Redactor(std::string token)
    : token_(std::move(token)),
      prefix_(kTokenPrefix),
      tokenHoldsPrefix_(token_.find(kTokenPrefix) != std::string::npos) {}

bool Redactor::clean(std::string_view s) const {
  const auto [a, b] = needles();
  std::size_t at = 0;
#if defined(__SSE2__)
  // 16 starting places at a time: a needle can start only where its first byte is and, while
  // the text is long enough to tell, where its last byte lies where it would end. The few such
  // places are compared in full.
  const __m128i aFirst = _mm_set1_epi8(a.front()), aLast = _mm_set1_epi8(a.back());
  const __m128i bFirst = _mm_set1_epi8(b.front()), bLast = _mm_set1_epi8(b.back());
  auto load = [&s](std::size_t i) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
  };
  auto candidates = [&](std::size_t i, const __m128i& first, std::string_view needle,
                        const __m128i& needleFirst, const __m128i& needleLast) {
    const __m128i hit = _mm_cmpeq_epi8(first, needleFirst);
    if (i + needle.size() - 1 + 16 > s.size()) return hit;
    return _mm_and_si128(hit, _mm_cmpeq_epi8(load(i + needle.size() - 1), needleLast));
  };
  for (; at + 16 <= s.size(); at += 16) {
    const __m128i first = load(at);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        candidates(at, first, a, aFirst, aLast), candidates(at, first, b, bFirst, bLast))));
    while (mask) {
      const std::size_t i = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (startsAt(s, i, a) || startsAt(s, i, b)) return false;
      mask &= mask - 1;
    }
  }
#endif
  // The last few places, one by one.
  for (; at < s.size(); ++at) {
    if ((s[at] == a.front() && startsAt(s, at, a)) || (s[at] == b.front() && startsAt(s, at, b)))
      return false;
  }
  return true;
}

}  // namespace kovra
