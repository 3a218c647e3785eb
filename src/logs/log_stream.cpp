#include "logs/log_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.hpp"
#include "base/json_cursor.hpp"
#include "base/utf8.hpp"
#include "logs/log_printer.hpp"
#include "text/ids.hpp"
#include "text/terminal_text.hpp"

namespace kovra {

namespace {

// The first byte at or after `at` that a string of the common shape does not hold as it is (a
// quote, a backslash, a control or non-ASCII byte), or data.size().
inline std::size_t plainEnd(std::string_view data, std::size_t at) {
  return json::detail::findSpecial<true>(data, at);
}

#if defined(__SSE2__)
// Copies the 16 bytes at `from` to `to`; returns the bits of those that end a plain run.
inline unsigned copyBlock(const char* from, char* to) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), block);
  return static_cast<unsigned>(json::detail::specialMask(block));
}
#endif

// Reads the string whose contents start at `at` (after its opening quote) into `value`, a view
// of `data` when it holds no escape, else of the decoded bytes in `unescaped`; returns the
// position after its closing quote, or npos for anything but ASCII, one-letter escapes and \u
// escapes of characters outside the surrogates. `unescaped` is a buffer: its size is the room
// it offers, not the length of the decoded text, and it only grows. One pass: the bytes are
// copied as they are tested, also those of a string without escapes (mostly short), so that on
// success the decoded bytes are always in `unescaped` from `offset` on (the bytes before stay).
// `lines`, when given, counts the LFs of the decoded text.
std::size_t commonString(std::string_view data, std::size_t at, std::string_view& value,
                         std::string& unescaped, std::size_t offset = 0,
                         TextLines* lines = nullptr) {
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

// True when `data` holds `text` at `at` (at most data.size()).
template <std::size_t N>
bool holdsAt(std::string_view data, std::size_t at, const char (&text)[N]) {
  return data.size() - at >= N - 1 && std::memcmp(data.data() + at, text, N - 1) == 0;
}

// a == b, without a call for the short strings a frame's members mostly are.
inline bool sameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && json::detail::sameBytes(a.data(), b.data(), a.size());
}

// Empties every member, keeping the strings' memory.
void clearFrame(LogFrame& frame) {
  for (std::string* member :
       {&frame.Type, &frame.RunID, &frame.ExecutionID, &frame.NodeName, &frame.Text, &frame.Code})
    member->clear();
  frame.Attempt = 0;
}

LogFrameView viewOf(const LogFrame& frame) {
  return {frame.Type,    frame.RunID, frame.ExecutionID, frame.NodeName,
          frame.Attempt, frame.Text,  frame.Code};
}

// The line end at data[at] that reading lines removes: LF, or CR LF. Returns its length, or 0
// when there is none (also for other CR sequences, which the line reading handles).
std::size_t lineEnd(std::string_view data, std::size_t at) {
  if (at < data.size() && data[at] == '\n') return 1;
  if (holdsAt(data, at, "\r\n")) return 2;
  return 0;
}

// Whether one of the needles `a` and `b` (`b` only when `two`) starts at text[i].
inline bool needleAt(std::string_view text, std::size_t i, std::string_view a, std::string_view b,
                     bool two) {
  auto at = [&](std::string_view needle) {
    return needle.size() <= text.size() - i &&
           std::memcmp(text.data() + i, needle.data(), needle.size()) == 0;
  };
  return at(a) || (two && at(b));
}

