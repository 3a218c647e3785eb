#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/writer.hpp"
#include "text/redactor.hpp"

namespace kovra {

// One frame of the live log stream.
struct LogFrame {
  std::string Type;  // hello, heartbeat, log, nodeEnd, error, end
  std::string RunID;
  std::string ExecutionID;
  std::string NodeName;
  std::int64_t Attempt = 0;
  std::string Text;
  std::string Code;
};

// A frame's members as the reader uses them: each string a view, of the event's JSON where it
// holds no escape, of a decoded copy otherwise, or of a LogFrame's member.
struct LogFrameView {
  std::string_view Type;
  std::string_view RunID;
  std::string_view ExecutionID;
  std::string_view NodeName;
  std::int64_t Attempt = 0;
  std::string_view Text;
  std::string_view Code;
};

// What decodeCommonFrame fills: views of the JSON text it was given (which must outlive them)
// for strings without escapes, of `unescaped` (one buffer per string member, memory kept) for
// others.
struct CommonFrame : LogFrameView {
  std::string unescaped[6];
  // The runId expected, compared first when set; only ASCII from the space on, without the
  // quote and the backslash.
  std::string likelyRunID;
  // Where the text's characters start in the JSON text, when the members came in the order
  // servers write them and none before the text held an escape; npos otherwise.
  std::size_t textAt = std::string_view::npos;
};

// The LFs of a decoded text: how many, and where the last one is.
struct TextLines {
  std::size_t count = 0;
  std::size_t last = 0;
};

// Decodes a frame's JSON when it has the common shape: one object without white space whose
// members are distinct, named exactly as LogFrame's, and hold strings (ASCII, with one-letter
// escapes and \u escapes outside the surrogates) or, for attempt, a plain non-negative integer.
// The object starts at data[at]; returns the position after its closing brace, or npos for
// anything else, leaving `frame` partly filled: the general JSON decoding then decides. When it
// accepts an object, the general decoding of that object gives the same frame.
std::size_t decodeCommonObject(std::string_view data, std::size_t at, CommonFrame& frame);
// The same, when `data` is exactly one such object.
bool decodeCommonFrame(std::string_view data, CommonFrame& frame);

// The general decoding of a frame's JSON: a record whose members fill `frame`.
json::Record frameRecord(LogFrame& frame);

// The reader of the live log stream (readLogStream), as a push parser: the transport hands it
// the body in chunks of any size with feed(), and calls finish() when the body has ended. The
// printed output does not depend on where the chunks split.
//
// Lines end at LF; one CR before the LF is dropped, then one more trailing CR. A line longer
// than kMaxLine bytes with its line end is an interruption. Per line:
//  1. empty: dispatches the event collected so far (nothing happens when there is none);
//  2. "data:" + rest: appends rest, minus one leading space, to the event without separator;
//     an event over kMaxEvent bytes is cli.logs.streamLimited;
//  3. ":" (comment) or "event:" prefix: ignored;
//  4. anything else: cli.response.
// Dispatching decodes the event as one LogFrame. Its runId must be the requested run, the first
// frame must be hello and only the first; each accepted frame calls resetIdle. log and nodeEnd
// frames print their execution's complete lines (nodeEnd also its unfinished last line), masked
// by `redact` and escaped by terminalText, one write of "[node / attempt=N] line" per line on
// `out`; text after an execution's last LF waits for the next frame of that execution.
// error maps its code to cli.logs.streamDenied / streamLimited / streamInterrupted; end
// finishes successfully when no unfinished text remains. Failures are domain errors with these
// catalogue keys (cli.response for a broken frame), except a write error of `out`.
class LogStreamReader {
 public:
  static constexpr std::size_t kMaxLine = 131072;
  static constexpr std::size_t kMaxEvent = 131072;
  static constexpr std::size_t kMaxNodeName = 4096;
  static constexpr std::size_t kMaxExecutionText = 1048576;
  static constexpr std::int64_t kMaxPendingBytes = 16777216;
  static constexpr std::size_t kMaxPendingExecutions = 4096;
  // An execution's unfinished text keeps its buffer up to this size.
  static constexpr std::size_t kKeptBuffer = 4096;

  LogStreamReader(Writer& out, const Redactor& redact, std::string runID,
                  std::function<void()> resetIdle);

  // Reads the next bytes of the body. Returns true while more is wanted, false once the stream
  // is over: an end frame, or a failure (see result()). Further calls change nothing.
  bool feed(std::string_view chunk);
  // The body has ended. A last line without LF is still handled; then the stream, unless it
  // was already over, ends with cli.logs.streamInterrupted. Returns result().
  Result<void> finish();

  bool done() const { return done_; }
  // How the stream ended; success only after an end frame. Meaningful once done().
  const Result<void>& result() const { return result_; }

