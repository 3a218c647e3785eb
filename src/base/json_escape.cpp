// The escaping and indentation core of the JSON writer and the reindenter, and appendQuoted.

#include "base/json_escape.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/ascii.hpp"
#include "base/json_cursor.hpp"
#include "base/utf8.hpp"

namespace kovra::json {

namespace detail {

void indent(std::string& out, int level, bool comma) {
  static constexpr std::string_view kLine =
      ",\n                                                                ";
  const std::size_t n = 2 + static_cast<std::size_t>(level) * 2;  // with the comma
  if (n <= kLine.size()) {
    out.append(kLine.data() + !comma, n - !comma);
  } else {
    if (comma) out.push_back(',');
    out.push_back('\n');
    out.append(n - 2, ' ');
  }
}

// Appends `s` by the writer rules for string contents, without the quotes.
void appendQuotedBody(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0;;) {
    i += plainLength(s.data() + i, s.size() - i, s.data() + s.size());
    if (i >= s.size()) break;
    const unsigned char c = s[i];
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::decode(s, i);
      const bool c1 = d.valid && d.codePoint <= 0x9F;
      if (d.valid && !c1 && d.codePoint != 0x2028 && d.codePoint != 0x2029) {
        i += d.length;
        continue;
      }
      out.append(s.substr(run, i - run));
      if (c1) {
        const char esc[] = {'\\', 'u', '0', '0', ascii::kHexLower[d.codePoint >> 4], ascii::kHexLower[d.codePoint & 0xF]};
        out.append(esc, sizeof esc);
      } else {
        out += !d.valid ? "\xEF\xBF\xBD" : d.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
      }
      run = i += d.length;
      continue;
    }
    out.append(s.substr(run, i - run));
    if (const std::size_t e = kEscapedChars.find(static_cast<char>(c)); e != kEscapedChars.npos) {
      out.push_back('\\');
      out.push_back(kEscapeLetters[e]);
    } else {
      const char esc[] = {'\\', 'u', '0', '0', ascii::kHexLower[c >> 4], ascii::kHexLower[c & 0xF]};
      out.append(esc, sizeof esc);
    }
    run = ++i;
  }
  out.append(s.substr(run));
}

// `s` with what `masker` finds replaced; `s` itself when it finds nothing.
std::string maskText(std::string_view s, const Masker& masker) {
  std::string out;
  std::size_t copied = 0;
  for (const Masker::Span& hit : masker.find(s)) {
    out.append(s.substr(copied, hit.begin - copied));
    out.append(masker.replacement());
    copied = hit.end;
  }
  out.append(s.substr(copied));
  return out;
}


void appendString(std::string& out, std::string_view s, const Masker* masker) {
  if (!masker) {
    appendQuoted(out, s);
    return;
  }
  std::string text = utf8::isValid(s) ? std::string(s) : utf8::toValid(s);
  if (!masker->find(text).empty()) text = maskText(text, *masker);
  // The escapes can form a secret that the decoded text does not hold (one that ends in a
  // backslash shows in front of every escape), and so can the quotes with the "," or ":" that
  // may follow. Each occurrence in the encoded form masks the decoded characters its bytes
  // belong to; one that covers only quotes and delimiters masks nothing. The replacement may join its neighbours into a new occurrence, so this repeats; a
  // text that keeps producing them is replaced whole.
  constexpr int kRounds = 4;
  std::string encoded, one;
  std::vector<std::size_t> decodedAt, encodedAt;  // where each character starts in both forms
  for (int round = 0;; ++round) {
    encoded.assign(1, '"');
    appendQuotedBody(encoded, text);
    encoded.push_back('"');
    const std::size_t quoted = encoded.size();
    encoded.push_back(',');
    std::vector<Masker::Span> hits = masker->find(encoded);
    if (hits.empty()) {
      encoded.back() = ':';
      hits = masker->find(encoded);
    }
    if (hits.empty()) {
      out.append(encoded, 0, quoted);
      return;
    }
    if (round == kRounds) {
      appendQuoted(out, masker->replacement());
      return;
    }
    decodedAt.clear();
    encodedAt.clear();
    std::size_t at = 1;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t n = utf8::decode(text, i).length;
      one.clear();
      appendQuotedBody(one, std::string_view(text).substr(i, n));
      decodedAt.push_back(i);
      encodedAt.push_back(at);
      at += one.size();
      i += n;
    }
    decodedAt.push_back(text.size());
    encodedAt.push_back(at);
    const std::size_t chars = decodedAt.size() - 1;
    std::string masked;
    std::size_t copiedChars = 0;
    for (const Masker::Span& hit : hits) {
      // First character whose encoding ends after hit.begin; last one that starts before hit.end.
      std::size_t first = static_cast<std::size_t>(
          std::upper_bound(encodedAt.begin() + 1, encodedAt.end(), hit.begin) - encodedAt.begin() -
          1);
      const std::size_t end = static_cast<std::size_t>(
          std::lower_bound(encodedAt.begin(), encodedAt.begin() + chars, hit.end) -
          encodedAt.begin());
      first = std::max(first, copiedChars);
      if (first >= end) continue;
      masked.append(text, decodedAt[copiedChars], decodedAt[first] - decodedAt[copiedChars]);
      masked.append(masker->replacement());
      copiedChars = end;
    }
    masked.append(text, decodedAt[copiedChars], std::string::npos);
    if (masked == text) {  // every occurrence lies in the quotes and the delimiter
      out.append(encoded, 0, quoted);
      return;
    }
    text = std::move(masked);
  }
}

void appendScalar(std::string& out, std::string_view text, const Masker* masker) {
  if (masker && (!masker->find(text).empty() || !masker->find(std::string(text) + ",").empty())) {
    appendQuoted(out, masker->replacement());
    return;
  }
  out.append(text);
}

}  // namespace detail

using detail::appendQuotedBody;

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  appendQuotedBody(out, s);
  out.push_back('"');
}

}  // namespace kovra::json