// True when `text` prints unchanged: every byte printable ASCII, LF or TAB, so that escaping
// leaves it as it is, and no needle of the redactor starts in it, so that masking does too. It
// may say false of text that does print unchanged (then the caller takes the general way).
// True when `text` prints unchanged: every byte printable ASCII, LF or TAB, so that escaping
// leaves it as it is, and no needle of the redactor starts in it, so that masking does too. It
// may say false of text that does print unchanged (then the caller takes the general way).
bool printsAsIs(std::string_view text, Redactor::Needles needles) {
  const char* const s = text.data();
  const std::size_t n = text.size();
  const std::string_view a = needles.prefix, b = needles.token;
  const bool two = b.data() != a.data();  // else the prefix decides alone
#if defined(__SSE2__)
  if (n >= 16) {
    auto load = [s](std::size_t i) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    };
    const __m128i below = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F);
    const __m128i lf = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t');
    const __m128i aFirst = _mm_set1_epi8(a.front()), aLast = _mm_set1_epi8(a.back());
    const __m128i bFirst = _mm_set1_epi8(b.front()), bLast = _mm_set1_epi8(b.back());
    // The 16 bytes at `at`: whether they pass, and whether a needle starts at one of them,
    // found where its first byte is and, while the text is long enough to tell, its last byte
    // lies where it would end.
    auto block = [&](std::size_t at) {
      const __m128i v = load(at);
      // Printable ASCII is above 0x1F and below 0x7F when signed.
      const __m128i passes =
          _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, del)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, tab)));
      if (_mm_movemask_epi8(passes) != 0xFFFF) return false;
      __m128i maybe = _mm_cmpeq_epi8(v, aFirst);
      if (at + a.size() - 1 + 16 <= n)
        maybe = _mm_and_si128(maybe, _mm_cmpeq_epi8(load(at + a.size() - 1), aLast));
      if (two) {
        __m128i maybeB = _mm_cmpeq_epi8(v, bFirst);
        if (at + b.size() - 1 + 16 <= n)
          maybeB = _mm_and_si128(maybeB, _mm_cmpeq_epi8(load(at + b.size() - 1), bLast));
        maybe = _mm_or_si128(maybe, maybeB);
      }
      for (auto hits = static_cast<unsigned>(_mm_movemask_epi8(maybe)); hits; hits &= hits - 1)
        if (needleAt(text, at + static_cast<std::size_t>(__builtin_ctz(hits)), a, b, two))
          return false;
      return true;
    };
    // The last block overlaps the one before.
    std::size_t at = 0;
    for (; at + 16 < n; at += 16)
      if (!block(at)) return false;
    return block(n - 16);
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t') || needleAt(text, i, a, b, two))
      return false;
  }
  return true;
}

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

bool LogStreamReader::ViewEqual::operator()(std::string_view a, std::string_view b) const {
  return sameBytes(a, b);
}

std::size_t LogStreamReader::ViewHash::operator()(std::string_view s) const {
  constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = s.size() * kMix;
  auto mix = [&h](std::uint64_t w) {
    h = (h ^ w) * kMix;
    h ^= h >> 29;
  };
  std::size_t at = 0;
  for (std::uint64_t w; at + 8 <= s.size(); at += 8) mix((std::memcpy(&w, s.data() + at, 8), w));
  if (at < s.size()) {
    std::uint64_t w = 0;
    if (s.size() >= 8) {
      std::memcpy(&w, s.data() + s.size() - 8, 8);  // the last eight, overlapping
    } else {
      for (; at < s.size(); ++at) w = (w << 8) | static_cast<unsigned char>(s[at]);
    }
    mix(w);
  }
  return static_cast<std::size_t>(h);
}

LogStreamReader::LogStreamReader(Writer& out, const Redactor& redact, std::string runID,
                                 std::function<void()> resetIdle)
    : out_(out), redact_(redact), runID_(std::move(runID)), resetIdle_(std::move(resetIdle)) {
  line_.reserve(4096);
  record_ = frameRecord(frame_);
  if (plainEnd(runID_, 0) == runID_.size()) common_.likelyRunID = runID_;
}

bool LogStreamReader::stop(Result<void> result) {
  done_ = true;
  result_ = std::move(result);
  return false;
}

