#pragma once

// The one place where domain errors become the user's text.

#include <string>

#include "base/result.hpp"
#include "platform/app.hpp"

namespace kovra {

enum class PositionIn { text, none };

// The text of the domain error `error` in the App's language: its catalogue text; then, when it
// has a detail, ": " and the detail, followed by " (LINE:COLUMN)" when it has a position
// (PositionIn::text). A detail of input or library text is masked and made terminal-safe, with
// its position, as one text; a member name is shown as it is. With PositionIn::none the
// position is left out, for a caller that prints it apart.
std::string errorText(const App& app, const Error& error, PositionIn position = PositionIn::text);

// `error` with its final text: a domain error rendered by errorText, any other as it is.
Error renderError(const App& app, Error error);

}  // namespace kovra
