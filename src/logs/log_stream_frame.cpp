#include "logs/log_stream_frame.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.hpp"

namespace kovra {

namespace {

#if defined(__SSE2__)
// Copies the 16 bytes at `from` to `to`; returns the bits of those that end a plain run.
inline unsigned copyBlock(const char* from, char* to) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), block);
  return static_cast<unsigned>(json::detail::specialMask(block));
}
#endif

}  // namespace

std::size_t commonString(std::string_view data, std::size_t at, std::string_view& value,
                         std::string& unescaped, std::size_t offset, TextLines* lines) {
  constexpr std::size_t npos = std::string_view::npos;
  // Room at every step for the block of 32 bytes stored before it is tested and the decoded
  // character (up to 3 bytes) that may follow its plain part.
  constexpr std::size_t kRoom = 48;
  if (unescaped.size() < offset + 256)
    unescaped.resize(std::max(offset + 256, 2 * unescaped.size()));
  const char* const s = data.data();
  const std::size_t n = data.size();
  char* out = unescaped.data();
  std::size_t room = unescaped.size();
  std::size_t p = at, o = offset;
  bool escaped = false;
  for (;;) {
    // The plain bytes up to the next special one.
    for (;;) {
      if (room < o + kRoom) {
        unescaped.resize(2 * room);
        out = unescaped.data();
        room = unescaped.size();
      }
#if defined(__SSE2__)
      // 32 bytes at a time, then 16, each block stored whole and only its plain part counted.
      if (p + 16 <= n) {
        const bool two = p + 32 <= n;
        unsigned mask = copyBlock(s + p, out + o);
        if (two) mask |= copyBlock(s + p + 16, out + o + 16) << 16;
        if (mask) {
          const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
          p += plain;
          o += plain;
          break;
        }
        const std::size_t width = two ? 32 : 16;
        p += width;
        o += width;
        continue;
      }
#endif
      if (p >= n) return npos;
      if (json::detail::kDecodeSpecial[static_cast<unsigned char>(s[p])]) break;
      out[o++] = s[p++];
    }
    if (s[p] == '"') {
      value = escaped ? std::string_view(out + offset, o - offset) : data.substr(at, p - at);
      return p + 1;
    }
    if (s[p] != '\\' || p + 1 >= n) return npos;
    escaped = true;
    char32_t cp = static_cast<unsigned char>(
        json::detail::kEscapeMeaning[static_cast<unsigned char>(s[p + 1])]);
    if (cp != 0) {
      p += 2;
    } else {
      // \uXXXX, as servers write "<", ">" and "&"; a surrogate is left to the general decoding.
      const long hex = json::detail::hex4(data, p);
      if (hex < 0 || (hex >= 0xD800 && hex <= 0xDFFF)) return npos;
      cp = static_cast<char32_t>(hex);
      p += 6;
    }
    // Only an escape gives an LF: the string's own bytes hold no control character.
    if (cp == '\n' && lines) lines->count++, lines->last = o - offset;
    o += cp < 0x80 ? (out[o] = static_cast<char>(cp), 1) : utf8::encode(cp, out + o);
  }
}

namespace {

// A plain integer at data[at]: no sign, no leading zero, no fraction or exponent, at most 18
// digits. Returns the position after it, or npos.
std::size_t plainInteger(std::string_view data, std::size_t at, std::int64_t& number) {
  const std::size_t start = at;
  number = 0;
  while (at < data.size() && data[at] >= '0' && data[at] <= '9') {
    if (at - start == 18) return std::string_view::npos;
    number = number * 10 + (data[at++] - '0');
  }
  const std::size_t digits = at - start;
  if (digits == 0 || (digits > 1 && data[start] == '0')) return std::string_view::npos;
  return at;
}

// The string after `head` at data[at], without escapes, into `value`; the position after its
// closing quote, or npos. The value `likely` (plain, see kPlainTable) is compared first.
template <std::size_t N>
std::size_t headAndPlainString(std::string_view data, std::size_t at, const char (&head)[N],
                               std::string_view& value, std::string_view likely = {}) {
  if (at == std::string_view::npos || !holdsAt(data, at, head)) return std::string_view::npos;
  at += N - 1;
  if (!likely.empty() && data.size() - at > likely.size() && data[at + likely.size()] == '"' &&
      sameBytes(data.substr(at, likely.size()), likely)) {
    value = data.substr(at, likely.size());
    return at + likely.size() + 1;
  }
  const std::size_t end = plainEnd(data, at);
  if (end >= data.size() || data[end] != '"') return std::string_view::npos;
  value = data.substr(at, end - at);
  return end + 1;
}

// The members in the order servers write them: type and runId, then executionId, nodeName,
// attempt and text, strings without escapes but the text. Returns the position after the
// closing brace, or npos for any other object.
std::size_t orderedFrame(std::string_view data, std::size_t at, CommonFrame& frame) {
  constexpr std::size_t npos = std::string_view::npos;
  at = headAndPlainString(data, at, "{\"type\":\"", frame.Type, "log");
  at = headAndPlainString(data, at, ",\"runId\":\"", frame.RunID, frame.likelyRunID);
  if (at < data.size() && data[at] == '}') return at + 1;
  at = headAndPlainString(data, at, ",\"executionId\":\"", frame.ExecutionID);
  at = headAndPlainString(data, at, ",\"nodeName\":\"", frame.NodeName);
  if (at == npos || !holdsAt(data, at, ",\"attempt\":")) return npos;
  at = plainInteger(data, at + 11, frame.Attempt);
  if (at == npos || !holdsAt(data, at, ",\"text\":\"")) return npos;
  const std::size_t textAt = at + 9;
  at = commonString(data, textAt, frame.Text, frame.unescaped[1]);
  if (at >= data.size() || data[at] != '}') return npos;
  frame.textAt = textAt;
  return at + 1;
}

}  // namespace

