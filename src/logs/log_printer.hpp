#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/large_string.hpp"
#include "base/writer.hpp"
#include "text/redactor.hpp"

namespace kovra {

// Where the log commands print. Every platform text is masked by `redact`, then escaped by
// terminalText, before it reaches `out` or a notice.
struct LogPrinter {
  Writer& out;  // log text: the command's result
  const Redactor& redact;
  // A status notice about an execution (`head`, its printed header) or the whole run (`head`
  // empty), named by the catalogue key of its text. Best effort: it cannot fail.
  std::function<void(std::string_view head, std::string_view key)> notice;
};

// The header of an execution's lines, "[node / attempt=N]", with " / nodeKey=K" before the "]"
// when `nodeKey` is given and differs from `node`; masked and escaped as one line.
std::string logHeader(const Redactor& redact, std::string_view node, std::int64_t attempt,
                      std::string_view nodeKey = {});

// The same header appended to `out`; `scratch` holds it unmasked meanwhile (its memory serves
// the next call).
void appendLogHeader(std::string& out, std::string& scratch, const Redactor& redact,
                     std::string_view node, std::int64_t attempt, std::string_view nodeKey = {});
void appendLogHeader(LargeString& out, std::string& scratch, const Redactor& redact,
                     std::string_view node, std::int64_t attempt, std::string_view nodeKey = {});

}  // namespace kovra
