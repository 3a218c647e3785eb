/*
 * Builds an execution header "[node / attempt=N]", adding " / nodeKey=K" when a key is given. It
 * assembles the header unmasked in a buffer, then masks and escapes it as one line through
 * appendSafeText. All three public functions share one template, which is written for both
 * std::string and LargeString output.
 */
#include "logs/log_printer.hpp"

#include <charconv>
#include <cstring>

#include "text/terminal_text.hpp"

namespace kovra {

namespace {

template <class String>
void appendHeader(String& out, std::string& scratch, const Redactor& redact, std::string_view node,
                  std::int64_t attempt, std::string_view nodeKey) {
  constexpr std::string_view kAttempt = " / attempt=", kNodeKey = " / nodeKey=";
  // The longest value, -9223372036854775808, is 20 characters with its sign.
  constexpr std::size_t kDigits = 20;  // the longest std::int64_t, sign included
  // A key equal to the node name is left out, as it would only repeat it.
  const bool withKey = !nodeKey.empty() && nodeKey != node;
  // Room counts the two brackets too. For node "train" with no key it is 2+5+11+20 = 38 bytes,
  // which fits on the stack.
  const std::size_t room = 2 + node.size() + kAttempt.size() + kDigits +
                           (withKey ? kNodeKey.size() + nodeKey.size() : 0);
  // A log query prints a header for every execution: a short one is put together on the stack,
  // a long one in `scratch`.
  char stack[128];
  // `scratch` is resized only when the header is longer than 128 bytes, and the caller keeps its
  // memory for later calls.
  char* const begin = room <= sizeof stack ? stack : (scratch.resize(room), scratch.data());
  char* p = begin;
  auto put = [&p](std::string_view piece) {
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  *p++ = '[';
  put(node);
  put(kAttempt);
  // The 20 digits reserved in room always hold the number, so to_chars cannot run out of space
  // here.
  p = std::to_chars(p, begin + room, attempt).ptr;
  if (withKey) {
    put(kNodeKey);
    put(nodeKey);
  }
  *p++ = ']';
  const std::string_view header(begin, static_cast<std::size_t>(p - begin));
  appendSafeText(out, header, redact, /*multiline=*/false);
}

}  // namespace

void appendLogHeader(std::string& out, std::string& scratch, const Redactor& redact,
                     std::string_view node, std::int64_t attempt, std::string_view nodeKey) {
  appendHeader(out, scratch, redact, node, attempt, nodeKey);
}

void appendLogHeader(LargeString& out, std::string& scratch, const Redactor& redact,
                     std::string_view node, std::int64_t attempt, std::string_view nodeKey) {
  appendHeader(out, scratch, redact, node, attempt, nodeKey);
}

// Each call uses a new scratch, so no memory is reused between calls.
std::string logHeader(const Redactor& redact, std::string_view node, std::int64_t attempt,
                      std::string_view nodeKey) {
  std::string out, scratch;
  appendHeader(out, scratch, redact, node, attempt, nodeKey);
  return out;
}

}  // namespace kovra
