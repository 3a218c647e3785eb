#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "command_docs.hpp"

namespace kovra::docgen {

// The manual page kovra(1) in `lang` ("en" or "zh") as roff source. The synopsis is the usage
// part of `help` (the program's help text in that language), the notes are its note lines, and
// the commands and options come from `docs`. Fails when `help` is not one usage line per
// command, in table order and each beginning with "kovra <command>", then an empty line, then
// at least one note.
Result<std::string> manPage(const Docs& docs, std::string_view lang, std::string_view help,
                            std::string_view version);

// `text` made safe as a roff text line: "\" becomes "\e", "-" becomes "\-" (so flags render
// as ASCII hyphen-minus), and a leading "." or "'" is guarded with "\&".
std::string roffText(std::string_view text);

}  // namespace kovra::docgen
