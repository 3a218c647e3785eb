#include "logs/log_printer.hpp"

#include <charconv>
#include <cstring>

#include "logs/terminal_text.hpp"

namespace kovra {

namespace {

template <class String>
void appendHeader(String& out, std::string& scratch, const Redactor& redact, std::string_view node,
                  std::int64_t attempt, std::string_view nodeKey) {
  constexpr std::string_view kAttempt = " / attempt=", kNodeKey = " / nodeKey=";
  const bool withKey = !nodeKey.empty() && nodeKey != node;
  // A log query prints a header for every execution: a short one is put together on the stack.
  char text[128];
  if (node.size() + nodeKey.size() <= sizeof text - kAttempt.size() - kNodeKey.size() - 24) {
    char* p = text;
    *p++ = '[';
    std::memcpy(p, node.data(), node.size());
    p += node.size();
    std::memcpy(p, kAttempt.data(), kAttempt.size());
    p += kAttempt.size();
    p = std::to_chars(p, text + sizeof text, attempt).ptr;
    if (withKey) {
      std::memcpy(p, kNodeKey.data(), kNodeKey.size());
      p += kNodeKey.size();
      std::memcpy(p, nodeKey.data(), nodeKey.size());
      p += nodeKey.size();
    }
    *p++ = ']';
    const std::string_view header(text, static_cast<std::size_t>(p - text));
    if (!appendCleanTerminalText(out, header, redact, /*multiline=*/false))
      appendTerminalText(out, redact(header), /*multiline=*/false);
    return;
  }
  scratch.assign("[");
  scratch.append(node);
  scratch.append(" / attempt=");
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, attempt).ptr;
  scratch.append(digits, end);
  if (!nodeKey.empty() && nodeKey != node) {
    scratch.append(" / nodeKey=");
    scratch.append(nodeKey);
  }
  scratch.push_back(']');
  if (!appendCleanTerminalText(out, scratch, redact, /*multiline=*/false))
    appendTerminalText(out, redact(scratch), /*multiline=*/false);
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

std::string logHeader(const Redactor& redact, std::string_view node, std::int64_t attempt,
                      std::string_view nodeKey) {
  std::string out, scratch;
  appendHeader(out, scratch, redact, node, attempt, nodeKey);
  return out;
}

}  // namespace kovra
