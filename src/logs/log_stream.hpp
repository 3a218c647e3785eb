#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/writer.hpp"
#include "logs/log_stream_frame.hpp"
#include "logs/log_stream_pending.hpp"
#include "text/redactor.hpp"

namespace kovra {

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
//
// This class reads the lines and events and dispatches the frames; the frames' JSON is decoded
// by the decoders of log_stream_frame.hpp, and their text is turned into lines, within its
// limits, by PendingText (log_stream_pending.hpp).
class LogStreamReader {
 public:
  static constexpr std::size_t kMaxLine = 131072;
  static constexpr std::size_t kMaxEvent = 131072;
  static constexpr std::size_t kMaxExecutionText = PendingText::kMaxExecutionText;
  static constexpr std::int64_t kMaxPendingBytes = PendingText::kMaxPendingBytes;
  static constexpr std::size_t kMaxPendingExecutions = PendingText::kMaxPendingExecutions;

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
  std::int64_t pendingBytes() const { return pending_.bytes(); }
  std::size_t pendingExecutions() const { return pending_.executions(); }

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
  // Keeps `head`, the JSON of the accepted log frame `frame` before its text, as a known head.
  void remember(std::string_view head, const LogFrameView& frame);

  std::string runID_;
  std::function<void()> resetIdle_;

  CommonFrame common_;   // the frame being dispatched, when of the common shape
  LogFrame frame_;       // the frame being dispatched otherwise, its strings' memory reused
  json::Record record_;  // fills frame_

  std::string line_;  // the unfinished line of the body
  std::string eventData_;
  std::size_t lastEvent_ = 0;  // the size of the last event's data
  bool helloSeen_ = false;
  PendingText pending_;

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
    // The frame these make, its text set for each frame read (views of the members above).
    LogFrameView frame;
    PendingText::Slot pending;  // the execution's unfinished text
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

  bool done_ = false;
  Result<void> result_;
};

}  // namespace kovra