bool LogStreamReader::feed(std::string_view chunk) {
  if (done_) return false;
  while (!chunk.empty()) {
    std::size_t lf = std::string_view::npos;
    bool found = false;  // lf is the first LF of the chunk (or npos: none)
    if (line_.empty() && holdsAt(chunk, 0, "event:")) {
      // An event line whole in the chunk: ignored, as handleLine would.
      if (holdsAt(chunk, 0, "event: log\n")) {
        chunk.remove_prefix(11);
        continue;
      }
      lf = chunk.find('\n');
      found = true;
      if (lf < kMaxLine) {
        chunk.remove_prefix(lf + 1);
        continue;
      }
    } else if (line_.empty() && eventData_.empty() && holdsAt(chunk, 0, "data:")) {
      // A whole event, taken at once. When what is left of the chunk is no larger than the last
      // event, its line end is found first, so that a frame cut by the chunk's end is not
      // decoded twice (here in part, and then whole from the collected lines).
      if (lastEvent_ >= chunk.size()) {
        lf = chunk.find('\n');
        found = true;
      }
      Result<void> dispatched;
      if (lf != std::string_view::npos || !found) {
        if (const std::size_t used = wholeEvent(chunk, dispatched)) {
          if (!dispatched) return stop(std::move(dispatched));
          if (done_) return false;
          chunk.remove_prefix(used);
          continue;
        }
      }
    }
    if (!found) lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      if (line_.size() + chunk.size() > kMaxLine)
        return stop(Error::domain("cli.logs.streamInterrupted"));
      line_.append(chunk);
      return true;
    }
    std::string_view piece = chunk.substr(0, lf);
    chunk.remove_prefix(lf + 1);
    if (line_.size() + piece.size() + 1 > kMaxLine)
      return stop(Error::domain("cli.logs.streamInterrupted"));
    Result<void> handled;
    if (line_.empty()) {
      handled = handleLine(piece);
    } else {
      line_.append(piece);
      handled = handleLine(line_);
      line_.clear();
    }
    if (!handled) return stop(std::move(handled));
    if (done_) return false;
  }
  return true;
}

std::size_t LogStreamReader::wholeEvent(std::string_view chunk, Result<void>& dispatched) {
  // "data:", one optional space, the frame, its line end, and the empty line: what reading the
  // lines one by one would collect and dispatch, within the same limits.
  const std::size_t json = chunk.size() > 5 && chunk[5] == ' ' ? 6 : 5;
  if (const std::size_t used = knownEvent(chunk, json, dispatched)) return used;
  const std::size_t end = decodeCommonObject(chunk, json, common_);
  if (end == std::string_view::npos || end - json > kMaxEvent) return 0;
  const std::size_t dataEnd = lineEnd(chunk, end);
  if (dataEnd == 0 || end + dataEnd > kMaxLine) return 0;
  const std::size_t emptyEnd = lineEnd(chunk, end + dataEnd);
  if (emptyEnd == 0) return 0;
  lastEvent_ = end - json;
  dispatched = dispatchFrame(common_);
  // A log frame that came in the servers' order: the next ones of its execution are likely to
  // start with the same bytes. (A known head would have been read by knownEvent, unless its
  // text declined there, and then it has declined here too.)
  if (dispatched && !done_ && common_.textAt != std::string_view::npos && common_.Type == "log")
    remember(chunk.substr(json, common_.textAt - json), common_);
  return end + dataEnd + emptyEnd;
}

