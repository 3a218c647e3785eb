#include "cli/render.hpp"

#include "logs/terminal_text.hpp"
namespace kovra {

std::string errorText(const App& app, const Error& error, PositionIn position) {
  std::string text = app.text(error.key());
  if (error.detail().empty()) return text;
  text += ": ";
  // Input or library text: masked, and escaped so that it cannot steer the terminal.
  if (error.line() == 0)
    return text + terminalText(app.Redact(error.detail()), /*multiline=*/false);
  text += error.detail();
  if (position == PositionIn::text)
    text += " (" + std::to_string(error.line()) + ":" + std::to_string(error.column()) + ")";
  return text;
}

Error renderError(const App& app, Error error) {
  if (!error.isDomain()) return error;
  return Error(errorText(app, error));
}

}  // namespace kovra
