#include "platform/app.hpp"

#include <optional>
#include <vector>

#include "base/environment.hpp"
#include "i18n/catalogue.hpp"

namespace kovra {

namespace {

// Lexically cleans a slash-separated path: repeated separators, "." and ".." elements.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string App::text(std::string_view key) const { return i18n::lookup(lang, key); }

Error App::fail(std::string_view key) const { return Error(text(key)); }

Redactor App::redactor() const { return Redactor(Getenv ? Getenv("ARGO_TOKEN") : std::string()); }

std::string App::Redact(std::string_view s) const { return redactor()(s); }

std::string App::configPath() const {
  if (!ConfigPath.empty()) return ConfigPath;
  if (Getenv) {
    std::string fromEnv = Getenv("ARGO_CONFIG");
    if (!fromEnv.empty()) return fromEnv;
  }
  // The home directory is the operating system's, not the App's lookup: an embedding caller's
  // environment does not move the default file.
  const std::string home = processEnvironment("HOME");
  if (home.empty()) return "";
  return cleanPath(home + "/.config/kovra/config.json");
}

// Secrets are masked by the writer, in the decoded text of each string and in every form it
// encodes, not in the encoded output: there the token could hide in an escape (\u0026 for "&")
// and masking could break the JSON.
Result<void> App::output(const json::Value& value) {
  const Redactor redact = redactor();
  std::string encoded = json::write(value, json::Layout::indented, &redact);
  encoded += '\n';
  return Out->write(encoded);
}

Result<void> App::outputRaw(std::string_view rawJSON) {
  // The answer may be 4 MiB: it is written in pieces as it is encoded.
  const Redactor redact = redactor();
  std::optional<Error> writeError;
  std::string piece;
  auto written = json::reindent(
      rawJSON,
      [&](std::string_view text, bool last) -> Result<void> {
        // An interrupt ends the output also where writes do not block (into /dev/null): a
        // deep answer's indented text can be hundreds of megabytes. Nothing more is printed.
        if (Context && Context->cancelled()) {
          writeError = Error();
          return *writeError;
        }
        Result<void> ok;
        if (last) {
          piece.assign(text);
          piece += '\n';
          ok = Out->write(piece);
        } else {
          ok = Out->write(text);
        }
        if (!ok) writeError = ok.error();
        return ok;
      },
      &redact);
  if (writeError) return *writeError;
  if (!written) return fail("cli.response");
  return {};
}

App NewApp(Writer& out, Writer& err, net::HttpClient& client) {
  App app;
  app.Out = &out;
  app.Err = &err;
  app.Client = &client;
  app.Getenv = processEnvironment;
  app.Now = systemMillis;
  return app;
}

}  // namespace kovra
