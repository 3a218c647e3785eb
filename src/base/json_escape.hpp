#pragma once

// The escaping and indentation core shared by the writer (json_writer.cpp) and the reindenter
// (json_reindent.cpp), so that both write the same bytes for the same text: string contents by
// the writer rules, strings and scalars with what a masker finds masked, and the line breaks of
// the indented layout. Internal to src/base; the interface is base/json.hpp.

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace kovra::json::detail {

// A line feed and two spaces a level.
void indent(std::string& out, int level);

// Appends `s` by the writer rules for string contents, without the quotes.
void appendQuotedBody(std::string& out, std::string_view s);

// A quoted string and a scalar's text as the writer writes them, with what `masker` (when given)
// finds masked.
void appendString(std::string& out, std::string_view s, const Masker* masker);
void appendScalar(std::string& out, std::string_view text, const Masker* masker);

}  // namespace kovra::json::detail
