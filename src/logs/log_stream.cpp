#include "logs/log_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kovra {

namespace {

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

}  // namespace

LogStreamReader::LogStreamReader(Writer& out, const Redactor& redact, std::string runID,
                                 std::function<void()> resetIdle)
    : runID_(std::move(runID)), resetIdle_(std::move(resetIdle)), pending_(out, redact) {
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
  std::string* const pending = pending_.find(known->executionID, known->pending);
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
  known->frame.Text = text;
  dispatched =
      pending_.emitLine(line, known->lineStart, known->frame, known->pending, pending, lines);
  return end + dataEnd + emptyEnd;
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
  h.frame = {"log", runID_, h.executionID, h.nodeName, frame.Attempt, {}, {}};
  h.pending = {};
  h.line = pending_.header(frame);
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

  if (frame.Type == "log") return pending_.emitText(false, frame);
  if (frame.Type == "hello") {
    if (helloSeen_) return Error::domain("cli.response");
    helloSeen_ = true;
    return {};
  }
  if (frame.Type == "heartbeat") return {};
  if (frame.Type == "nodeEnd") {
    if (!frame.Text.empty()) return Error::domain("cli.response");
    return pending_.emitText(true, frame);
  }
  if (frame.Type == "error") {
    // The frame's code is kept for the line of cause (an HTTP status of 0: not an answer's).
    Error e = Error::domain(frame.Code == "AccessDenied"       ? "cli.logs.streamDenied"
                            : frame.Code == "CapacityExceeded" ? "cli.logs.streamLimited"
                                                               : "cli.logs.streamInterrupted");
    e.withStreamRefusal(0, std::string(frame.Code), "");
    return e;
  }
  if (frame.Type == "end") {
    if (pending_.bytes() != 0) return Error::domain("cli.logs.streamInterrupted");
    done_ = true;
    result_ = {};
    return {};
  }
  return Error::domain("cli.response");
}

}  // namespace kovra
