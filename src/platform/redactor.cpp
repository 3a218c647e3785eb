/*
 * Masks secrets in text with "[REDACTED]": the exact token_ when one is set, and any
 * KOVRA_TOKEN_PREFIX followed by at least one word character. operator() returns the masked text,
 * masking the exact token before it scans for the pattern. find() returns the spans to mask as
 * json::Masker::Span, and replacement() returns the text that goes in them.
 */
#include "platform/redactor.hpp"

#include <algorithm>
#include <cstring>

#include "base/ascii.hpp"

namespace kovra {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kTokenPrefix = KOVRA_TOKEN_PREFIX;

std::size_t findFrom(std::string_view s, std::string_view needle, std::size_t from) {
  if (from >= s.size() || needle.size() > s.size() - from) return std::string_view::npos;
  // The guards keep s.size() - from from underflowing. An empty needle would match at `from` on
  // every call, which is why token_ is searched only when non-empty.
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
  // from stays 0 only when nothing matched, since each hit moves it past a non-empty token. In
  // that case the input is returned unchanged.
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
    // After a bare prefix, the search resumes one byte later rather than after the prefix, so a
    // later match that overlaps it can still be found.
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

}  // namespace

std::string Redactor::operator()(std::string_view s) const {
  return replacePattern(token_.empty() ? std::string(s) : replaceToken(s, token_));
}

std::vector<json::Masker::Span> Redactor::find(std::string_view s) const {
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
  // Spans are sorted by start, the longer one first on a tie. The greedy pass then keeps each span
  // that starts at or after the end of the last one kept. For a token at [5,15) and a pattern at
  // [3,20), only [3,20) survives.
  std::sort(all.begin(), all.end(), [](const Span& a, const Span& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
  std::vector<Span> kept;
  for (const Span& span : all)
    if (kept.empty() || span.begin >= kept.back().end) kept.push_back(span);
  return kept;
}

std::string_view Redactor::replacement() const { return kRedacted; }

}  // namespace kovra