std::size_t LogStreamReader::knownEvent(std::string_view chunk, std::size_t json,
                                        Result<void>& dispatched) {
  const std::string_view data = chunk.substr(json);
  KnownHead* known = nullptr;
  std::size_t k = lastKnown_;
  for (std::size_t i = 0; i < knownCount_; ++i) {
    // From the entry after the last one found: executions often take turns.
    k = k + 1 >= knownCount_ ? 0 : k + 1;
    KnownHead& h = known_[k];
    std::uint64_t key;
    if (data.size() <= h.head.size()) continue;
    std::memcpy(&key, data.data() + h.keyAt, 8);
    if (key == h.key && std::memcmp(data.data(), h.head.data(), h.head.size()) == 0) {
      known = &h;
      break;
    }
  }
  if (!known) return 0;
  std::string* const pending = pendingOf(*known);
  const std::size_t held = pending ? pending->size() : 0;

  // The text, decoded into the head's line buffer behind its header and room for the
  // execution's unfinished text: the line it completes may then be printed from there. The
  // unfinished text is copied into that room only when the frame completes its line, so a long
  // line that comes in many frames is not copied again at each of them.
  std::string& line = known->line;
  const std::size_t textStart = known->lineStart + held;
  if (line.size() < textStart) line.resize(std::max(textStart, 2 * line.size()));
  std::string_view text;
  TextLines lines;
  const std::size_t close =
      commonString(chunk, json + known->head.size(), text, line, textStart, &lines);
  // The rest as wholeEvent reads it: the closing brace, the line ends and the limits.
  if (close >= chunk.size() || chunk[close] != '}') return 0;
  const std::size_t end = close + 1;
  if (end - json > kMaxEvent) return 0;
  const std::size_t dataEnd = lineEnd(chunk, end);
  if (dataEnd == 0 || end + dataEnd > kMaxLine) return 0;
  const std::size_t emptyEnd = lineEnd(chunk, end + dataEnd);
  if (emptyEnd == 0) return 0;
  lastEvent_ = end - json;
  lastKnown_ = k;
  // What dispatchFrame does for a log frame of this run, which it accepted with this head.
  if (resetIdle_) resetIdle_();
  text = std::string_view(line.data() + textStart, text.size());
  const std::size_t cut = held + lines.last + 1;  // with one LF, the bytes of the line
  const bool oneLine = lines.count == 1 && held + text.size() <= kMaxExecutionText &&
                       pendingBytes_ + static_cast<std::int64_t>(text.size()) <= kMaxPendingBytes &&
                       pendingText_.size() <= kMaxPendingExecutions;
  if (oneLine && held) std::memcpy(line.data() + known->lineStart, pending->data(), held);
  if (oneLine &&
      printsAsIs(std::string_view(line.data() + known->lineStart, cut), redact_.needles())) {
    // One line that prints as it is: emitText's work, without copying the line again.
    dispatched = emitLine(*known, pending, text, cut);
  } else {
    dispatched = emitText(
        false, {"log", runID_, known->executionID, known->nodeName, known->attempt, text, {}},
        known, &lines);
  }
  return end + dataEnd + emptyEnd;
}

std::string* LogStreamReader::pendingOf(KnownHead& known) {
  if (known.epoch != pendingEpoch_) {
    auto entry = pendingText_.find(known.executionID);
    known.pending = entry == pendingText_.end() ? nullptr : &entry->second;
    known.epoch = pendingEpoch_;
  }
  return known.pending;
}

Result<void> LogStreamReader::emitLine(KnownHead& known, std::string* pending,
                                       std::string_view text, std::size_t cut) {
  const std::size_t held = pending ? pending->size() : 0;
  pendingBytes_ += static_cast<std::int64_t>(text.size());
  if (auto written = out_.write(std::string_view(known.line.data(), known.lineStart + cut));
      !written) {
    if (pending) pending->append(text);  // as emitText leaves it
    return written;
  }
  pendingBytes_ -= static_cast<std::int64_t>(cut);
  const std::string_view rest = text.substr(cut - held);
  if (rest.empty()) {
    if (pending) {
      pendingText_.erase(pendingText_.find(known.executionID));
      ++pendingEpoch_;
    }
  } else if (pending) {
    // As emitText: a large buffer is not kept for a few bytes.
    if (pending->capacity() <= kKeptBuffer) {
      pending->assign(rest);
    } else {
      *pending = std::string(rest);
    }
  } else {
    auto added = pendingText_.emplace(known.executionID, std::string(rest)).first;
    ++pendingEpoch_;
    known.pending = &added->second, known.epoch = pendingEpoch_;
  }
  return {};
}

void LogStreamReader::remember(std::string_view head, const LogFrameView& frame) {
  KnownHead& h = known_[nextKnown_];
  nextKnown_ = nextKnown_ + 1 == kKnownHeads ? 0 : nextKnown_ + 1;
  knownCount_ = std::max(knownCount_, nextKnown_ == 0 ? kKnownHeads : nextKnown_);
  h.head.assign(head);
  // The executionId is a view of the head (it held no escape); its closing quote follows it.
  const std::size_t idEnd =
      static_cast<std::size_t>(frame.ExecutionID.data() - head.data()) + frame.ExecutionID.size();
  h.keyAt = idEnd - 7;
  std::memcpy(&h.key, head.data() + h.keyAt, 8);
  h.executionID.assign(frame.ExecutionID);
  h.nodeName.assign(frame.NodeName);
  h.attempt = frame.Attempt;
  h.pending = nullptr;
  h.epoch = 0;
  h.line = header(frame);
  h.line.push_back(' ');
  h.lineStart = h.line.size();
}

