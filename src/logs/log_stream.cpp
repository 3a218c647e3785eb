#include "logs/log_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/json.hpp"
#include "base/json_cursor.hpp"
#include "base/utf8.hpp"
#include "logs/log_printer.hpp"
#include "logs/terminal_text.hpp"
#include "platform/ids.hpp"

namespace kovra {

namespace {

// The first byte at or after `at` that a string of the common shape does not hold as it is (a
// quote, a backslash, a control or non-ASCII byte), or data.size().
inline std::size_t plainEnd(std::string_view data, std::size_t at) {
  return json::detail::findSpecial<true>(data, at);
}

// Reads the string whose contents start at `at` (after its opening quote) into `value`, a view
// of `data` when it holds no escape, else of `unescaped`; returns the position after its closing
// quote, or npos for anything but ASCII, one-letter escapes and \u escapes of characters outside
// the surrogates.
std::size_t commonString(std::string_view data, std::size_t at, std::string_view& value,
                         std::string& unescaped) {
  std::size_t special = plainEnd(data, at);
  if (special >= data.size()) return std::string_view::npos;
  if (data[special] == '"') {
    value = data.substr(at, special - at);
    return special + 1;
  }
  unescaped.clear();
  unescaped.append(data.data() + at, special - at);
  for (;;) {
    if (data[special] == '"') {
      value = unescaped;
      return special + 1;
    }
    if (data[special] != '\\' || special + 1 >= data.size()) return std::string_view::npos;
    if (const char meaning =
            json::detail::kEscapeMeaning[static_cast<unsigned char>(data[special + 1])]) {
      unescaped.push_back(meaning);
      at = special + 2;
    } else {
      // \uXXXX, as servers write "<", ">" and "&"; a surrogate is left to the general decoding.
      const long cp = json::detail::hex4(data, special);
      if (cp < 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::string_view::npos;
      utf8::append(unescaped, static_cast<char32_t>(cp));
      at = special + 6;
    }
    special = plainEnd(data, at);
    if (special >= data.size()) return std::string_view::npos;
    unescaped.append(data.data() + at, special - at);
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
  return {frame.Type, frame.RunID, frame.ExecutionID, frame.NodeName,
          frame.Attempt, frame.Text, frame.Code};
}

// The line end at data[at] that reading lines removes: LF, or CR LF. Returns its length, or 0
// when there is none (also for other CR sequences, which the line reading handles).
std::size_t lineEnd(std::string_view data, std::size_t at) {
  if (at < data.size() && data[at] == '\n') return 1;
  if (holdsAt(data, at, "\r\n")) return 2;
  return 0;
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
  at = commonString(data, at + 9, frame.Text, frame.unescaped[1]);
  if (at < data.size() && data[at] == '}') return at + 1;
  return npos;
}

}  // namespace

std::size_t decodeCommonObject(std::string_view data, std::size_t at, CommonFrame& frame) {
  constexpr std::size_t npos = std::string_view::npos;
  static_cast<LogFrameView&>(frame) = LogFrameView{};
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
  const std::size_t end = decodeCommonObject(chunk, json, common_);
  if (end == std::string_view::npos || end - json > kMaxEvent) return 0;
  const std::size_t dataEnd = lineEnd(chunk, end);
  if (dataEnd == 0 || end + dataEnd > kMaxLine) return 0;
  const std::size_t emptyEnd = lineEnd(chunk, end + dataEnd);
  if (emptyEnd == 0) return 0;
  lastEvent_ = end - json;
  dispatched = dispatchFrame(common_);
  return end + dataEnd + emptyEnd;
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

Result<void> LogStreamReader::emitText(bool final, const LogFrameView& frame) {
  // An execution holding unfinished text passed the identifier check before.
  auto entry = pendingText_.find(frame.ExecutionID);
  if ((entry == pendingText_.end() && !validID(frame.ExecutionID)) || frame.NodeName.empty() ||
      frame.NodeName.size() > kMaxNodeName || frame.Attempt < 1)
    return Error::domain("cli.response");

  std::size_t held = entry == pendingText_.end() ? 0 : entry->second.size();
  std::size_t combinedSize = held + frame.Text.size();
  pendingBytes_ += static_cast<std::int64_t>(frame.Text.size());
  if (combinedSize > kMaxExecutionText || pendingBytes_ > kMaxPendingBytes ||
      pendingText_.size() > kMaxPendingExecutions)
    return Error::domain("cli.logs.streamLimited");

  std::string_view combined = frame.Text;
  if (entry != pendingText_.end()) {
    entry->second.append(frame.Text);
    combined = entry->second;
  }
  std::size_t cut = combinedSize;
  if (!final) {
    const void* lastLF = memrchr(combined.data(), '\n', combined.size());
    cut = lastLF ? static_cast<std::size_t>(static_cast<const char*>(lastLF) - combined.data()) + 1
                 : 0;
  }

  if (cut > 0) {
    const std::string& head = header(frame);
    const std::string_view whole = combined.substr(0, cut);
    // printed_ keeps "header " at its start while the header stays the same.
    if (prefixOf_ != &head) {
      printed_.assign(head);
      printed_.push_back(' ');
      prefixOf_ = &head;
    }
    const std::size_t prefix = head.size() + 1;
    const void* firstLF = std::memchr(whole.data(), '\n', whole.size());
    bool printed = false;
    if (!firstLF || firstLF == &whole.back()) {
      // One line (the usual frame): when clean, escaped straight behind the header.
      printed_.resize(prefix);
      printed = appendCleanTerminalText(printed_, whole, redact_, /*multiline=*/true);
      if (printed) {
        if (printed_.back() != '\n') printed_.push_back('\n');
        if (auto written = out_.write(printed_); !written) return written;
      }
    }
    if (!printed) {
      text_.clear();
      if (!appendCleanTerminalText(text_, whole, redact_, /*multiline=*/true))
        appendTerminalText(text_, redact_(whole), /*multiline=*/true);
      std::string_view rest = text_;
      while (!rest.empty()) {
        const void* lf = std::memchr(rest.data(), '\n', rest.size());
        const std::size_t len =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data()) + 1
               : rest.size();
        printed_.resize(prefix);
        printed_.append(rest.data(), len);
        if (printed_.back() != '\n') printed_.push_back('\n');
        rest.remove_prefix(len);
        if (auto written = out_.write(printed_); !written) return written;
      }
    }
  }

  pendingBytes_ -= static_cast<std::int64_t>(cut);
  if (final || cut == combinedSize) {
    if (entry != pendingText_.end()) pendingText_.erase(entry);
  } else if (entry != pendingText_.end()) {
    // A large buffer is not kept for a few bytes: it may have grown to the 1 MiB limit, and
    // thousands of executions each keeping one would be unbounded.
    if (entry->second.capacity() <= kKeptBuffer) {
      entry->second.erase(0, cut);
    } else {
      entry->second = std::string(combined.substr(cut));
    }
  } else {
    pendingText_.emplace(frame.ExecutionID, std::string(combined.substr(cut)));
  }
  return {};
}

}  // namespace kovra
