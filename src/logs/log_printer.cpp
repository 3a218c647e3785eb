#include "logs/log_printer.hpp"

#include "logs/terminal_text.hpp"

namespace kovra {

std::string logHeader(const Redactor& redact, std::string_view node, std::int64_t attempt,
                      std::string_view nodeKey) {
  std::string h = "[";
  h.append(node);
  h += " / attempt=" + std::to_string(attempt);
  if (!nodeKey.empty() && nodeKey != node) {
    h += " / nodeKey=";
    h.append(nodeKey);
  }
  h += "]";
  if (redact.clean(h)) return terminalText(h, /*multiline=*/false);
  return terminalText(redact(h), /*multiline=*/false);
}

}  // namespace kovra