Result<void> LogStreamReader::finish() {
  if (done_) return result_;
  if (!line_.empty()) {
    Result<void> handled = handleLine(line_);
    line_.clear();
    if (!handled) {
      stop(std::move(handled));
      return result_;
    }
  }
  stop(Error::domain("cli.logs.streamInterrupted"));
  return result_;
}

Result<void> LogStreamReader::handleLine(std::string_view line) {
  for (int i = 0; i < 2 && !line.empty() && line.back() == '\r'; ++i) line.remove_suffix(1);
  if (line.empty()) {
    if (eventData_.empty()) return {};
    return dispatch();
  }
  if (line.starts_with("data:")) {
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (eventData_.size() + line.size() > kMaxEvent) return Error::domain("cli.logs.streamLimited");
    eventData_.append(line);
    return {};
  }
  if (line.starts_with(':') || line.starts_with("event:")) return {};
  return Error::domain("cli.response");
}

Result<void> LogStreamReader::dispatch() {
  lastEvent_ = eventData_.size();
  Result<void> dispatched;
  if (decodeCommonFrame(eventData_, common_)) {
    dispatched = dispatchFrame(common_);
  } else {
    // Not the common shape: the general decoding decides, from a fresh frame.
    clearFrame(frame_);
    if (!json::decode(eventData_, record_)) return Error::domain("cli.response");
    dispatched = dispatchFrame(viewOf(frame_));
  }
  eventData_.clear();  // after the frame, whose strings may be views of it
  return dispatched;
}

Result<void> LogStreamReader::dispatchFrame(const LogFrameView& frame) {
  if (!sameBytes(frame.RunID, runID_)) return Error::domain("cli.response");
  if (!helloSeen_ && frame.Type != "hello") return Error::domain("cli.response");
  if (resetIdle_) resetIdle_();

  if (frame.Type == "log") return emitText(false, frame);
  if (frame.Type == "hello") {
    if (helloSeen_) return Error::domain("cli.response");
    helloSeen_ = true;
    return {};
  }
  if (frame.Type == "heartbeat") return {};
  if (frame.Type == "nodeEnd") {
    if (!frame.Text.empty()) return Error::domain("cli.response");
    return emitText(true, frame);
  }
  if (frame.Type == "error") {
    if (frame.Code == "AccessDenied") return Error::domain("cli.logs.streamDenied");
    if (frame.Code == "CapacityExceeded") return Error::domain("cli.logs.streamLimited");
    return Error::domain("cli.logs.streamInterrupted");
  }
  if (frame.Type == "end") {
    if (pendingBytes_ != 0) return Error::domain("cli.logs.streamInterrupted");
    done_ = true;
    result_ = {};
    return {};
  }
  return Error::domain("cli.response");
}

const std::string& LogStreamReader::header(const LogFrameView& frame) {
  for (const Header& h : headers_) {
    if (h.attempt == frame.Attempt && sameBytes(h.nodeName, frame.NodeName)) return h.text;
  }
  Header& h = headers_[nextHeader_];
  nextHeader_ = (nextHeader_ + 1) % kHeaders;
  if (prefixOf_ == &h.text) prefixOf_ = nullptr;  // printed_ no longer starts with this header
  h.nodeName = frame.NodeName;
  h.attempt = frame.Attempt;
  h.text = logHeader(redact_, frame.NodeName, frame.Attempt);
  return h.text;
}

