#pragma once

#include <string>
#include <string_view>

#include "base/large_string.hpp"
#include "text/redactor.hpp"

namespace kovra {

// Makes platform text safe to print on a terminal. Every control character (U+0000..U+001F,
// U+007F, U+0080..U+009F) becomes the six characters "\u00XX" (lower-case hex); each byte that
// is not part of valid UTF-8 becomes U+FFFD; everything else passes unchanged.
//  - label mode (multiline false): the result is one line; LF and TAB are escaped too.
//  - text mode (multiline true): each CR LF pair first folds to LF; LF and TAB pass unchanged.
// The result is valid UTF-8 and a fixed point: applying it again in the same mode changes
// nothing. Never fails; linear in the input.
std::string terminalText(std::string_view text, bool multiline);

// The same, appended to `out` (one growing buffer, no temporary).
void appendTerminalText(std::string& out, std::string_view text, bool multiline);
void appendTerminalText(LargeString& out, std::string_view text, bool multiline);

// When redact.clean(text), appends terminalText(text, multiline) to `out` and returns true;
// otherwise returns false and leaves `out` as it was, for the caller to mask the text first and
// escape it then. One scan decides both, so clean text, nearly all log text, is read once.
bool appendCleanTerminalText(std::string& out, std::string_view text, const Redactor& redact,
                             bool multiline);
bool appendCleanTerminalText(LargeString& out, std::string_view text, const Redactor& redact,
                             bool multiline);

// Printed text that may carry platform, file or user data: masked by `redact`, then made
// terminal-safe (terminalText in the given mode). Every printing site goes through these. Clean
// text, nearly all of it, is read once (appendCleanTerminalText); only other text is masked
// into a copy first.
inline void appendSafeText(std::string& out, std::string_view text, const Redactor& redact,
                           bool multiline) {
  if (!appendCleanTerminalText(out, text, redact, multiline))
    appendTerminalText(out, redact(text), multiline);
}
inline void appendSafeText(LargeString& out, std::string_view text, const Redactor& redact,
                           bool multiline) {
  if (!appendCleanTerminalText(out, text, redact, multiline))
    appendTerminalText(out, redact(text), multiline);
}
inline std::string safeText(std::string_view text, const Redactor& redact, bool multiline) {
  std::string out;
  appendSafeText(out, text, redact, multiline);
  return out;
}

namespace detail {

// The clean-text scan reads 32-byte blocks where the processor has AVX2 (found once at start) and
// 16-byte blocks otherwise; both give the same bytes and verdicts. For tests: whether the wider
// blocks can be used here, and a switch to use them (when they can) or not; returns the former
// setting. Not for use while other threads scan.
bool wideScanAvailable();
bool useWideScan(bool wide);

}  // namespace detail

}  // namespace kovra