  // Bytes of unfinished text held across frames, and the executions holding them.
  std::int64_t pendingBytes() const { return pendingBytes_; }
  std::size_t pendingExecutions() const { return pendingText_.size(); }

 private:
  bool stop(Result<void> result);
  // A whole event at the start of `chunk` (which starts with "data:"): that line, of a
  // common-shape frame, and the empty line that ends the event, dispatched without copying;
  // returns the bytes it took, or 0 when the chunk holds anything else (the lines are then read
  // one by one).
  std::size_t wholeEvent(std::string_view chunk, Result<void>& dispatched);
  // The same for a log frame whose JSON (from chunk[json] on) starts with a known head.
  std::size_t knownEvent(std::string_view chunk, std::size_t json, Result<void>& dispatched);
  Result<void> handleLine(std::string_view line);
  Result<void> dispatch();
  Result<void> dispatchFrame(const LogFrameView& frame);
  struct KnownHead;
  // Prints the frame's complete lines; `known`, when given, is the frame's known head, and
  // `lines`, when given, where its text holds LFs.
  Result<void> emitText(bool final, const LogFrameView& frame, KnownHead* known = nullptr,
                        const TextLines* lines = nullptr);
  // Keeps `head`, the JSON of the accepted log frame `frame` before its text, as a known head.
  void remember(std::string_view head, const LogFrameView& frame);
  // The unfinished text of a known head's execution, or null.
  std::string* pendingOf(KnownHead& known);
  // What emitText does for a log frame of `known` whose text (after `pending`, the unfinished
  // text) holds one LF, when the line that it completes, the first `cut` bytes of both, prints
  // as it is and stands in known.line behind the header.
  Result<void> emitLine(KnownHead& known, std::string* pending, std::string_view text,
                        std::size_t cut);

  // The header of a printed line for the frame's node and attempt, masked and escaped. The
  // last few are kept: a stream's frames come from a few executions at a time.
  const std::string& header(const LogFrameView& frame);

  Writer& out_;
  const Redactor& redact_;
  std::string runID_;
  std::function<void()> resetIdle_;

  CommonFrame common_;   // the frame being dispatched, when of the common shape
  LogFrame frame_;       // the frame being dispatched otherwise, its strings' memory reused
  json::Record record_;  // fills frame_
  struct Header {
    std::string nodeName;
    std::int64_t attempt = 0;
    std::string text;
  };
  static constexpr std::size_t kHeaders = 8;
  Header headers_[kHeaders];
  std::size_t nextHeader_ = 0;  // the entry replaced next
  std::string text_;            // masked, escaped text of one cut, reused

  std::string line_;  // the unfinished line of the body
  std::string eventData_;
  std::size_t lastEvent_ = 0;  // the size of the last event's data
  bool helloSeen_ = false;
  // Looks strings up by view, without a copy; eight bytes at a time (identifiers are short).
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
  };
  struct ViewEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  // execution -> text after last LF
  std::unordered_map<std::string, std::string, ViewHash, ViewEqual> pendingText_;
  std::int64_t pendingBytes_ = 0;
  std::uint64_t pendingEpoch_ = 1;  // changes whenever pendingText_ gains or loses an entry

  // A log frame's JSON from its opening brace to the first character of its text, as a stream
  // repeats it for each frame of an execution, and what it decodes to. A frame that starts with
  // the same bytes is that execution's: only its text, closing brace and line ends are left to
  // read. The last few are kept.
  struct KnownHead {
    std::string head;
    std::size_t keyAt = 0;  // where the 8 bytes of head that end its executionId start
    std::uint64_t key = 0;  // those bytes, compared first
    std::string executionID;
    std::string nodeName;
    std::int64_t attempt = 0;
    // The execution's unfinished text (null: none), as found while pendingEpoch_ was `epoch`.
    std::string* pending = nullptr;
    std::uint64_t epoch = 0;
    // The frames' header and a space (lineStart bytes), then room: the line a frame completes
    // is built behind them. Its size is the room it offers, not the length of a line.
    std::string line;
    std::size_t lineStart = 0;
  };
  static constexpr std::size_t kKnownHeads = 16;
  KnownHead known_[kKnownHeads];
  std::size_t knownCount_ = 0;  // the entries of known_ in use
  std::size_t nextKnown_ = 0;   // the entry replaced next
  std::size_t lastKnown_ = 0;   // the entry of the last frame read by its known head
  std::string printed_;         // one printed line, reused
  // The header that printed_ starts with (followed by a space), or null; cleared when its
  // entry of headers_ is replaced.
  const std::string* prefixOf_ = nullptr;

  bool done_ = false;
  Result<void> result_;
};

}  // namespace kovra
