/*
 * Turns domain errors into the user's text. errorText joins the catalogue text, the detail and the
 * position, if there is one. renderError wraps that text in a non-domain Error that keeps the
 * original's diagnosis.
 */
#include "cli/render.hpp"

#include "text/terminal_text.hpp"

namespace kovra {

std::string errorText(const App& app, const Error& error, PositionIn position) {
  std::string text = app.text(error.key());
  if (error.detail().empty()) return text;
  text += ": ";
  std::string detail =
      error.detailKind() == Error::Detail::message ? app.text(error.detail()) : error.detail();
  if (error.line() > 0 && position == PositionIn::text)
    detail += " (" + std::to_string(error.line()) + ":" + std::to_string(error.column()) + ")";
  // A message or member detail is returned unmasked; only an input detail, with its position, goes
  // through safeText.
  if (error.detailKind() != Error::Detail::input) return text + detail;
  // Input or library text: masked, and escaped so that it cannot steer the terminal.
  return text + safeText(detail, app.redactor(), /*multiline=*/false);
}

Error renderError(const App& app, Error error) {
  if (!error.isDomain()) return error;
  Error rendered(errorText(app, error));
  rendered.withDiagnosisOf(error);
  return rendered;
}

}  // namespace kovra