Result<void> LogStreamReader::emitText(bool final, const LogFrameView& frame, KnownHead* known,
                                       const TextLines* lines) {
  // The execution's unfinished text: as its known head found it, unless pendingText_ has
  // gained or lost an entry since.
  std::string* pending;
  if (known) {
    pending = pendingOf(*known);
  } else {
    auto entry = pendingText_.find(frame.ExecutionID);
    pending = entry == pendingText_.end() ? nullptr : &entry->second;
  }
  // An execution holding unfinished text passed the identifier check before.
  if ((!pending && !validID(frame.ExecutionID)) || frame.NodeName.empty() ||
      frame.NodeName.size() > kMaxNodeName || frame.Attempt < 1)
    return Error::domain("cli.response");

  std::size_t held = pending ? pending->size() : 0;
  std::size_t combinedSize = held + frame.Text.size();
  pendingBytes_ += static_cast<std::int64_t>(frame.Text.size());
  if (combinedSize > kMaxExecutionText || pendingBytes_ > kMaxPendingBytes ||
      pendingText_.size() > kMaxPendingExecutions)
    return Error::domain("cli.logs.streamLimited");

  std::string_view combined = frame.Text;
  if (pending) {
    pending->append(frame.Text);
    combined = *pending;
  }
  std::size_t cut = combinedSize;
  if (!final && lines) {
    // Unfinished text holds no LF: the last one, if any, is the text's.
    cut = lines->count ? held + lines->last + 1 : 0;
  } else if (!final) {
    // Unfinished text holds no LF: only the frame's own text is searched. A frame without text
    // leaves a null view, which memrchr must not see.
    const std::string_view added = combined.substr(held);
    const void* lastLF = added.empty() ? nullptr : memrchr(added.data(), '\n', added.size());
    cut = lastLF ? static_cast<std::size_t>(static_cast<const char*>(lastLF) - combined.data()) + 1
                 : 0;
  }

  if (cut > 0) {
    const std::string_view whole = combined.substr(0, cut);
    const std::string& head = header(frame);
    // printed_ keeps "header " at its start while the header stays the same.
    std::string& line = printed_;
    if (prefixOf_ != &head) {
      printed_.assign(head);
      printed_.push_back(' ');
      prefixOf_ = &head;
    }
    const std::size_t prefix = head.size() + 1;
    bool oneLine;
    if (lines) {
      oneLine = lines->count <= 1;
    } else {
      const void* firstLF = std::memchr(whole.data(), '\n', whole.size());
      oneLine = !firstLF || firstLF == &whole.back();
    }
    bool printed = false;
    if (oneLine) {
      // One line (the usual frame): when clean, escaped straight behind the header.
      line.resize(prefix);
      printed = appendCleanTerminalText(line, whole, redact_, /*multiline=*/true);
      if (printed) {
        if (line.back() != '\n') line.push_back('\n');
        if (auto written = out_.write(line); !written) return written;
      }
    }
    if (!printed) {
      text_.clear();
      appendSafeText(text_, whole, redact_, /*multiline=*/true);
      std::string_view rest = text_;
      while (!rest.empty()) {
        const void* lf = std::memchr(rest.data(), '\n', rest.size());
        const std::size_t len =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data()) + 1
               : rest.size();
        line.resize(prefix);
        line.append(rest.data(), len);
        if (line.back() != '\n') line.push_back('\n');
        rest.remove_prefix(len);
        if (auto written = out_.write(line); !written) return written;
      }
    }
  }

  pendingBytes_ -= static_cast<std::int64_t>(cut);
  if (final || cut == combinedSize) {
    if (pending) {
      pendingText_.erase(pendingText_.find(frame.ExecutionID));
      ++pendingEpoch_;
    }
  } else if (pending && cut > 0) {
    // A large buffer is not kept for a few bytes once its line is printed: it may have grown to
    // the 1 MiB limit, and thousands of executions each keeping one would be unbounded. While
    // the line is unfinished the buffer only grows (appending is geometric).
    if (pending->capacity() <= kKeptBuffer) {
      pending->erase(0, cut);
    } else {
      *pending = std::string(combined.substr(cut));
    }
  } else if (pending) {
    // No line completed: the text was appended above and stays.
  } else {
    auto added = pendingText_.emplace(frame.ExecutionID, std::string(combined.substr(cut))).first;
    ++pendingEpoch_;
    if (known) known->pending = &added->second, known->epoch = pendingEpoch_;
  }
  return {};
}

}  // namespace kovra