std::size_t decodeCommonObject(std::string_view data, std::size_t at, CommonFrame& frame) {
  constexpr std::size_t npos = std::string_view::npos;
  static_cast<LogFrameView&>(frame) = LogFrameView{};
  frame.textAt = npos;
  if (const std::size_t end = orderedFrame(data, at, frame); end != npos) return end;
  // Any order, any escapes: member by member.
  static_cast<LogFrameView&>(frame) = LogFrameView{};
  if (at + 1 >= data.size() || data[at] != '{' || data[at + 1] == '}') return npos;
  ++at;
  unsigned seen = 0;
  for (;;) {
    // "name": by its first letter, then whole; the member's bit in `seen`, and its string.
    if (at + 1 >= data.size() || data[at] != '"') return npos;
    unsigned bit = 0;
    std::size_t nameLength = 0;
    std::string_view* value = nullptr;
    switch (data[at + 1]) {
      case 't':
        if (holdsAt(data, at, "\"type\":")) {
          bit = 1, nameLength = 7, value = &frame.Type;
        } else if (holdsAt(data, at, "\"text\":")) {
          bit = 2, nameLength = 7, value = &frame.Text;
        }
        break;
      case 'r':
        if (holdsAt(data, at, "\"runId\":")) bit = 4, nameLength = 8, value = &frame.RunID;
        break;
      case 'e':
        if (holdsAt(data, at, "\"executionId\":"))
          bit = 8, nameLength = 14, value = &frame.ExecutionID;
        break;
      case 'n':
        if (holdsAt(data, at, "\"nodeName\":")) bit = 16, nameLength = 11, value = &frame.NodeName;
        break;
      case 'c':
        if (holdsAt(data, at, "\"code\":")) bit = 32, nameLength = 7, value = &frame.Code;
        break;
      case 'a':
        if (holdsAt(data, at, "\"attempt\":")) bit = 64, nameLength = 10;
        break;
      default:
        break;
    }
    if (bit == 0 || (seen & bit)) return npos;
    seen |= bit;
    at += nameLength;
    if (at >= data.size()) return npos;
    if (value) {
      if (data[at] != '"') return npos;
      at = commonString(data, at + 1, *value,
                        frame.unescaped[static_cast<std::size_t>(__builtin_ctz(bit))]);
      if (at == npos) return npos;
    } else {
      at = plainInteger(data, at, frame.Attempt);
      if (at == npos) return npos;
    }
    if (at >= data.size()) return npos;
    if (data[at] == '}') return at + 1;
    if (data[at] != ',') return npos;
    ++at;
  }
}

bool decodeCommonFrame(std::string_view data, CommonFrame& frame) {
  return decodeCommonObject(data, 0, frame) == data.size();
}

json::Record frameRecord(LogFrame& frame) {
  json::Record record;
  record.field("type", &frame.Type)
      .field("runId", &frame.RunID)
      .field("executionId", &frame.ExecutionID)
      .field("nodeName", &frame.NodeName)
      .field("attempt", &frame.Attempt)
      .field("text", &frame.Text)
      .field("code", &frame.Code);
  return record;
}

}  // namespace kovra
