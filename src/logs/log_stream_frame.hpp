#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_cursor.hpp"

namespace kovra {

// The frames of the live log stream and their decoders. decodeCommonObject reads the members
// in the order servers write them and, failing that, the common shape member by member; the
// general JSON decoding into a record (frameRecord) decides whatever it declines. The reader
// also decodes a frame whose head it has seen before from its text on (commonString). The fast
// decodings accept only what the general one decodes to the same frame; the log_stream fuzz
// target checks it.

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

// Reads the string whose contents start at data[at] (after its opening quote) into `value`, a
// view of `data` when it holds no escape, else of the decoded bytes in `unescaped`; returns the
// position after its closing quote, or npos for anything but ASCII, one-letter escapes and \u
// escapes of characters outside the surrogates. `unescaped` is a buffer: its size is the room
// it offers, not the length of the decoded text, and it only grows. One pass: the bytes are
// copied as they are tested, also those of a string without escapes (mostly short), so that on
// success the decoded bytes are always in `unescaped` from `offset` on (the bytes before stay).
// `lines`, when given, counts the LFs of the decoded text.
std::size_t commonString(std::string_view data, std::size_t at, std::string_view& value,
                         std::string& unescaped, std::size_t offset = 0,
                         TextLines* lines = nullptr);

// The first byte at or after `at` that a string of the common shape does not hold as it is (a
// quote, a backslash, a control or non-ASCII byte), or data.size().
inline std::size_t plainEnd(std::string_view data, std::size_t at) {
  return json::detail::findSpecial<true>(data, at);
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

}  // namespace kovra
