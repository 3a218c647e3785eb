#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"
#include "base/writer.hpp"
#include "logs/log_stream_frame.hpp"
#include "text/redactor.hpp"

namespace kovra {

// The live stream's text turned into lines (emitText): each execution's unfinished text, the
// text after its last LF, waits here within its limits for the frame that completes its line;
// complete lines are masked by `redact`, escaped by terminalText and written to `out` one write
// of "[node / attempt=N] line" each. Every frame's text is counted and checked against the
// limits by add(), and stored or released after its cut by settle(), whichever way it prints.
class PendingText {
 public:
  static constexpr std::size_t kMaxNodeName = 4096;
  static constexpr std::size_t kMaxExecutionText = 1048576;
  static constexpr std::int64_t kMaxPendingBytes = 16777216;
  static constexpr std::size_t kMaxPendingExecutions = 4096;
  // An execution's unfinished text keeps its buffer up to this size.
  static constexpr std::size_t kKeptBuffer = 4096;

  // An execution's unfinished text (null: none), as found while the map's entries were those
  // of `epoch`: found again only once an entry has been added or removed.
  struct Slot {
    std::string* text = nullptr;
    std::uint64_t epoch = 0;
  };

  PendingText(Writer& out, const Redactor& redact) : out_(out), redact_(redact) {}

  // The execution's unfinished text, or null.
  std::string* find(std::string_view executionID);
  std::string* find(std::string_view executionID, Slot& slot) {
    if (slot.epoch != epoch_) slot = {find(executionID), epoch_};
    return slot.text;
  }

  // Prints the complete lines of a log frame (`final` false) or of a nodeEnd frame (`final`:
  // also the unfinished last line) after checking the frame's execution, node and attempt.
  // `slot`, when given, holds the execution's unfinished text; `lines`, when given, where the
  // frame's text holds LFs.
  Result<void> emitText(bool final, const LogFrameView& frame, Slot* slot = nullptr,
                        const TextLines* lines = nullptr);

  // What emitText does for a log frame of an execution already accepted (`slot` found its
  // unfinished text, `pending`), whose text was decoded into `line` behind the header and a
  // space (lineStart bytes) and room for the unfinished text: frame.Text is a view of `line`.
  // When the text holds one LF and the line it completes prints as it is, the line is written
  // from `line` without another copy.
  Result<void> emitLine(std::string& line, std::size_t lineStart, const LogFrameView& frame,
                        Slot& slot, std::string* pending, const TextLines& lines);

  // The header of a printed line for the frame's node and attempt, masked and escaped. The
  // last few are kept: a stream's frames come from a few executions at a time.
  const std::string& header(const LogFrameView& frame);

  // Bytes of unfinished text held across frames, and the executions holding them.
  std::int64_t bytes() const { return bytes_; }
  std::size_t executions() const { return texts_.size(); }

 private:
  // Counts `added` bytes of new text for an execution holding `held`; cli.logs.streamLimited
  // when its text, all unfinished text, or the executions holding some (counted before the new
  // text is stored) go over their limits. The count stays either way.
  Result<void> add(std::size_t held, std::size_t added) {
    bytes_ += static_cast<std::int64_t>(added);
    if (held + added > kMaxExecutionText || bytes_ > kMaxPendingBytes ||
        texts_.size() > kMaxPendingExecutions)
      return limited();
    return {};
  }
  static Result<void> limited();
  // emitText once the frame's text is counted; `pending` the execution's unfinished text.
  Result<void> emitAdded(bool final, const LogFrameView& frame, std::string* pending,
                         std::size_t held, Slot* slot, const TextLines* lines);
  // After the first `cut` bytes of the execution's text printed: uncounts them, and keeps
  // `rest`, what follows them, as its unfinished text (`pending` its entry, holding the frame's
  // text already when `cut` is 0), or removes the entry when `final` or nothing is left.
  // (Inline, but for adding or removing an entry: a frame mostly completes its execution's line
  // and leaves a short rest in the entry that it found.)
  void settle(std::string_view executionID, std::string* pending, std::size_t cut,
              std::string_view rest, bool final, Slot* slot) {
    bytes_ -= static_cast<std::int64_t>(cut);
    if (final || rest.empty()) {
      if (pending) drop(executionID);
    } else if (!pending) {
      keep(executionID, rest, slot);
    } else if (cut > 0) {
      // A large buffer is not kept for a few bytes once its line is printed: it may have grown
      // to the 1 MiB limit, and thousands of executions each keeping one would be unbounded.
      // While the line is unfinished the buffer only grows (appending is geometric). `rest` may
      // be the entry's own tail.
      if (pending->capacity() <= kKeptBuffer) {
        pending->assign(rest);
      } else {
        *pending = std::string(rest);
      }
    }
    // Otherwise no line completed: the frame's text was appended to the entry and stays.
  }
  // Removes the execution's entry.
  void drop(std::string_view executionID);
  // Adds an entry holding `rest` for the execution, and finds it for `slot`, when given.
  void keep(std::string_view executionID, std::string_view rest, Slot* slot);

  Writer& out_;
  const Redactor& redact_;

  // Looks strings up by view, without a copy; eight bytes at a time (identifiers are short).
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
  };
  struct ViewEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return sameBytes(a, b); }
  };
  // execution -> text after last LF
  std::unordered_map<std::string, std::string, ViewHash, ViewEqual> texts_;
  std::int64_t bytes_ = 0;
  std::uint64_t epoch_ = 1;  // changes whenever texts_ gains or loses an entry

  struct Header {
    std::string nodeName;
    std::int64_t attempt = 0;
    std::string text;
  };
  static constexpr std::size_t kHeaders = 8;
  Header headers_[kHeaders];
  std::size_t nextHeader_ = 0;  // the entry replaced next
  std::string text_;            // masked, escaped text of one cut, reused
  std::string printed_;         // one printed line, reused
  // The header that printed_ starts with (followed by a space), or null; cleared when its
  // entry of headers_ is replaced.
  const std::string* prefixOf_ = nullptr;
};

}  // namespace kovra
