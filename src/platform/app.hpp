#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/writer.hpp"
#include "net/http.hpp"
#include "text/redactor.hpp"

namespace kovra {

// The application record: one per process, passed by reference everywhere.
struct App {
  Writer* Out = nullptr;              // results: JSON, help, log text
  Writer* Err = nullptr;              // request key line, log notices
  net::HttpClient* Client = nullptr;  // every platform request and the live stream
  // The only way the program reads its environment; unset and empty both read as "".
  Environment Getenv;
  // The only way the program reads the wall clock (a session's expiry, DURATION).
  WallClock Now;
  std::string ConfigPath;  // explicit configuration path; wins over every other source
  const CancelContext* Context = nullptr;  // cancelled by SIGINT/SIGTERM
  std::string lang = "en";                 // "en" or "zh" once flags are checked
  // Where --verbose writes its diagnostics (the exchange lines, the cause of a failure);
  // null, the default, when it is off.
  Writer* Verbose = nullptr;

  // The text of catalogue `key` in the current language (English when the language has no
  // catalogue). Aborts with "Unregistered CLI message: <key>" when the key is missing.
  std::string text(std::string_view key) const;
  // A plain error whose text is text(key).
  Error fail(std::string_view key) const;

  // `s` with the value of ARGO_TOKEN and every platform user token masked as "[REDACTED]".
  std::string Redact(std::string_view s) const;
  // The Redactor of the current ARGO_TOKEN, for code that is handed a redactor, not the App.
  Redactor redactor() const;

  // The default configuration path: ConfigPath, else ARGO_CONFIG, else
  // $HOME/.config/kovra/config.json (lexically cleaned), else "".
  std::string configPath() const;

  // Prints a command result as indented JSON, masked, followed by one newline. The raw form
  // decodes platform `data` first and fails with cli.response when it cannot.
  Result<void> output(const json::Value& value);
  Result<void> outputRaw(std::string_view rawJSON);
};

// A new App writing to `out` and `err`, with the process environment, the system clock,
// language "en", no Context yet, and `client` as the shared HTTP client.
App NewApp(Writer& out, Writer& err, net::HttpClient& client);

}  // namespace kovra
