#include "logs/log_printer.hpp"

#include <charconv>

#include "logs/terminal_text.hpp"

namespace kovra {

namespace {

template <class String>
void appendHeader(String& out, std::string& scratch, const Redactor& redact, std::string_view node,
                  std::int64_t attempt, std::string_view nodeKey) {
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
