#include "app/app.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "i18n/catalogue.hpp"

namespace kovra {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kTokenPrefix = KOVRA_TOKEN_PREFIX;

bool tokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::size_t findFrom(std::string_view s, std::string_view needle, std::size_t from) {
  if (from >= s.size() || needle.size() > s.size() - from) return std::string_view::npos;
  const void* hit = memmem(s.data() + from, s.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data())
             : std::string_view::npos;
}

// Masks every occurrence of `token`, left to right without overlaps.
std::string replaceToken(std::string_view s, std::string_view token) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t hit; (hit = findFrom(s, token, from)) != std::string_view::npos;) {
    if (out.empty()) out.reserve(s.size());
    out.append(s.substr(from, hit - from));
    out.append(kRedacted);
    from = hit + token.size();
  }
  if (from == 0) return std::string(s);
  out.append(s.substr(from));
  return out;
}

// Masks every match of prefix[A-Za-z0-9_-]+, leftmost first, longest, without overlaps.
std::string replacePattern(std::string s) {
  std::size_t hit = findFrom(s, kTokenPrefix, 0);
  if (hit == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  for (; hit != std::string::npos; hit = findFrom(s, kTokenPrefix, hit)) {
    std::size_t end = hit + kTokenPrefix.size();
    while (end < s.size() && tokenChar(static_cast<unsigned char>(s[end]))) ++end;
    if (end == hit + kTokenPrefix.size()) {  // a bare prefix is no token
      ++hit;
      continue;
    }
    out.append(s, from, hit - from);
    out.append(kRedacted);
    from = hit = end;
  }
  out.append(s, from, std::string::npos);
  return out;
}

// The token of ARGO_TOKEN and the platform's token pattern, for the JSON writer.
class SecretMasker final : public json::Masker {
 public:
  explicit SecretMasker(std::string token) : token_(std::move(token)) {}

  std::vector<Span> find(std::string_view s) const override {
    std::vector<Span> tokens, patterns;
    if (!token_.empty())
      for (std::size_t hit = 0; (hit = findFrom(s, token_, hit)) != std::string_view::npos;)
        tokens.push_back({hit, hit += token_.size()});
    for (std::size_t hit = 0; (hit = findFrom(s, kTokenPrefix, hit)) != std::string_view::npos;) {
      std::size_t end = hit + kTokenPrefix.size();
      while (end < s.size() && tokenChar(static_cast<unsigned char>(s[end]))) ++end;
      if (end == hit + kTokenPrefix.size()) {
        ++hit;
        continue;
      }
      patterns.push_back({hit, end});
      hit = end;
    }
    if (patterns.empty()) return tokens;
    if (tokens.empty()) return patterns;
    // Both, left to right: the earlier first, the longer of two that start together, and none
    // that overlaps one already taken.
    std::vector<Span> all(tokens);
    all.insert(all.end(), patterns.begin(), patterns.end());
    std::sort(all.begin(), all.end(), [](const Span& a, const Span& b) {
      return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
    });
    std::vector<Span> kept;
    for (const Span& span : all)
      if (kept.empty() || span.begin >= kept.back().end) kept.push_back(span);
    return kept;
  }

  std::string_view replacement() const override { return kRedacted; }

 private:
  std::string token_;
};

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

std::string App::Redact(std::string_view s) const {
  std::string token = Getenv ? Getenv("ARGO_TOKEN") : std::string();
  return replacePattern(token.empty() ? std::string(s) : replaceToken(s, token));
}

std::string App::configPath() const {
  if (!ConfigPath.empty()) return ConfigPath;
  if (Getenv) {
    std::string fromEnv = Getenv("ARGO_CONFIG");
    if (!fromEnv.empty()) return fromEnv;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "";
  return cleanPath(std::string(home) + "/.config/kovra/config.json");
}

// Secrets are masked by the writer, in the decoded text of each string and in every form it
// encodes, not in the encoded output: there the token could hide in an escape (\u0026 for "&")
// and masking could break the JSON.
Result<void> App::output(const json::Value& value) {
  SecretMasker masker(Getenv ? Getenv("ARGO_TOKEN") : std::string());
  std::string encoded = json::write(value, json::Layout::indented, &masker);
  encoded += '\n';
  return Out->write(encoded);
}

Result<void> App::outputRaw(std::string_view rawJSON) {
  // The answer may be 4 MiB: it is written in pieces as it is encoded.
  SecretMasker masker(Getenv ? Getenv("ARGO_TOKEN") : std::string());
  std::optional<Error> writeError;
  std::string piece;
  auto written = json::reindent(
      rawJSON,
      [&](std::string_view text, bool last) -> Result<void> {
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
      &masker);
  if (writeError) return *writeError;
  if (!written) return fail("cli.response");
  return {};
}

App NewApp(Writer& out, Writer& err, net::HttpClient& client) {
  App app;
  app.Out = &out;
  app.Err = &err;
  app.Client = &client;
  app.Getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
  return app;
}

}  // namespace kovra
