#include "logs/log_stream.hpp"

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

// Appends the string whose contents start at `at` (after its opening quote) to `out` and
// returns the position after its closing quote, or npos for anything but ASCII, one-letter
// escapes and \u escapes of characters outside the surrogates.
std::size_t commonString(std::string_view data, std::size_t at, std::string& out) {
  for (;;) {
    const std::size_t special = json::detail::findSpecial<true>(data, at);
    if (special >= data.size()) return std::string_view::npos;
    out.append(data.data() + at, special - at);
    if (data[special] == '"') return special + 1;
    if (data[special] != '\\' || special + 1 >= data.size()) return std::string_view::npos;
    if (const char meaning =
            json::detail::kEscapeMeaning[static_cast<unsigned char>(data[special + 1])]) {
      out.push_back(meaning);
      at = special + 2;
      continue;
    }
    // \uXXXX, as servers write "<", ">" and "&"; a surrogate is left to the general decoding.
    const long cp = json::detail::hex4(data, special);
    if (cp < 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::string_view::npos;
    utf8::append(out, static_cast<char32_t>(cp));
    at = special + 6;
  }
}

// Empties every member, keeping the strings' memory.
void clearFrame(LogFrame& frame) {
  for (std::string* member :
       {&frame.Type, &frame.RunID, &frame.ExecutionID, &frame.NodeName, &frame.Text, &frame.Code})
    member->clear();
  frame.Attempt = 0;
}

}  // namespace

bool decodeCommonFrame(std::string_view data, LogFrame& frame) {
  struct Member {
    std::string_view name;
    std::string LogFrame::*text;  // null for attempt
  };
  static constexpr Member kMembers[] = {
      {"type", &LogFrame::Type},
      {"runId", &LogFrame::RunID},
      {"executionId", &LogFrame::ExecutionID},
      {"nodeName", &LogFrame::NodeName},
      {"attempt", nullptr},
      {"text", &LogFrame::Text},
      {"code", &LogFrame::Code},
  };
  if (data.size() < 2 || data.front() != '{' || data[1] == '}') return false;
  unsigned seen = 0;
  std::size_t at = 1;
  for (;;) {
    // "name":
    if (at >= data.size() || data[at] != '"') return false;
    const std::size_t nameEnd = data.find('"', at + 1);
    if (nameEnd == std::string_view::npos || nameEnd + 1 >= data.size() || data[nameEnd + 1] != ':')
      return false;
    const std::string_view name = data.substr(at + 1, nameEnd - at - 1);
    std::size_t which = 0;
    while (which < std::size(kMembers) && kMembers[which].name != name) ++which;
    if (which == std::size(kMembers) || (seen & (1u << which))) return false;
    seen |= 1u << which;
    at = nameEnd + 2;
    if (at >= data.size()) return false;
    if (const auto text = kMembers[which].text) {
      if (data[at] != '"') return false;
      at = commonString(data, at + 1, frame.*text);
      if (at == std::string_view::npos) return false;
    } else {
      // A plain integer: no sign, no leading zero, no fraction or exponent, at most 18 digits.
      const std::size_t start = at;
      std::int64_t value = 0;
      while (at < data.size() && data[at] >= '0' && data[at] <= '9') {
        if (at - start == 18) return false;
        value = value * 10 + (data[at++] - '0');
      }
      const std::size_t digits = at - start;
      if (digits == 0 || (digits > 1 && data[start] == '0')) return false;
      frame.Attempt = value;
    }
    if (at >= data.size()) return false;
    if (data[at] == '}') return at + 1 == data.size();
    if (data[at] != ',') return false;
    ++at;
  }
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

LogStreamReader::LogStreamReader(Writer& out, const Redactor& redact, std::string runID,
                                 std::function<void()> resetIdle)
    : out_(out), redact_(redact), runID_(std::move(runID)), resetIdle_(std::move(resetIdle)) {
  line_.reserve(4096);
  record_ = frameRecord(frame_);
}

bool LogStreamReader::stop(Result<void> result) {
  done_ = true;
  result_ = std::move(result);
  return false;
}

bool LogStreamReader::feed(std::string_view chunk) {
  if (done_) return false;
  while (!chunk.empty()) {
    std::size_t lf = chunk.find('\n');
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
  // A fresh frame: members that are absent or null keep the zero value.
  LogFrame& frame = frame_;
  clearFrame(frame);
  if (!decodeCommonFrame(eventData_, frame)) {
    // Not the common shape: the general decoding decides, from a fresh frame again.
    clearFrame(frame);
    if (!json::decode(eventData_, record_)) return Error::domain("cli.response");
  }
  if (frame.RunID != runID_) return Error::domain("cli.response");
  eventData_.clear();
  if (!helloSeen_ && frame.Type != "hello") return Error::domain("cli.response");
  if (resetIdle_) resetIdle_();

  if (frame.Type == "hello") {
    if (helloSeen_) return Error::domain("cli.response");
    helloSeen_ = true;
    return {};
  }
  if (frame.Type == "heartbeat") return {};
  if (frame.Type == "log") return emitText(false, frame);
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

const std::string& LogStreamReader::header(const LogFrame& frame) {
  for (const Header& h : headers_) {
    if (h.attempt == frame.Attempt && h.nodeName == frame.NodeName) return h.text;
  }
  Header& h = headers_[nextHeader_];
  nextHeader_ = (nextHeader_ + 1) % kHeaders;
  if (prefixOf_ == &h.text) prefixOf_ = nullptr;  // printed_ no longer starts with this header
  h.nodeName = frame.NodeName;
  h.attempt = frame.Attempt;
  h.text = logHeader(redact_, frame.NodeName, frame.Attempt);
  return h.text;
}

Result<void> LogStreamReader::emitText(bool final, const LogFrame& frame) {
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
